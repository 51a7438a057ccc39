// forkwho: what each of its two processes writes, and when, on a pipe and
// on a terminal.

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "seccomp_filter.h"

using harness::lines_of;
using harness::steady;
using namespace std::chrono_literals;

namespace {

std::string line(const std::string &prefix, pid_t number)
{
	return prefix + std::to_string(number) + "\n";
}

std::string opening(pid_t self, pid_t parent)
{
	return line("i am ", self) + line("and my parent is ", parent);
}

std::string after_fork(pid_t self, pid_t parent)
{
	return line("after fork i am ", self) + line("after fork and my parent is ", parent);
}

// The number that a line of the given form shows, or -1.
long number_in(const std::string &text, const std::string &prefix)
{
	if (text.rfind(prefix, 0) != 0)
		return -1;
	return std::stol(text.substr(prefix.size()));
}

// Clone's flags: its first argument, but the second on s390x, whose clone
// takes the stack first.
#if defined(__s390x__)
constexpr unsigned clone_flags = 1;
#else
constexpr unsigned clone_flags = 0;
#endif

// Makes fork fail with EAGAIN in the program, as it does when a user is out
// of processes; threads, which share the memory, may still be made.
void forbid_fork()
{
	std::vector<seccomp::failure> failures;
	// The calls that make a process and nothing else, where this
	// architecture has them; aarch64 and riscv64 have neither.
#ifdef SYS_fork
	failures.push_back({SCMP_SYS(fork), EAGAIN});
#endif
#ifdef SYS_vfork
	failures.push_back({SCMP_SYS(vfork), EAGAIN});
#endif
#ifdef SYS_clone3
	// Its flags are behind a pointer, out of a filter's reach: the C
	// library then falls back to clone.
	failures.push_back({SCMP_SYS(clone3), ENOSYS});
#endif
	failures.push_back({SCMP_SYS(clone),
			    EAGAIN,
			    {seccomp::argument(clone_flags, SCMP_CMP_MASKED_EQ, CLONE_VM)}});
	seccomp::install(failures);
}

// Each process sleeps ten seconds after the split and then ends, within
// what a loaded machine adds to the end of a process: short enough to tell
// ten seconds from ten and a half, and some ten times what two cores busy
// with twice their share of loops and tests were seen to add (30 ms). The
// split is when the new process was made, as /proc has it.
constexpr steady::duration ten_seconds = 10s;
constexpr steady::duration ending = 300ms;

struct split {
	pid_t second = -1;
	steady::time_point at;
};

split split_of(pid_t first)
{
	split made;
	EXPECT_TRUE(harness::eventually([&] {
		std::vector<pid_t> children = harness::children_of(first);
		if (children.size() != 1)
			return false;
		made.second = children[0];
		return true;
	}));
	if (made.second > 0)
		made.at = harness::made_at(made.second);
	return made;
}

// Both processes of a run asleep in their ten seconds; gives the new one.
pid_t both_asleep(pid_t first)
{
	pid_t second = -1;
	bool asleep = harness::eventually([&] {
		std::vector<pid_t> children = harness::children_of(first);
		if (children.size() != 1)
			return false;
		second = children[0];
		return harness::asleep_in(first, harness::call::sleep) &&
			harness::asleep_in(second, harness::call::sleep);
	});
	EXPECT_TRUE(asleep);
	return second;
}

std::string read_lines(harness::terminal_run &terminal, std::size_t count, steady::duration limit)
{
	std::string text;
	steady::time_point deadline = steady::now() + limit;
	while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < count &&
	       steady::now() < deadline)
		text += terminal.read_for(50ms);
	return text;
}

} // namespace

// Arguments and input that forkwho has no use for change nothing.
struct arguments_case {
	const char *name;
	std::vector<std::string> arguments;
};

class ForkwhoOnAPipe : public ::testing::TestWithParam<arguments_case> {};

