// forkwho: what each of its two processes writes, and when, on a pipe and
// on a terminal.

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>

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

// Each process sleeps ten seconds after the split and then ends. Once a
// process has been seen asleep in its sleep, ten seconds and a moment later
// it must not be asleep there still: a process whose sleep is over is
// runnable, whether a loaded machine gives it a processor or not, so the
// check blames no process for the machine's load; a test that looks late
// finds less, never more. The moment is what a look at /proc may be late
// by on an idle machine, short enough to tell ten seconds from ten and a
// half. The split is when the new process was made, as /proc has it.
constexpr steady::duration ten_seconds = 10s;
constexpr steady::duration a_moment = 300ms;
// How long the test waits for a run to come to a state before it gives up:
// a guard against a run that never does, far beyond what any load adds to
// a start.
constexpr steady::duration at_most = 60s;

struct split {
	pid_t second = -1;
	steady::time_point at;
};

split split_of(pid_t first)
{
	split made;
	EXPECT_TRUE(harness::eventually(
		[&] {
			std::vector<pid_t> children = harness::children_of(first);
			if (children.size() != 1)
				return false;
			made.second = children[0];
			return true;
		},
		at_most));
	if (made.second > 0)
		made.at = harness::made_at(made.second);
	return made;
}

// Both processes of a run asleep in their ten seconds; gives the new one.
pid_t both_asleep(pid_t first)
{
	pid_t second = -1;
	bool asleep = harness::eventually(
		[&] {
			std::vector<pid_t> children = harness::children_of(first);
			if (children.size() != 1)
				return false;
			second = children[0];
			return harness::asleep_in(first, harness::call::sleep) &&
				harness::asleep_in(second, harness::call::sleep);
		},
		at_most);
	EXPECT_TRUE(asleep);
	return second;
}

// Watches the processes of a run, in a thread of its own while the test
// reads their output, until each has ended: none may still be asleep in
// its sleep ten seconds and a moment after it was first seen there.
class sleep_watch {
public:
	explicit sleep_watch(std::vector<pid_t> processes)
	    : watching_([this, processes] { found_ = watch(processes); })
	{}
	~sleep_watch()
	{
		if (watching_.joinable())
			watching_.join();
	}
	sleep_watch(const sleep_watch &) = delete;
	sleep_watch &operator=(const sleep_watch &) = delete;
	// Once each has ended: what was wrong, or empty.
	std::string found()
	{
		watching_.join();
		return found_;
	}

private:
	static std::string watch(const std::vector<pid_t> &processes)
	{
		std::vector<steady::time_point> seen(processes.size());
		std::string found;
		steady::time_point began = steady::now();
		for (;;) {
			bool all_ended = true;
			for (std::size_t i = 0; i < processes.size(); ++i) {
				pid_t pid = processes[i];
				if (pid <= 0 || harness::ended(pid))
					continue;
				all_ended = false;
				steady::time_point before = steady::now();
				bool asleep = harness::asleep_in(pid, harness::call::sleep);
				steady::time_point after = steady::now();
				if (!asleep)
					continue;
				if (seen[i] == steady::time_point{})
					seen[i] = after;
				else if (before - seen[i] >= ten_seconds + a_moment &&
					 found.empty())
					found = "process " + std::to_string(pid) +
						" still asleep in its sleep " +
						std::to_string(std::chrono::duration_cast<
								       std::chrono::milliseconds>(
								       before - seen[i])
								       .count()) +
						" ms after it was first seen there";
			}
			if (all_ended)
				return found;
			if (steady::now() - began > at_most)
				return found + (found.empty() ? "" : "; ") +
					"a process of the run had not ended after " +
					std::to_string(
						std::chrono::duration_cast<std::chrono::seconds>(
							at_most)
							.count()) +
					" s";
			usleep(10000);
		}
	}

	std::string found_;
	std::thread watching_;
};

// Once the signal has come, no process of the run is asleep in its sleep
// again: a signal that ends a process wakes it as it is sent, and it never
// sleeps again, however long a loaded machine takes to let it end.
void never_asleep_again(const std::vector<pid_t> &processes)
{
	steady::time_point began = steady::now();
	for (;;) {
		bool all_ended = true;
		for (pid_t pid : processes) {
			if (pid <= 0 || harness::ended(pid))
				continue;
			all_ended = false;
			if (harness::asleep_in(pid, harness::call::sleep)) {
				ADD_FAILURE() << "process " << pid
					      << " is asleep in its sleep after the signal";
				return;
			}
		}
		if (all_ended)
			return;
		if (steady::now() - began > at_most) {
			ADD_FAILURE() << "a process of the run had not ended after the signal";
			return;
		}
		usleep(10000);
	}
}