TEST_P(ForkwhoOnAPipe, WritesTwoBlocksOfFourLinesWhenBothProcessesEnd)
{
	const std::vector<std::string> &arguments = GetParam().arguments;
	harness::launch how{.argv = {FORKWHO}, .input = "ignored\n"};
	how.argv.insert(how.argv.end(), arguments.begin(), arguments.end());
	harness::pipe_run first(how);
	pid_t started = first.pid();
	split made = split_of(started);
	harness::outcome outcome = first.finish();

	EXPECT_TRUE(outcome.exited_with(0));
	EXPECT_EQ(outcome.err, "");
	// Nothing before the ends of the sleeps.
	EXPECT_GE(first.started() + outcome.first_output - made.at, ten_seconds);
	EXPECT_LE(first.started() + outcome.end_of_output - made.at, ten_seconds + ending);

	std::vector<std::string> lines = lines_of(outcome.out);
	ASSERT_EQ(lines.size(), 8u) << outcome.out;
	// Each block is one process's buffer: the copied opening lines, then
	// that process's own two lines. The blocks come in either order.
	std::string blocks[2];
	for (std::size_t i = 0; i < lines.size(); ++i)
		blocks[i / 4] += lines[i] + "\n";
	if (number_in(lines[2], "after fork i am ") != started)
		std::swap(blocks[0], blocks[1]);
	long second = number_in(lines_of(blocks[1]).at(2), "after fork i am ");
	EXPECT_GT(second, 0);
	EXPECT_NE(second, started);

	EXPECT_EQ(blocks[0], opening(started, getpid()) + after_fork(started, getpid()));
	EXPECT_EQ(blocks[1],
		  opening(started, getpid()) + after_fork(static_cast<pid_t>(second), started));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Arguments, ForkwhoOnAPipe,
	::testing::Values(
		arguments_case{.name = "None", .arguments = {}},
		arguments_case{.name = "Ignored", .arguments = {"-h", "3", "%s%n"}}),
	harness::row_name);
// clang-format on

TEST(Forkwho, OnATerminalWritesSixLinesAtOnceThenSleeps)
{
	harness::terminal_run terminal({.argv = {FORKWHO}});
	pid_t started = terminal.pid();
	// All six lines come out within a moment of the start, before the sleeps.
	std::string shown = read_lines(terminal, 6, 5s);
	EXPECT_LT(steady::now() - terminal.started(), steady::duration(2s));
	split made = split_of(started);
	EXPECT_EQ(terminal.read_for(terminal.started() + 9s - steady::now()), "");
	harness::outcome outcome = terminal.finish();

	EXPECT_TRUE(outcome.exited_with(0));
	EXPECT_EQ(outcome.err, "");
	steady::duration ended = terminal.started() + outcome.end_of_output - made.at;
	EXPECT_GE(ended, ten_seconds);
	EXPECT_LE(ended, ten_seconds + ending);

	ASSERT_EQ(outcome.out, shown);
	std::vector<std::string> lines = lines_of(shown);
	ASSERT_EQ(lines.size(), 6u) << shown;
	EXPECT_EQ(lines[0] + "\n" + lines[1] + "\n", opening(started, getpid()));

	// The after-split lines of the two processes interleave in any way, but
	// each process writes its own two in order.
	std::vector<std::string> rest(lines.begin() + 2, lines.end());
	long second = -1;
	for (const std::string &text : rest)
		if (long n = number_in(text, "after fork i am "); n > 0 && n != started)
			second = n;
	ASSERT_GT(second, 0) << shown;
	std::vector<std::string> first_lines = lines_of(after_fork(started, getpid()));
	std::vector<std::string> second_lines =
		lines_of(after_fork(static_cast<pid_t>(second), started));

	std::vector<std::string> expected = first_lines;
	expected.insert(expected.end(), second_lines.begin(), second_lines.end());
	std::vector<std::string> seen = rest;
	std::sort(expected.begin(), expected.end());
	std::sort(seen.begin(), seen.end());
	EXPECT_EQ(seen, expected) << shown;
	for (const auto &own : {first_lines, second_lines})
		EXPECT_LT(std::find(rest.begin(), rest.end(), own[0]),
			  std::find(rest.begin(), rest.end(), own[1]))
			<< shown;
}

TEST(Forkwho, WhenTheSplitFailsOneProcessWritesFourLinesAndSaysSo)
{
	harness::pipe_run only({.argv = {FORKWHO}, .in_child = forbid_fork});
	pid_t started = only.pid();
	steady::time_point made = harness::made_at(started);
	harness::outcome outcome = only.finish();
	EXPECT_EQ(outcome.err, "forkwho: fork: Resource temporarily unavailable\n");
	EXPECT_TRUE(outcome.exited_with(1)) << outcome.status;
	steady::duration ended = only.started() + outcome.end_of_output - made;
	EXPECT_GE(ended, ten_seconds);
	EXPECT_LE(ended, ten_seconds + ending);
	EXPECT_EQ(outcome.out, opening(started, getpid()) + after_fork(started, getpid()));
}

// Each process finds at its end that its lines could not be written, says
// so and fails. The new process, orphaned as the first ends, is reaped here.
TEST(Forkwho, EachProcessReportsAFailedWrite)
{
	ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
	harness::pipe_run first({.argv = {FORKWHO}, .in_child = [] {
					 harness::put_on(1, open("/dev/full", O_WRONLY));
				 }});
	pid_t second = both_asleep(first.pid());
	harness::outcome outcome = first.finish();
	EXPECT_EQ(outcome.err,
		  "forkwho: standard output: No space left on device\n"
		  "forkwho: standard output: No space left on device\n");
	EXPECT_TRUE(outcome.exited_with(1)) << outcome.status;
	int status = 0;
	ASSERT_EQ(waitpid(second, &status, 0), second);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

TEST(Forkwho, ASignalDuringTheSleepLosesWhatAPipeWouldHaveGot)
{
	harness::pipe_run first({.argv = {FORKWHO}});
	both_asleep(first.pid());
	kill(-first.pid(), SIGTERM);
	harness::outcome outcome = first.finish();
	EXPECT_TRUE(outcome.killed_by(SIGTERM));
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(outcome.err, "");
	EXPECT_LT(outcome.end_of_output, steady::duration(9s));
}

TEST(Forkwho, ASignalDuringTheSleepLosesNothingOnATerminal)
{
	harness::terminal_run terminal({.argv = {FORKWHO}});
	std::string shown = read_lines(terminal, 6, 5s);
	both_asleep(terminal.pid());
	kill(-terminal.pid(), SIGTERM);
	harness::outcome outcome = terminal.finish();
	EXPECT_TRUE(outcome.killed_by(SIGTERM));
	EXPECT_EQ(lines_of(outcome.out).size(), 6u) << outcome.out;
	EXPECT_EQ(outcome.out, shown);
	EXPECT_LT(outcome.end_of_output, steady::duration(9s));
}

// A terminal that refuses lines, before or after the split, or a split that
// fails as well: each process that lost a line says why, with the reason of
// the first line it lost, and fails; a failed split keeps its own reason.
// strace makes the calls fail in the first process alone; the new process
// inherits what the first had met before the split.
struct refused_line_case {
	const char *name;
	void (*aim_output)();
	std::vector<std::string> injections;
	std::string first_err; // what the first process writes to standard error
	int first_status;
	int second_status; // -1: there is no second process
	std::string second_err;
};

class ForkwhoRefusedLine : public ::testing::TestWithParam<refused_line_case> {};

TEST_P(ForkwhoRefusedLine, FailsWithTheReasonOfTheFirstLineLost)
{
	const refused_line_case &c = GetParam();
	// The new process, orphaned as the first ends, is reaped here.
	ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
	harness::launch how = {.argv = {FORKWHO}, .in_child = c.aim_output};
	if (!c.injections.empty()) {
		how.argv = harness::injected(c.injections, FORKWHO);
		how.env = harness::traced_env;
	}
	steady::time_point started = steady::now();
	harness::outcome outcome = harness::pipe_run(how).finish(15s);
	EXPECT_TRUE(outcome.exited_with(c.first_status)) << outcome.status;
	EXPECT_GE(steady::now() - started, steady::duration(9500ms));

	std::vector<std::string> lines = lines_of(outcome.err);
	std::vector<std::string> expected = lines_of(c.first_err + c.second_err);
	std::sort(lines.begin(), lines.end());
	std::sort(expected.begin(), expected.end());
	EXPECT_EQ(lines, expected) << outcome.err;

	int status = 0;
	pid_t second = waitpid(-1, &status, 0);
	if (c.second_status < 0) {
		EXPECT_EQ(second, -1);
		return;
	}
	ASSERT_GT(second, 0);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.second_status) << status;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Terminals, ForkwhoRefusedLine,
	::testing::Values(
		refused_line_case{.name = "HungUp", .aim_output = harness::on_a_hung_up_terminal,
			.first_err = "forkwho: standard output: Input/output error\n",
			.first_status = 1, .second_status = 1,
			.second_err = "forkwho: standard output: Input/output error\n"},
		refused_line_case{.name = "BeforeTheSplit",
			.aim_output = harness::on_a_live_terminal,
			.injections = {"write:error=EIO:when=1"},
			.first_err = "forkwho: standard output: Input/output error\n",
			.first_status = 1, .second_status = 1,
			.second_err = "forkwho: standard output: Input/output error\n"},
		refused_line_case{.name = "AfterTheSplit",
			.aim_output = harness::on_a_live_terminal,
			.injections = {"write:error=ENOSPC:when=3"},
			.first_err = "forkwho: standard output: No space left on device\n",
			.first_status = 1, .second_status = 0, .second_err = ""},
		refused_line_case{.name = "SplitFailsAndALineIsRefused",
			.aim_output = harness::on_a_live_terminal,
			.injections = {"write:error=EIO:when=2",
				"?fork,?vfork,clone,?clone3:error=EAGAIN"},
			.first_err = "forkwho: fork: Resource temporarily unavailable\n"
				"forkwho: standard output: Input/output error\n",
			.first_status = 1, .second_status = -1, .second_err = ""}),
	harness::row_name);