// What the terminal shows, read while both processes are asleep in their
// sleep, until it holds count lines or a sleep is over; and whether both
// were still asleep once it was read, so that all of it came before the
// sleeps ended.
struct shown_asleep {
	std::string text;
	bool before_the_end = false;
};

shown_asleep lines_while_asleep(harness::terminal_run &terminal, pid_t first, pid_t second,
				std::size_t count)
{
	shown_asleep shown;
	auto asleep = [&] {
		return harness::asleep_in(first, harness::call::sleep) &&
			harness::asleep_in(second, harness::call::sleep);
	};
	while (static_cast<std::size_t>(std::count(shown.text.begin(), shown.text.end(), '\n')) <
		       count &&
	       asleep())
		shown.text += terminal.read_for(50ms);
	shown.before_the_end = asleep();
	return shown;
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
	sleep_watch sleeps({started, made.second});
	harness::outcome outcome = first.finish();

	EXPECT_TRUE(outcome.exited_with(0));
	EXPECT_EQ(outcome.err, "");
	// Nothing before the ends of the sleeps, and no sleep longer.
	EXPECT_GE(first.started() + outcome.first_output - made.at, ten_seconds);
	EXPECT_EQ(sleeps.found(), "");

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
	split made = split_of(started);
	// All six lines come out before the sleeps end, and nothing after them.
	pid_t second = both_asleep(started);
	sleep_watch sleeps({started, second});
	shown_asleep early = lines_while_asleep(terminal, started, second, 6);
	EXPECT_TRUE(early.before_the_end) << "the lines came once a sleep was over: " << early.text;
	const std::string &shown = early.text;
	harness::outcome outcome = terminal.finish();

	EXPECT_TRUE(outcome.exited_with(0));
	EXPECT_EQ(outcome.err, "");
	EXPECT_GE(terminal.started() + outcome.end_of_output - made.at, ten_seconds);
	EXPECT_EQ(sleeps.found(), "");

	ASSERT_EQ(outcome.out, shown);
	std::vector<std::string> lines = lines_of(shown);
	ASSERT_EQ(lines.size(), 6u) << shown;
	EXPECT_EQ(lines[0] + "\n" + lines[1] + "\n", opening(started, getpid()));

	// The after-split lines of the two processes interleave in any way, but
	// each process writes its own two in order.
	std::vector<std::string> rest(lines.begin() + 2, lines.end());
	long shown_second = -1;
	for (const std::string &text : rest)
		if (long n = number_in(text, "after fork i am "); n > 0 && n != started)
			shown_second = n;
	ASSERT_EQ(shown_second, made.second) << shown;
	std::vector<std::string> first_lines = lines_of(after_fork(started, getpid()));
	std::vector<std::string> second_lines = lines_of(after_fork(second, started));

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
	sleep_watch sleeps({started});
	harness::outcome outcome = only.finish();
	EXPECT_EQ(outcome.err, "forkwho: fork: Resource temporarily unavailable\n");
	EXPECT_TRUE(outcome.exited_with(1)) << outcome.status;
	EXPECT_GE(only.started() + outcome.end_of_output - made, ten_seconds);
	EXPECT_EQ(sleeps.found(), "");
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
	pid_t second = both_asleep(first.pid());
	kill(-first.pid(), SIGTERM);
	never_asleep_again({first.pid(), second});
	harness::outcome outcome = first.finish();
	EXPECT_TRUE(outcome.killed_by(SIGTERM));
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(outcome.err, "");
}

TEST(Forkwho, ASignalDuringTheSleepLosesNothingOnATerminal)
{
	harness::terminal_run terminal({.argv = {FORKWHO}});
	pid_t second = both_asleep(terminal.pid());
	std::string shown = lines_while_asleep(terminal, terminal.pid(), second, 6).text;
	kill(-terminal.pid(), SIGTERM);
	never_asleep_again({terminal.pid(), second});
	harness::outcome outcome = terminal.finish();
	EXPECT_TRUE(outcome.killed_by(SIGTERM));
	EXPECT_EQ(lines_of(outcome.out).size(), 6u) << outcome.out;
	EXPECT_EQ(outcome.out, shown);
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
	harness::outcome outcome = harness::pipe_run(how).finish(at_most);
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