// clang-format on

// On a terminal each line leaves as it is written. Whichever line fails
// first, with EIO, the later ones failing with ENOSPC, the process gives the
// first reason. With the split forbidden one process writes all four lines,
// and a filter picks out each write by its length, so no two lines may be
// of one length: forkwho runs as the first process of a PID namespace of its
// own, number 1 with the parent 0, and its lines are 7, 19, 18 and 30 bytes
// long, whatever numbers the machine is handing out.
struct first_failed_case {
	const char *name;
	std::size_t first; // the index of the first line that fails
};

// The processes that this one makes go into a PID namespace of their own
// while it lasts; then into this process's own again, so that a later one,
// the leak checker's of a sanitized build among them, can still be made
// once the namespace's first process has ended.
struct pid_namespace_for_children {
	int own = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
	std::string why;
	pid_namespace_for_children()
	{
		if (own < 0 || unshare(CLONE_NEWPID) != 0)
			why = std::string("cannot make a PID namespace: ") + std::strerror(errno);
	}
	~pid_namespace_for_children()
	{
		if (own >= 0) {
			setns(own, CLONE_NEWPID);
			close(own);
		}
	}
	pid_namespace_for_children(const pid_namespace_for_children &) = delete;
	pid_namespace_for_children &operator=(const pid_namespace_for_children &) = delete;
};

class ForkwhoFirstFailedLine : public ::testing::TestWithParam<first_failed_case> {};

TEST_P(ForkwhoFirstFailedLine, GivesItsReason)
{
	// As an ordinary user, a user namespace of its own lets the test make
	// the PID namespace.
	ENTER_PRIVATE_IPC();
	pid_namespace_for_children namespace_of_its_own;
	if (!namespace_of_its_own.why.empty())
		SKIP_BECAUSE(namespace_of_its_own.why);
	std::size_t first = GetParam().first;
	const std::vector<std::string> lines = lines_of(opening(1, 0) + after_fork(1, 0));
	harness::terminal_run terminal(
		{.argv = {FORKWHO}, .in_child = [first] {
			 std::vector<seccomp::failed_write> writes;
			 for (std::size_t i = first; i < 4; ++i)
				 writes.push_back({lines_of(opening(getpid(), getppid()) +
							    after_fork(getpid(), getppid()))[i]
								   .size() +
							   1,
						   i == first ? EIO : ENOSPC});
			 forbid_fork();
			 seccomp::fail_writes(writes);
		 }});
	harness::outcome outcome = terminal.finish();
	std::vector<std::string> before(lines.begin(),
					lines.begin() + static_cast<std::ptrdiff_t>(first));
	EXPECT_EQ(lines_of(outcome.out), before);
	EXPECT_EQ(outcome.err,
		  "forkwho: fork: Resource temporarily unavailable\n"
		  "forkwho: standard output: Input/output error\n");
	EXPECT_TRUE(outcome.exited_with(1)) << outcome.status;
}

INSTANTIATE_TEST_SUITE_P(Lines, ForkwhoFirstFailedLine,
			 ::testing::Values(first_failed_case{.name = "Line1", .first = 0},
					   first_failed_case{.name = "Line2", .first = 1},
					   first_failed_case{.name = "Line3", .first = 2},
					   first_failed_case{.name = "Line4", .first = 3}),
			 harness::row_name);
