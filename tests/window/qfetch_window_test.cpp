// qfetch from the receive until the message it took is safe: shown, back on
// its queue, or written out as lost. No signal that another process can send
// loses the message, none waits on a reader who does not read but for the
// lost line, which waits its bound, and the run then ends by the signal
// that came, or with status 4 when the lost line was not written whole.

#include <csignal>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "qfetch_fixtures.h"
#include "queue_peer.h"

using namespace fixtures;
using namespace std::chrono_literals;
using harness::steady;
using harness::waits_in;

namespace {

// What a signal cuts short reports the interruption as its reason.
const std::string interrupted = "Interrupted system call";

// Signals sent as a process sends them must reach qfetch's own handling:
// a sanitized build's run-time would otherwise take the faults for its own.
const std::string faults_to_the_program =
	harness::asan_options("handle_segv=0:handle_sigbus=0:handle_sigfpe=0");

// In the child, after what the launch did already.
void also_in_child(harness::launch &how, const std::function<void()> &more)
{
	std::function<void()> first = how.in_child;
	how.in_child = [first, more] {
		if (first)
			first();
		more();
	};
}

// In the child before exec: what a parent can leave blocked or ignored.
void block_alarm()
{
	sigset_t alarm;
	sigemptyset(&alarm);
	sigaddset(&alarm, SIGALRM);
	sigprocmask(SIG_BLOCK, &alarm, nullptr);
}

// By the kernel's own call: the C library's sigprocmask leaves out 32 and 33,
// which it keeps for itself, and a parent may block them all the same.
void block_every_signal()
{
	unsigned long every[2] = {~0UL, ~0UL};
	syscall(SYS_rt_sigprocmask, SIG_BLOCK, every, nullptr, NSIG / 8);
}

// A parent may leave standard error's file description non-blocking, as
// some run-times leave their pipes; it is shared, so the parent's own end is
// non-blocking too.
void non_blocking_error()
{
	fcntl(2, F_SETFL, fcntl(2, F_GETFL) | O_NONBLOCK);
}

// qfetch's ticks come by SIGRTMIN; a parent may have left it ignored.
void ignore_the_tick_signal()
{
	signal(SIGRTMIN, SIG_IGN);
}

// The environment that loads the slow-calls fixture with these settings.
std::vector<std::string> slowed(std::vector<std::string> settings)
{
	settings.insert(settings.begin(), "LD_PRELOAD=" SLOW_CALLS);
	settings.push_back(harness::asan_options("verify_asan_link_order=0"));
	return settings;
}

// A queue of 13 bytes that holds five, and a rival sender that waits to put
// a 13-byte message on it: when qfetch takes five, the rival takes the room.
const peer::message six = {6, "six is waits."};

pid_t rival_waits_for_room(int queue)
{
	msqid_ds limits = peer::status(queue);
	limits.msg_qbytes = 13;
	EXPECT_EQ(msgctl(queue, IPC_SET, &limits), 0);
	peer::send(queue, five.type, five.text);
	pid_t sender = fork();
	if (sender == 0)
		_exit(peer::try_send(queue, six, 0) ? 0 : 1);
	EXPECT_GE(sender, 0);
	EXPECT_TRUE(waits_in(sender, harness::call::send));
	return sender;
}

// A file of the test's own, new, for the slow-calls fixture's log of a run's
// msgsnd calls, removed however the test ends.
struct sends_log {
	std::string path = ::testing::TempDir() + "qfetch-sends-XXXXXX";
	sends_log()
	{
		int made = mkstemp(path.data());
		if (made < 0)
			path.clear();
		else
			close(made);
	}
	sends_log(const sends_log &) = delete;
	sends_log &operator=(const sends_log &) = delete;
	~sends_log()
	{
		if (!path.empty())
			unlink(path.c_str());
	}
	// How long each call took, in their order.
	std::vector<std::chrono::milliseconds> sends() const
	{
		std::ifstream file(path);
		std::vector<std::chrono::milliseconds> made;
		std::string name;
		for (long long took = 0; file >> name >> took;)
			made.emplace_back(took);
		return made;
	}
};

} // namespace

// Each signal from 1 to 64 but SIGKILL and the stops, sent while the result
// line waits on a reader who does not read. One that would end qfetch cuts
// the write short at once: the message goes back, the line says so, and the
// run ends by that signal. One that would not leaves the write waiting, and
// the line reaches the reader when it reads.
struct window_signal_case {
	std::string name;
	int signal;
	bool ends_the_run;
};

std::vector<window_signal_case> every_signal()
{
	std::vector<window_signal_case> rows;
	for (int signal = 1; signal <= 64; ++signal) {
		if (signal == SIGKILL || signal == SIGSTOP || signal == SIGTSTP ||
		    signal == SIGTTIN || signal == SIGTTOU)
			continue;
		rows.push_back({.name = harness::signal_name(signal, harness::signal_form::row),
				.signal = signal,
				.ends_the_run = ends_qfetch(signal)});
	}
	return rows;
}

class QfetchSignalInTheWindow : public ::testing::TestWithParam<window_signal_case> {};

TEST_P(QfetchSignalInTheWindow, LosesNothingAndLeavesNoWriteWaiting)
{
	ENTER_PRIVATE_IPC();
	const window_signal_case &c = GetParam();
	int queue = waiting_five_and_three();
	stalled_fetch fetch("5\n", [](harness::launch &how) { how.env = {faults_to_the_program}; });
	ASSERT_TRUE(fetch.waits());
	steady::time_point sent = steady::now();
	ASSERT_EQ(kill(fetch.receiver.pid(), c.signal), 0);

	if (c.ends_the_run) {
		harness::outcome outcome = fetch.receiver.finish(10s);
		EXPECT_LT(steady::now() - sent, 1s);
		EXPECT_TRUE(outcome.killed_by(c.signal)) << outcome.status;
		EXPECT_EQ(outcome.err, five_back(interrupted));
		EXPECT_EQ(fetch.output.drain(), "");
		EXPECT_EQ(peer::take_all(queue), (std::vector<peer::message>{three, five}));
		return;
	}
	usleep(200000);
	EXPECT_TRUE(harness::asleep_in(fetch.receiver.pid(), harness::call::write));
	EXPECT_EQ(fetch.output.drain(), result_line("five"));
	fetch.output.close_end(0);
	harness::outcome outcome = fetch.receiver.finish();
	EXPECT_TRUE(outcome.exited_with(0)) << outcome.status;
	EXPECT_EQ(outcome.err, "");
	EXPECT_EQ(peer::take_all(queue), (std::vector<peer::message>{three}));
}

INSTANTIATE_TEST_SUITE_P(Signals, QfetchSignalInTheWindow, ::testing::ValuesIn(every_signal()),
			 harness::row_name);

// Where the message goes when a signal cuts its line short, whatever sent
// the signal.
struct cut_short_case {
	const char *name;
	int signal;
	void (*in_child)(); // before exec
	bool sent;          // false: the signal comes of what the child set up
	bool queue_removed; // before the signal: the message cannot go back
	bool reader_goes;   // after the signal, which has left the write waiting
	int ended_by;       // 0: the run ends with exit_status
	int exit_status;
	std::string err;
};

class QfetchCutShort : public ::testing::TestWithParam<cut_short_case> {};

TEST_P(QfetchCutShort, PutsTheMessageBackOrSaysItIsLost)
{
	ENTER_PRIVATE_IPC();
	const cut_short_case &c = GetParam();
	int queue = waiting_five_and_three();
	stalled_fetch fetch("5\n", [&c](harness::launch &how) {
		if (c.in_child != nullptr)
			also_in_child(how, c.in_child);
	});
	ASSERT_TRUE(fetch.waits());
	if (c.queue_removed) {
		ASSERT_EQ(msgctl(queue, IPC_RMID, nullptr), 0);
	}
	if (c.sent) {
		ASSERT_EQ(kill(fetch.receiver.pid(), c.signal), 0);
	}
	if (c.reader_goes) {
		usleep(200000);
		EXPECT_TRUE(harness::asleep_in(fetch.receiver.pid(), harness::call::write));
		fetch.output.close_end(0);
	}
	harness::outcome outcome = fetch.receiver.finish(10s);
	if (c.ended_by != 0)
		EXPECT_TRUE(outcome.killed_by(c.ended_by)) << outcome.status;
	else
		EXPECT_TRUE(outcome.exited_with(c.exit_status)) << outcome.status;
	EXPECT_EQ(outcome.err, c.err);
	if (c.queue_removed)
		EXPECT_TRUE(peer::queues().empty());
	else
		EXPECT_EQ(peer::take_all(queue), (std::vector<peer::message>{three, five}));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Signals, QfetchCutShort,
	::testing::Values(
		cut_short_case{.name = "Back", .signal = SIGTERM, .sent = true,
			.ended_by = SIGTERM, .err = five_back(interrupted)},
		cut_short_case{.name = "Lost", .signal = SIGTERM, .sent = true, .queue_removed = true,
			.ended_by = SIGTERM, .err = five_lost(interrupted, "Invalid argument")},
		// An alarm that the parent set before it started qfetch.
		cut_short_case{.name = "InheritedAlarm", .signal = SIGALRM, .in_child = [] {
				itimerval soon = {{0, 0}, {0, 500000}};
				setitimer(ITIMER_REAL, &soon, nullptr);
			}, .ended_by = SIGALRM, .err = five_back(interrupted)},
		// Where no timer can be made the alarm ticks, and a SIGALRM that a
		// process sends is no tick.
		cut_short_case{.name = "AlarmSentWhereNoTimerCanBeMade", .signal = SIGALRM,
			.in_child = no_queued_signals, .sent = true, .ended_by = SIGALRM,
			.err = five_back(interrupted)},
		// Started with SIGALRM ignored, qfetch ignores it still: what
		// another process sends then does what it does anywhere.
		cut_short_case{.name = "IgnoredAlarmThenTerm", .signal = SIGTERM,
			.in_child = [] { signal(SIGALRM, SIG_IGN); }, .sent = true, .ended_by = SIGTERM,
			.err = five_back(interrupted)},
		// What the parent left blocked: the ticks come all the same, and a
		// signal that would end the run is heard while the message is held.
		cut_short_case{.name = "BlockedAlarm", .signal = SIGTERM, .in_child = block_alarm,
			.sent = true, .ended_by = SIGTERM, .err = five_back(interrupted)},
		cut_short_case{.name = "BlockedAlarmWhereNoTimerCanBeMade", .signal = SIGTERM,
			.in_child = [] {
				block_alarm();
				no_queued_signals();
			}, .sent = true, .ended_by = SIGTERM, .err = five_back(interrupted)},
		cut_short_case{.name = "EverySignalBlocked", .signal = SIGTERM,
			.in_child = block_every_signal, .sent = true, .ended_by = SIGTERM,
			.err = five_back(interrupted)},
		// The tick signal is caught whatever the parent left: ignored, one
		// that another process sends wakes qfetch, as a tick does.
		cut_short_case{.name = "IgnoredTickSignal", .signal = SIGRTMIN,
			.in_child = ignore_the_tick_signal, .sent = true, .exit_status = 2,
			.err = five_back(interrupted)},
		// Started with SIGHUP ignored, as nohup starts a program.
		cut_short_case{.name = "IgnoredHangUp", .signal = SIGHUP,
			.in_child = [] { signal(SIGHUP, SIG_IGN); }, .sent = true, .reader_goes = true,
			.exit_status = 2, .err = five_back("Broken pipe")}),
	harness::row_name);
// clang-format on

// Two signals: the first ends the run, as careful tools keep it; a second,
// sent while the message is being made safe, does not take its place.
TEST(Qfetch, TheFirstOfTwoSignalsEndsTheRun)
{
	ENTER_PRIVATE_IPC();
	int queue = waiting_five_and_three();
	stalled_fetch fetch("5\n", [](harness::launch &how) {
		how.env = slowed({"UNIXDEMOS_SLOW_SEND=1:400"});
	});
	ASSERT_TRUE(fetch.waits());
	ASSERT_EQ(kill(fetch.receiver.pid(), SIGUSR1), 0);
	ASSERT_TRUE(waits_in(fetch.receiver.pid(), harness::call::sleep));
	ASSERT_EQ(kill(fetch.receiver.pid(), SIGTERM), 0);
	harness::outcome outcome = fetch.receiver.finish(10s);
	EXPECT_TRUE(outcome.killed_by(SIGUSR1)) << outcome.status;
	EXPECT_EQ(outcome.err, five_back(interrupted));
	EXPECT_EQ(peer::take_all(queue), (std::vector<peer::message>{three, five}));
}

// The put-back's bound, as a run shows it: at least the bound and short of a
// second more, with the most a loaded machine adds. A reader or a stop past
// it outlasts it by a second or two.
constexpr steady::duration bound_least = put_back_bound - 100ms,
			   bound_most = put_back_bound + 900ms;
constexpr steady::duration past_the_bound = put_back_bound + 2s;

// The line that carries a lost message is its one copy: after a signal it
// still waits for a standard error that is slow to take it, as long as the
// put-back may wait for room, and the run then ends by the signal. Cut short,
// the line is refused, and the status says that nothing holds the message.
struct lost_line_case {
	const char *name;
	std::vector<std::string> env;
	void (*in_child)() = nullptr; // before exec
	bool reader_goes = false;     // standard output's reader goes, and the
				      // signal comes once the lost line waits
	steady::duration stall;       // before standard error's reader reads
	bool ends_unread;             // qfetch ends within the stall
	std::string read;             // what that reader then gets
	int ended_by, exit_status;
	int signal = SIGTERM; // sent by this process, as any other can
	// Where the lost line waits for its reader: in the write, or, on a
	// non-blocking standard error, in poll.
	harness::call line_waits_in = harness::call::write;
};

class QfetchLostLineAfterASignal : public ::testing::TestWithParam<lost_line_case> {};

TEST_P(QfetchLostLineAfterASignal, IsWrittenWholeOrTheStatusSaysSo)
{
	ENTER_PRIVATE_IPC();
	const lost_line_case &c = GetParam();
	int queue = waiting_five_and_three();
	stalled_pipe error;
	stalled_fetch fetch("5\n", [&error, &c](harness::launch &how) {
		also_in_child(how, [stalled = error.ends[1]] { harness::put_on(2, stalled); });
		how.env = c.env;
		if (c.in_child != nullptr)
			also_in_child(how, c.in_child);
	});
	error.close_end(1);
	ASSERT_TRUE(fetch.waits());
	ASSERT_EQ(msgctl(queue, IPC_RMID, nullptr), 0);
	if (c.reader_goes) {
		fetch.output.close_end(0);
		usleep(100000);
		ASSERT_TRUE(waits_in(fetch.receiver.pid(), c.line_waits_in));
	}
	steady::time_point sent = steady::now();
	ASSERT_EQ(kill(fetch.receiver.pid(), c.signal), 0);
	pid_t pid = fetch.receiver.pid();
	bool ended = harness::eventually([pid] { return harness::state_of(pid) == 'Z'; }, c.stall);
	steady::duration took = steady::now() - sent;
	EXPECT_EQ(ended, c.ends_unread);
	if (c.ends_unread) {
		EXPECT_GE(took, bound_least);
		EXPECT_LT(took, bound_most);
	}
	EXPECT_EQ(error.drain(), c.read);
	harness::outcome outcome = fetch.receiver.finish(10s);
	if (c.ended_by != 0)
		EXPECT_TRUE(outcome.killed_by(c.ended_by)) << outcome.status;
	else
		EXPECT_TRUE(outcome.exited_with(c.exit_status)) << outcome.status;
	EXPECT_TRUE(peer::queues().empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Errors, QfetchLostLineAfterASignal,
	::testing::Values(
		lost_line_case{.name = "StandardErrorSlowForAMoment", .stall = 100ms,
			.ends_unread = false, .read = five_lost(interrupted, "Invalid argument"),
			.ended_by = SIGTERM},
		lost_line_case{.name = "SignalWhileTheLineWaits", .reader_goes = true,
			.stall = 100ms, .ends_unread = false,
			.read = five_lost("Broken pipe", "Invalid argument"), .ended_by = SIGTERM},
		// The tick signal, sent by a process, is a signal like any other:
		// the line still has its time.
		lost_line_case{.name = "TickSignalFromAProcessWhileTheLineWaits",
			.reader_goes = true, .stall = 500ms, .ends_unread = false,
			.read = five_lost("Broken pipe", "Invalid argument"), .ended_by = SIGRTMIN,
			.signal = SIGRTMIN},
		// Left ignored by the parent, it does not end the run, and the
		// line waits on.
		lost_line_case{.name = "IgnoredTickSignalFromAProcessWhileTheLineWaits",
			.in_child = ignore_the_tick_signal, .reader_goes = true, .stall = 500ms,
			.ends_unread = false, .read = five_lost("Broken pipe", "Invalid argument"),
			.exit_status = 3, .signal = SIGRTMIN},
		// Left ignored by the parent, as nohup leaves SIGHUP, a signal stays
		// ignored: the line is written whole and the run ends as it would
		// have without it.
		lost_line_case{.name = "IgnoredHangUpWhileTheLineWaits",
			.in_child = [] { signal(SIGHUP, SIG_IGN); }, .reader_goes = true,
			.stall = 500ms, .ends_unread = false,
			.read = five_lost("Broken pipe", "Invalid argument"), .exit_status = 3,
			.signal = SIGHUP},
		lost_line_case{.name = "TickSignalFromAProcessWhileTheLineWaitsPastTheBound",
			.reader_goes = true, .stall = past_the_bound, .ends_unread = true, .read = "",
			.exit_status = 4, .signal = SIGRTMIN},
		lost_line_case{.name = "SignalWhileTheLineWaitsPastTheBound", .reader_goes = true,
			.stall = past_the_bound, .ends_unread = true, .read = "", .exit_status = 4},
		lost_line_case{.name = "StandardErrorStalledPastTheBound", .stall = past_the_bound,
			.ends_unread = true, .read = "", .exit_status = 4},
		// A non-blocking standard error is no reason to give the line up
		// sooner, nor to wait on it longer.
		lost_line_case{.name = "NonBlockingStandardErrorSlowForAMoment",
			.in_child = non_blocking_error, .stall = 100ms, .ends_unread = false,
			.read = five_lost(interrupted, "Invalid argument"), .ended_by = SIGTERM},
		lost_line_case{.name = "SignalWhileTheLineWaitsOnANonBlockingStandardError",
			.in_child = non_blocking_error, .reader_goes = true, .stall = 300ms,
			.ends_unread = false, .read = five_lost("Broken pipe", "Invalid argument"),
			.ended_by = SIGTERM, .line_waits_in = harness::call::poll},
		lost_line_case{.name = "NonBlockingStandardErrorStalledPastTheBound",
			.in_child = non_blocking_error, .stall = past_the_bound, .ends_unread = true,
			.read = "", .exit_status = 4},
		lost_line_case{.name = "SignalWhileTheLineWaitsOnANonBlockingStandardErrorPastTheBound",
			.in_child = non_blocking_error, .reader_goes = true, .stall = past_the_bound,
			.ends_unread = true, .read = "", .exit_status = 4,
			.line_waits_in = harness::call::poll},
		// The timer is slow to stop: its ticks wait, queued, as the run
		// ends, and must not end it in place of its status.
		lost_line_case{.name = "StandardErrorStalledPastTheBoundAndTicksWaiting",
			.env = slowed({"UNIXDEMOS_SLOW_TIMER=30"}), .stall = past_the_bound, .ends_unread = true,
			.read = "", .exit_status = 4},
		lost_line_case{.name = "StandardErrorStalledPastTheBoundAndTicksWaitingWhereNoTimer",
			.env = slowed({"UNIXDEMOS_SLOW_TIMER=30"}), .in_child = no_queued_signals,
			.stall = past_the_bound, .ends_unread = true, .read = "", .exit_status = 4}),
	harness::row_name);
// clang-format on

// A supervisor's way to stop a program that takes too long: TERM, and KILL
// a second later. A reader who never reads no longer makes qfetch deaf to
// the TERM, whatever its parent left blocked, and a full queue does not
// make it wait for room: the KILL finds nothing left to lose.
struct supervisor_case {
	const char *name;
	void (*in_child)() = nullptr; // before exec
	bool rival = false;           // a rival sender takes the room the receive freed
	std::string err;
	std::vector<peer::message> left;
};

class QfetchUnderASupervisor : public ::testing::TestWithParam<supervisor_case> {};

TEST_P(QfetchUnderASupervisor, EndsByItsTermWithItsMessageSafe)
{
	ENTER_PRIVATE_IPC();
	const supervisor_case &c = GetParam();
	int queue = -1;
	pid_t rival = -1;
	if (c.rival) {
		queue = receiver_queue();
		rival = rival_waits_for_room(queue);
	} else {
		queue = waiting_five_and_three();
	}
	steady::time_point started = steady::now();
	stalled_fetch fetch("5\n", [&c](harness::launch &how) {
		how.argv = {"timeout", "-k", "1", "2", QFETCH};
		if (c.in_child != nullptr)
			also_in_child(how, c.in_child);
	});
	harness::outcome outcome = fetch.receiver.finish(10s);
	steady::duration took = steady::now() - started;
	EXPECT_TRUE(outcome.exited_with(124)) << outcome.status;
	// Ended by the TERM, two seconds on: the status would be KILL's had
	// it lasted to the KILL a second later.
	EXPECT_GE(took, 2s);
	EXPECT_EQ(outcome.err, c.err);
	if (rival > 0) {
		int status = -1;
		EXPECT_EQ(waitpid(rival, &status, 0), rival);
		EXPECT_EQ(status, 0);
	}
	EXPECT_EQ(peer::take_all(queue), c.left);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Supervisors, QfetchUnderASupervisor,
	::testing::Values(
		supervisor_case{.name = "Timeout", .err = five_back(interrupted),
			.left = {three, five}},
		supervisor_case{.name = "TimeoutWithAlarmBlocked", .in_child = block_alarm,
			.err = five_back(interrupted), .left = {three, five}},
		supervisor_case{.name = "TimeoutWithEverySignalBlocked",
			.in_child = block_every_signal, .err = five_back(interrupted),
			.left = {three, five}},
		supervisor_case{.name = "TimeoutOnAFullQueue", .rival = true,
			.err = five_lost(interrupted, "Resource temporarily unavailable"),
			.left = {six}},
		supervisor_case{.name = "TimeoutOnAFullQueueWithAlarmBlocked",
			.in_child = block_alarm, .rival = true,
			.err = five_lost(interrupted, "Resource temporarily unavailable"),
			.left = {six}},
		supervisor_case{.name = "TimeoutOnAFullQueueWithEverySignalBlocked",
			.in_child = block_every_signal, .rival = true,
			.err = five_lost(interrupted, "Resource temporarily unavailable"),
			.left = {six}}),
	harness::row_name);
// clang-format on

// Before the receive nothing is held: an interrupt while qfetch waits for its
// answer ends it at once, before it has written anything or taken a message.
TEST(Qfetch, AnInterruptWhileItWaitsForItsAnswerEndsItAtOnce)
{
	ENTER_PRIVATE_IPC();
	int queue = waiting_five_and_three();
	harness::pipe_run receiver({.argv = {QFETCH}, .in_child = harness::default_signals}, true);
	ASSERT_TRUE(waits_in(receiver.pid(), harness::call::read));
	ASSERT_EQ(kill(receiver.pid(), SIGINT), 0);
	harness::outcome outcome = receiver.finish(5s);
	EXPECT_TRUE(outcome.killed_by(SIGINT)) << outcome.status;
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(outcome.err, "");
	EXPECT_EQ(peer::take_all(queue), (std::vector<peer::message>{five, three}));
}

// A signal that the parent left blocked, sent while qfetch waits for its
// answer, waits until qfetch holds signals back for its receive: it then
// ends the run, and nothing is taken.
// One that does nothing, held back the same way, is no reason to take
// nothing.
struct blocked_signal_case {
	const char *name;
	int signal;
	bool ends_the_run;
};

class QfetchBlockedSignal : public ::testing::TestWithParam<blocked_signal_case> {};

TEST_P(QfetchBlockedSignal, SentBeforeTheReceiveLetsNothingBeTaken)
{
	ENTER_PRIVATE_IPC();
	const blocked_signal_case &c = GetParam();
	int queue = waiting_five_and_three();
	harness::pipe_run receiver({.argv = {QFETCH},
				    .in_child =
					    [] {
						    harness::default_signals();
						    block_every_signal();
					    }},
				   true);
	ASSERT_TRUE(waits_in(receiver.pid(), harness::call::read));
	ASSERT_EQ(kill(receiver.pid(), c.signal), 0);
	receiver.type("5\n");
	receiver.close_input();
	harness::outcome outcome = receiver.finish(5s);
	EXPECT_EQ(outcome.err, "");
	if (!c.ends_the_run) {
		EXPECT_TRUE(outcome.exited_with(0)) << outcome.status;
		EXPECT_EQ(outcome.out, result_line("five"));
		EXPECT_EQ(peer::take_all(queue), (std::vector<peer::message>{three}));
		return;
	}
	EXPECT_TRUE(outcome.killed_by(c.signal)) << outcome.status;
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(peer::take_all(queue), (std::vector<peer::message>{five, three}));
}

// A signal of its own, one that the C library keeps, the tick signal, the
// last signal there is, and one whose default is to do nothing.
INSTANTIATE_TEST_SUITE_P(Signals, QfetchBlockedSignal,
			 ::testing::Values(blocked_signal_case{"Term", SIGTERM, true},
					   blocked_signal_case{"Signal33", 33, true},
					   blocked_signal_case{"TickSignal", SIGRTMIN, true},
					   blocked_signal_case{"LastSignal", SIGRTMAX, true},
					   blocked_signal_case{"WindowChange", SIGWINCH, false}),
			 harness::row_name);

// Signals at moments made slow for the test. Once signals are held back for
// the receive, one that has come lets nothing be taken. From the receive on
// it is kept: one that comes just after the receive waits until the line
// has been shown, or, where the reader does not read, cuts the line short
// all the same, though it came before the write began to wait. And once the
// run has ended its work, a signal ends the process by its default action,
// as it would have anywhere: none is swallowed.
struct slow_moment_case {
	const char *name;
	int signal = SIGTERM;
	int second = 0;   // another signal, sent just after the first
	std::string slow; // the slow-calls fixture's setting
	bool reader_stalls;
	std::string out; // what the reader gets
	std::string err;
	std::vector<peer::message> left;
	void (*in_child)() = nullptr; // before exec
};

class QfetchSignalAtASlowMoment : public ::testing::TestWithParam<slow_moment_case> {};

TEST_P(QfetchSignalAtASlowMoment, EndsTheRunWithTheMessageInOnePlace)
{
	ENTER_PRIVATE_IPC();
	const slow_moment_case &c = GetParam();
	int queue = waiting_five_and_three();
	stalled_pipe output;
	harness::launch how = {.argv = {QFETCH},
			       .input = "5\n",
			       .in_child = harness::default_signals,
			       .env = slowed({c.slow})};
	if (c.reader_stalls)
		also_in_child(how, [stalled = output.ends[1]] { harness::put_on(1, stalled); });
	if (c.in_child != nullptr)
		also_in_child(how, c.in_child);
	harness::pipe_run receiver(how);
	output.close_end(1);
	ASSERT_TRUE(waits_in(receiver.pid(), harness::call::sleep));
	ASSERT_EQ(kill(receiver.pid(), c.signal), 0);
	if (c.second != 0) {
		ASSERT_EQ(kill(receiver.pid(), c.second), 0);
	}
	harness::outcome outcome = receiver.finish(5s);
	EXPECT_TRUE(outcome.killed_by(c.signal)) << outcome.status;
	EXPECT_EQ(c.reader_stalls ? output.drain() : outcome.out, c.out);
	EXPECT_EQ(outcome.err, c.err);
	EXPECT_EQ(peer::take_all(queue), c.left);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Moments, QfetchSignalAtASlowMoment,
	::testing::Values(
		// The one sigaction of the C library's that qfetch calls is made
		// while signals are held back, before the receive.
		slow_moment_case{.name = "BeforeTheReceive", .slow = "UNIXDEMOS_SLOW_SIGACTION=1:400",
			.reader_stalls = false, .out = "", .err = "", .left = {five, three}},
		// The last look for a signal that has come, made just before the
		// receive.
		slow_moment_case{.name = "AsItLooksForASignal", .slow = "UNIXDEMOS_SLOW_PENDING=400",
			.reader_stalls = false, .out = "", .err = "", .left = {five, three}},
		slow_moment_case{.name = "AfterTheReceive", .slow = "UNIXDEMOS_SLOW_RECEIVE=400",
			.reader_stalls = false, .out = result_line("five"), .err = "", .left = {three}},
		// Two signals held back together are let in together: the first,
		// which the kernel hands over first, must not find the other's
		// handler run inside its own.
		slow_moment_case{.name = "TwoSignalsAfterTheReceive", .second = 33,
			.slow = "UNIXDEMOS_SLOW_RECEIVE=400", .reader_stalls = false,
			.out = result_line("five"), .err = "", .left = {three}},
		slow_moment_case{.name = "AfterTheReceiveAndTheReaderStalls",
			.slow = "UNIXDEMOS_SLOW_RECEIVE=400", .reader_stalls = true, .out = "",
			.err = five_back(interrupted), .left = {three, five}},
		// Where no timer can be made, the alarm ticks in its place.
		slow_moment_case{.name = "AfterTheReceiveAndTheReaderStallsWhereNoTimerCanBeMade",
			.slow = "UNIXDEMOS_SLOW_RECEIVE=400", .reader_stalls = true, .out = "",
			.err = five_back(interrupted), .left = {three, five},
			.in_child = no_queued_signals},
		// The end of the run: the timer stopped, with every signal held
		// back, and a signal then, the tick signal itself too, ends it.
		slow_moment_case{.name = "AsTheRunEnds", .slow = "UNIXDEMOS_SLOW_TIMER=400",
			.reader_stalls = false, .out = result_line("five"), .err = "", .left = {three}},
		slow_moment_case{.name = "TickSignalAsTheRunEnds", .signal = SIGRTMIN,
			.slow = "UNIXDEMOS_SLOW_TIMER=400", .reader_stalls = false,
			.out = result_line("five"), .err = "", .left = {three}},
		slow_moment_case{.name = "DuringTheExit", .slow = "UNIXDEMOS_SLOW_EXIT=400",
			.reader_stalls = false, .out = result_line("five"), .err = "", .left = {three}},
		slow_moment_case{.name = "TickSignalDuringTheExit", .signal = SIGRTMIN,
			.slow = "UNIXDEMOS_SLOW_EXIT=400", .reader_stalls = false,
			.out = result_line("five"), .err = "", .left = {three}}),
	harness::row_name);
// clang-format on

// Standard error that does not take the line that says where the message
// went, once the message is back: a signal ends the run at once, the message
// being safe already; with none, the line waits as long as it takes, since
// the put-back's bound is the put-back's alone.
struct stalled_error_case {
	const char *name;
	int signal;                // sent while the line waits; 0: none
	bool signal_first = false; // sent while the result line waits instead
	steady::duration waited;   // before the signal, or before the reader reads
	std::string read;          // what standard error's reader then gets
	int ended_by, exit_status; // how the run ends: by a signal, else a status
};

class QfetchStalledStandardError : public ::testing::TestWithParam<stalled_error_case> {};

TEST_P(QfetchStalledStandardError, NeitherLosesTheLineNorMakesQfetchDeaf)
{
	ENTER_PRIVATE_IPC();
	const stalled_error_case &c = GetParam();
	int queue = waiting_five_and_three();
	stalled_pipe error;
	stalled_fetch fetch("5\n", [&error](harness::launch &how) {
		also_in_child(how, [stalled = error.ends[1]] { harness::put_on(2, stalled); });
	});
	error.close_end(1);
	ASSERT_TRUE(fetch.waits());
	if (!c.signal_first) {
		fetch.output.close_end(0);
		ASSERT_TRUE(waits_in(fetch.receiver.pid(), harness::call::write));
		std::this_thread::sleep_for(c.waited);
		EXPECT_TRUE(harness::asleep_in(fetch.receiver.pid(), harness::call::write));
	}
	// A signal must end the run without a reader; without one, the reader
	// reads, and then the run ends.
	harness::outcome outcome;
	if (c.signal != 0) {
		steady::time_point sent = steady::now();
		ASSERT_EQ(kill(fetch.receiver.pid(), c.signal), 0);
		outcome = fetch.receiver.finish(10s);
		EXPECT_LT(steady::now() - sent, 1s);
		EXPECT_EQ(error.drain(), c.read);
	} else {
		EXPECT_EQ(error.drain(), c.read);
		outcome = fetch.receiver.finish();
	}
	if (c.ended_by != 0)
		EXPECT_TRUE(outcome.killed_by(c.ended_by)) << outcome.status;
	else
		EXPECT_TRUE(outcome.exited_with(c.exit_status)) << outcome.status;
	EXPECT_EQ(peer::take_all(queue), (std::vector<peer::message>{three, five}));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Errors, QfetchStalledStandardError,
	::testing::Values(
		stalled_error_case{.name = "SignalEndsTheRun", .signal = SIGTERM, .waited = 100ms,
			.read = "", .ended_by = SIGTERM},
		// The signal cut the result line short: the line that says the
		// message is back waits no longer than a moment.
		stalled_error_case{.name = "SignalBeforeTheLine", .signal = SIGTERM,
			.signal_first = true, .read = "", .ended_by = SIGTERM},
		stalled_error_case{.name = "LineWaitsPastTheBound", .waited = put_back_bound + 1s,
			.read = five_back("Broken pipe"), .exit_status = 2}),
	harness::row_name);
// clang-format on

// A non-blocking standard error that is full: with no signal the lost line
// waits for its reader in poll, as long as it takes, and is written whole.
// Where that wait cannot be made, the line is refused at once, with the
// status that says so, rather than tried again and again.
struct non_blocking_error_case {
	const char *name;
	std::vector<std::string> injections; // the calls that fail (strace's syntax)
	bool waits;                          // the line waits for its reader
	std::string read;                    // what that reader then gets
	int exit_status;
};

// The C library's poll is ppoll, or poll where the architecture has it.
std::vector<std::string> every_poll_fails()
{
	std::vector<std::string> injections = {"ppoll:error=ENOMEM"};
#ifdef SYS_poll
	injections.emplace_back("poll:error=ENOMEM");
#endif
	return injections;
}

class QfetchLostLineOnANonBlockingStandardError
    : public ::testing::TestWithParam<non_blocking_error_case> {};

TEST_P(QfetchLostLineOnANonBlockingStandardError, WaitsForItsReader)
{
	ENTER_PRIVATE_IPC();
	const non_blocking_error_case &c = GetParam();
	int queue = waiting_five_and_three();
	stalled_pipe error;
	stalled_fetch fetch("5\n", [&error, &c](harness::launch &how) {
		also_in_child(how, [stalled = error.ends[1]] { harness::put_on(2, stalled); });
		also_in_child(how, non_blocking_error);
		if (!c.injections.empty()) {
			how.argv = harness::injected(c.injections, QFETCH);
			how.env = harness::traced_env;
		}
	});
	error.close_end(1);
	pid_t pid = fetch.receiver.pid();
	if (!c.injections.empty()) {
		// Traced, qfetch is strace's child.
		ASSERT_TRUE(
			harness::eventually([&] { return harness::children_of(pid).size() == 1; }));
		pid = harness::children_of(pid)[0];
	}
	ASSERT_TRUE(waits_in(pid, harness::call::write));
	ASSERT_EQ(msgctl(queue, IPC_RMID, nullptr), 0);
	fetch.output.close_end(0);
	if (c.waits) {
		ASSERT_TRUE(waits_in(pid, harness::call::poll));
		std::this_thread::sleep_for(300ms);
		EXPECT_TRUE(harness::asleep_in(pid, harness::call::poll));
	} else {
		// A run that tries again and again never ends by itself.
		bool ended = harness::eventually([pid] { return harness::ended(pid); }, 10s);
		if (!ended)
			kill(pid, SIGKILL);
		ASSERT_TRUE(ended);
	}
	EXPECT_EQ(error.drain(), c.read);
	harness::outcome outcome = fetch.receiver.finish(10s);
	EXPECT_TRUE(outcome.exited_with(c.exit_status)) << outcome.status;
	EXPECT_TRUE(peer::queues().empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Errors, QfetchLostLineOnANonBlockingStandardError,
	::testing::Values(
		non_blocking_error_case{.name = "ReaderReadsLate", .waits = true,
			.read = five_lost("Broken pipe", "Invalid argument"), .exit_status = 3},
		non_blocking_error_case{.name = "NoWaitCanBeMade", .injections = every_poll_fails(),
			.waits = false, .read = "", .exit_status = 4}),
	harness::row_name);
// clang-format on

// A non-blocking standard output that is full: the result line waits for
// its reader in poll, as long as it takes, as on a blocking one it waits in
// the write, and a signal cuts that wait short in the same way: the message
// goes back. Where no wait can be made, it goes back at once.
struct non_blocking_output_case {
	const char *name;
	std::vector<std::string> injections; // the calls that fail (strace's syntax)
	int signal;                          // sent while the line waits, or 0
	std::string read;                    // what the reader gets
	int exit_status;                     // or
	int ended_by;                        // the signal that ends the run
	std::string err;
	std::vector<peer::message> left;
};

void non_blocking_output()
{
	fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
}

class QfetchNonBlockingOutput : public ::testing::TestWithParam<non_blocking_output_case> {};

TEST_P(QfetchNonBlockingOutput, WaitsForItsReader)
{
	ENTER_PRIVATE_IPC();
	const non_blocking_output_case &c = GetParam();
	int queue = waiting_five_and_three();
	stalled_fetch fetch("5\n", [&c](harness::launch &how) {
		also_in_child(how, non_blocking_output);
		if (!c.injections.empty()) {
			how.argv = harness::injected(c.injections, QFETCH);
			how.env = harness::traced_env;
		}
	});
	pid_t pid = fetch.receiver.pid();
	if (c.injections.empty()) {
		ASSERT_TRUE(waits_in(pid, harness::call::poll));
		std::this_thread::sleep_for(300ms);
		EXPECT_TRUE(harness::asleep_in(pid, harness::call::poll));
		if (c.signal != 0) {
			ASSERT_EQ(kill(pid, c.signal), 0);
		}
	}
	// A run that gives the line up ends without its reader, who reads only
	// after: one who read first might make room before the line gives up.
	std::string read;
	if (c.exit_status == 0 && c.ended_by == 0)
		read = fetch.output.drain();
	harness::outcome outcome = fetch.receiver.finish(10s);
	if (c.exit_status != 0 || c.ended_by != 0)
		read = fetch.output.drain();
	EXPECT_EQ(read, c.read);
	if (c.ended_by != 0)
		EXPECT_TRUE(outcome.killed_by(c.ended_by)) << outcome.status;
	else
		EXPECT_TRUE(outcome.exited_with(c.exit_status)) << outcome.status;
	EXPECT_EQ(outcome.err, c.err);
	EXPECT_EQ(peer::take_all(queue), c.left);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Outputs, QfetchNonBlockingOutput,
	::testing::Values(
		non_blocking_output_case{.name = "ReaderReadsLate", .read = prompt + "message rcvd is five\n",
			.err = "", .left = {three}},
		non_blocking_output_case{.name = "SignalWhileTheLineWaits", .signal = SIGTERM,
			.ended_by = SIGTERM, .err = five_back(interrupted), .left = {three, five}},
		non_blocking_output_case{.name = "NoWaitCanBeMade", .injections = every_poll_fails(),
			.exit_status = 2, .err = five_back("Cannot allocate memory"),
			.left = {three, five}}),
	harness::row_name);
// clang-format on

// Standard error that refuses the lost line: nothing holds the message any
// more, and the status says so.
struct refused_error_case {
	const char *name;
	void (*aim_error)();
};

class QfetchLostLineRefused : public ::testing::TestWithParam<refused_error_case> {};

TEST_P(QfetchLostLineRefused, EndsWithAStatusOfItsOwn)
{
	ENTER_PRIVATE_IPC();
	int queue = waiting_five_and_three();
	const refused_error_case &c = GetParam();
	stalled_fetch fetch("5\n", [&c](harness::launch &how) { also_in_child(how, c.aim_error); });
	ASSERT_TRUE(fetch.waits());
	ASSERT_EQ(msgctl(queue, IPC_RMID, nullptr), 0);
	fetch.output.close_end(0);
	harness::outcome outcome = fetch.receiver.finish();
	EXPECT_TRUE(outcome.exited_with(4)) << outcome.status;
	EXPECT_EQ(outcome.err, "");
	EXPECT_TRUE(peer::queues().empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Errors, QfetchLostLineRefused,
	::testing::Values(
		refused_error_case{"Closed", [] { close(2); }},
		refused_error_case{"FullDevice", [] { harness::put_on(2, open("/dev/full", O_WRONLY)); }}),
	harness::row_name);
// clang-format on

// Status 4 is the one sign of a lost message: signals sent one after the
// other as fast as a process can, from the one that cuts the result line
// short to the end of the run, must not end it in place of that status.
// Each run is short, and the moment at which a signal finds the end differs
// from run to run: many runs try many moments.
struct storm_case {
	const char *name;
	int signal;
};

class QfetchStatusFour : public ::testing::TestWithParam<storm_case> {};

TEST_P(QfetchStatusFour, HoldsUnderAStormOfSignals)
{
	ENTER_PRIVATE_IPC();
	constexpr int runs = 30;
	int ended_otherwise = 0;
	std::string first;
	for (int run = 0; run < runs; ++run) {
		int queue = waiting_five_and_three();
		stalled_fetch fetch("5\n", [](harness::launch &how) {
			also_in_child(how, [] { harness::put_on(2, open("/dev/full", O_WRONLY)); });
		});
		ASSERT_TRUE(fetch.waits());
		ASSERT_EQ(msgctl(queue, IPC_RMID, nullptr), 0);
		pid_t pid = fetch.receiver.pid();
		// Looking at the process between two signals paces them, so that
		// real-time signals, which queue, do not pile up faster than the
		// handler takes them.
		steady::time_point until = steady::now() + 2s;
		while (steady::now() < until && harness::state_of(pid) != 'Z')
			kill(pid, GetParam().signal);
		// Ended, with its standard output still stalled: a run that has
		// lost its message leaves without waiting on a stream that failed.
		// On a loaded machine the sender can outpace it, which then has the
		// signals still queued to take first: the five seconds are of the
		// time it was given, what it waited for a processor aside.
		steady::time_point from = steady::now();
		auto waited_before = harness::scheduled_of(pid).waiting;
		steady::duration given{};
		while (harness::state_of(pid) != 'Z' && given < 5s) {
			usleep(10000);
			given = steady::now() - from -
				(harness::scheduled_of(pid).waiting - waited_before);
		}
		EXPECT_EQ(harness::state_of(pid), 'Z')
			<< "run " << run << ", in state " << harness::state_of(pid) << " after "
			<< std::chrono::duration<double>(given).count()
			<< " s of the time it was given";
		harness::outcome outcome = fetch.receiver.finish(10s);
		if (!outcome.exited_with(4) && ended_otherwise++ == 0)
			first = "run " + std::to_string(run) + ", " +
				(WIFSIGNALED(outcome.status)
					 ? std::string("ended by ") +
						 harness::signal_name(WTERMSIG(outcome.status),
								      harness::signal_form::row)
					 : "status " + std::to_string(WEXITSTATUS(outcome.status)));
		EXPECT_EQ(outcome.err, "");
		EXPECT_TRUE(peer::queues().empty());
	}
	EXPECT_EQ(ended_otherwise, 0) << "of " << runs << " runs; the first, " << first;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Errors, QfetchStatusFour,
	::testing::Values(
		storm_case{"Term", SIGTERM},
		storm_case{"Interrupt", SIGINT},
		storm_case{"HangUp", SIGHUP},
		storm_case{"Signal33", 33},
		storm_case{"TickSignal", SIGRTMIN}),
	harness::row_name);
// clang-format on

// A stop in the window stops qfetch, as ^Z would; it goes on when
// continued, and nothing is lost.
struct stop_case {
	const char *name;
	int signal;
};

class QfetchStopInTheWindow : public ::testing::TestWithParam<stop_case> {};

TEST_P(QfetchStopInTheWindow, StopsItUntilItIsContinued)
{
	ENTER_PRIVATE_IPC();
	int queue = waiting_five_and_three();
	stalled_fetch fetch("5\n");
	ASSERT_TRUE(fetch.waits());
	ASSERT_EQ(kill(fetch.receiver.pid(), GetParam().signal), 0);
	EXPECT_TRUE(harness::eventually(
		[&] { return harness::state_of(fetch.receiver.pid()) == 'T'; }));
	ASSERT_EQ(kill(fetch.receiver.pid(), SIGCONT), 0);
	EXPECT_EQ(fetch.output.drain(), result_line("five"));
	fetch.output.close_end(0);
	harness::outcome outcome = fetch.receiver.finish();
	EXPECT_TRUE(outcome.exited_with(0)) << outcome.status;
	EXPECT_EQ(outcome.err, "");
	EXPECT_EQ(peer::take_all(queue), (std::vector<peer::message>{three}));
}

INSTANTIATE_TEST_SUITE_P(Stops, QfetchStopInTheWindow,
			 ::testing::Values(stop_case{.name = "TSTP", .signal = SIGTSTP},
					   stop_case{.name = "TTIN", .signal = SIGTTIN},
					   stop_case{.name = "TTOU", .signal = SIGTTOU}),
			 harness::row_name);

// A queue of 13 bytes holds five, and a rival waits to send six. When qfetch
// takes five, the rival takes the room, and the line then fails: the
// put-back waits its turn for room, five seconds at most, through whatever
// wakes it meanwhile, and not at all once a signal has come to end the run.
struct full_queue_case {
	const char *name;
	int wake_up = 0;                  // a signal sent while the put-back waits
	steady::duration wake_up_after{}; // from the start of the wait
	bool still_waits = false;         // the wake-up leaves the put-back waiting
	int slow_send = 0;                // the send after the wake-up is made this
					  // many ms late
	steady::duration stop_for{};      // stopped this long while it waits
	bool room_comes_back = false;     // while it waits, or during the stop
	bool timers_allowed = true;       // false: no signal may be queued, so no timer made
	int ended_by = 0;                 // 0: the run ends with exit_status
	int exit_status = 0;
	std::string err;                  // what reaches standard error
	bool error_stalls = false;        // standard error takes no line
	steady::duration least{}, most{}; // from the reader's going to the end
	std::vector<peer::message> left;  // on the queue at the end
	void (*in_child)() = nullptr;     // before exec
	std::size_t sends = 0;            // the msgsnd calls it made; 0: not counted
	std::size_t after_the_time = 0;   // the send, counted from 1, made once the
					  // time was up: a tick cuts it short
};

const std::string back_after_broken_pipe = five_back("Broken pipe");
const std::string lost_on_a_full_queue =
	five_lost("Broken pipe", "Resource temporarily unavailable");

class QfetchPutBackOnAFullQueue : public ::testing::TestWithParam<full_queue_case> {};

TEST_P(QfetchPutBackOnAFullQueue, WaitsForRoomForAWhile)
{
	ENTER_PRIVATE_IPC();
	const full_queue_case &c = GetParam();
	int queue = receiver_queue();
	pid_t sender = rival_waits_for_room(queue);
	ASSERT_GT(sender, 0);

	stalled_pipe output, error;
	harness::launch how = output.fetching("5\n");
	if (c.error_stalls)
		also_in_child(how, [stalled = error.ends[1]] { harness::put_on(2, stalled); });
	sends_log log;
	ASSERT_FALSE(log.path.empty()) << "cannot make a file in " << ::testing::TempDir();
	std::vector<std::string> settings;
	if (c.slow_send != 0)
		settings.push_back("UNIXDEMOS_SLOW_SEND=2:" + std::to_string(c.slow_send));
	if (c.sends != 0)
		settings.push_back("UNIXDEMOS_SENDS=" + log.path);
	if (!settings.empty())
		how.env = slowed(settings);
	if (!c.timers_allowed)
		also_in_child(how, no_queued_signals);
	if (c.in_child != nullptr)
		also_in_child(how, c.in_child);
	harness::pipe_run receiver(how);
	output.close_end(1);
	error.close_end(1);
	int status = -1;
	ASSERT_EQ(waitpid(sender, &status, 0), sender);
	EXPECT_EQ(status, 0);
	ASSERT_TRUE(waits_in(receiver.pid(), harness::call::write));

	steady::time_point gone = steady::now();
	output.close_end(0);
	ASSERT_TRUE(waits_in(receiver.pid(), harness::call::send));
	if (c.wake_up != 0) {
		std::this_thread::sleep_until(gone + c.wake_up_after);
		kill(receiver.pid(), c.wake_up);
		if (c.still_waits) {
			usleep(100000);
			EXPECT_TRUE(waits_in(receiver.pid(), harness::call::send));
		}
	}
	peer::message taken;
	if (c.stop_for != steady::duration{}) {
		ASSERT_EQ(kill(receiver.pid(), SIGSTOP), 0);
		EXPECT_TRUE(harness::eventually(
			[&] { return harness::state_of(receiver.pid()) == 'T'; }));
		if (c.room_comes_back) {
			EXPECT_TRUE(peer::take(queue, six.type, taken));
		}
		std::this_thread::sleep_until(gone + c.stop_for);
		ASSERT_EQ(kill(receiver.pid(), SIGCONT), 0);
	} else if (c.room_comes_back) {
		ASSERT_TRUE(waits_in(receiver.pid(), harness::call::send));
		EXPECT_TRUE(peer::take(queue, six.type, taken));
	}
	harness::outcome outcome = receiver.finish(15s);
	steady::duration took = steady::now() - gone;
	// What a stalled standard error took waits behind what stalled it.
	EXPECT_EQ(c.error_stalls ? outcome.err + error.drain() : outcome.err, c.err);
	if (c.ended_by != 0)
		EXPECT_TRUE(outcome.killed_by(c.ended_by)) << outcome.status;
	else
		EXPECT_TRUE(outcome.exited_with(c.exit_status)) << outcome.status;
	EXPECT_GE(took, c.least);
	EXPECT_LT(took, c.most);
	EXPECT_EQ(peer::take_all(queue), c.left);
	if (c.sends != 0) {
		std::vector<std::chrono::milliseconds> made = log.sends();
		EXPECT_EQ(made.size(), c.sends);
		// The ticks go on every hundredth of a second once the time is
		// up; a loaded machine may be slow to hand one on.
		if (c.after_the_time != 0 && c.after_the_time <= made.size()) {
			EXPECT_LT(made[c.after_the_time - 1], 250ms);
		}
	}
}

// A wake-up a second before the time is up, and a send after it made two
// seconds late.
constexpr steady::duration just_before_the_end = put_back_bound - 1s;
constexpr steady::duration late_least = put_back_bound + 1s, late_most = put_back_bound + 2s;

// clang-format off
INSTANTIATE_TEST_SUITE_P(Waits, QfetchPutBackOnAFullQueue,
	::testing::Values(
		full_queue_case{.name = "RoomComesBack", .room_comes_back = true,
			.exit_status = 2, .err = back_after_broken_pipe, .most = 3s, .left = {five},
			.sends = 1},
		// The one wake-up that neither ends the run nor is a tick: the tick
		// signal, ignored by the parent and sent by another process. The
		// wait goes on, in a send made again.
		full_queue_case{.name = "RoomComesBackAfterAStrayWakeUp", .wake_up = SIGRTMIN,
			.still_waits = true, .room_comes_back = true, .exit_status = 2,
			.err = back_after_broken_pipe, .most = 3s, .left = {five},
			.in_child = ignore_the_tick_signal, .sends = 2},
		full_queue_case{.name = "RoomComesBackAfterAStrayWakeUpInTheLastSecond",
			.wake_up = SIGRTMIN, .wake_up_after = just_before_the_end, .still_waits = true,
			.room_comes_back = true, .exit_status = 2, .err = back_after_broken_pipe,
			.least = 4s, .most = 4950ms, .left = {five},
			.in_child = ignore_the_tick_signal, .sends = 2},
		// A signal that is to end the run ends the wait at once: one send
		// that does not wait, and the line that carries the message.
		full_queue_case{.name = "ASignalEndsTheWaitAtOnce", .wake_up = SIGTERM,
			.ended_by = SIGTERM, .err = lost_on_a_full_queue, .most = 2500ms, .left = {six},
			.sends = 2},
		full_queue_case{.name = "ASignalEndsTheWaitAtOnceWhereNoTimerCanBeMade",
			.wake_up = SIGTERM, .timers_allowed = false, .ended_by = SIGTERM,
			.err = lost_on_a_full_queue, .most = 2500ms, .left = {six}},
		// The lost line still has the bound's time to be written; a
		// standard error that never takes it leaves nothing holding the
		// message, which the status says.
		full_queue_case{.name = "ASignalAndStandardErrorStalls", .wake_up = SIGTERM,
			.exit_status = 4, .err = "", .error_stalls = true, .least = bound_least,
			.most = bound_most, .left = {six}},
		full_queue_case{.name = "NoRoomWithinTheBound", .exit_status = 3,
			.err = lost_on_a_full_queue, .least = bound_least, .most = bound_most,
			.left = {six}, .sends = 2},
		full_queue_case{.name = "NoRoomWithinTheBoundAfterAStrayWakeUp", .wake_up = SIGRTMIN,
			.still_waits = true, .exit_status = 3, .err = lost_on_a_full_queue,
			.least = bound_least, .most = bound_most, .left = {six},
			.in_child = ignore_the_tick_signal, .sends = 3},
		// Where no timer can be made, the process's alarm bounds the wait.
		full_queue_case{.name = "NoTimerToBoundTheWait", .timers_allowed = false,
			.exit_status = 3, .err = lost_on_a_full_queue, .least = bound_least,
			.most = bound_most, .left = {six}},
		// What the parent left blocked does not hold back the ticks.
		full_queue_case{.name = "AlarmBlocked", .exit_status = 3,
			.err = lost_on_a_full_queue, .least = bound_least, .most = bound_most,
			.left = {six}, .in_child = block_alarm},
		full_queue_case{.name = "AlarmBlockedWhereNoTimerCanBeMade",
			.timers_allowed = false, .exit_status = 3, .err = lost_on_a_full_queue,
			.least = bound_least, .most = bound_most, .left = {six},
			.in_child = block_alarm},
		full_queue_case{.name = "EverySignalBlocked", .exit_status = 3,
			.err = lost_on_a_full_queue, .least = bound_least, .most = bound_most,
			.left = {six}, .in_child = block_every_signal},
		full_queue_case{.name = "TickSignalIgnoredAndEverySignalBlocked", .exit_status = 3,
			.err = lost_on_a_full_queue, .least = bound_least, .most = bound_most,
			.left = {six}, .in_child = [] {
				ignore_the_tick_signal();
				block_every_signal();
			}},
		// A wake-up before the time is up, and the send made again only
		// after it: the tick that ends the wait comes while no send waits,
		// and the send must not then wait on without a bound. A second
		// each side of the tick, for a loaded machine's lateness.
		full_queue_case{.name = "StrayWakeUpJustBeforeTheEnd", .wake_up = SIGRTMIN,
			.wake_up_after = just_before_the_end, .slow_send = 2000, .exit_status = 3,
			.err = lost_on_a_full_queue, .least = late_least, .most = late_most,
			.left = {six}, .in_child = ignore_the_tick_signal, .sends = 3,
			.after_the_time = 2},
		// Where no timer can be made the alarm ticks, and a SIGALRM that the
		// parent left ignored and another process sends is such a wake-up.
		full_queue_case{.name = "IgnoredAlarmJustBeforeTheEndWhereNoTimerCanBeMade",
			.wake_up = SIGALRM, .wake_up_after = just_before_the_end, .slow_send = 2000,
			.timers_allowed = false, .exit_status = 3, .err = lost_on_a_full_queue,
			.least = late_least, .most = late_most, .left = {six},
			.in_child = [] { signal(SIGALRM, SIG_IGN); }, .sends = 3,
			.after_the_time = 2},
		// A signal before the time is up, and its one send late, past it.
		full_queue_case{.name = "SignalJustBeforeTheEnd", .wake_up = SIGUSR1,
			.wake_up_after = just_before_the_end, .slow_send = 2000, .ended_by = SIGUSR1,
			.err = lost_on_a_full_queue, .least = late_least, .most = late_most,
			.left = {six}, .sends = 2},
		full_queue_case{.name = "SignalJustBeforeTheEndWithNoTimer", .wake_up = SIGUSR1,
			.wake_up_after = just_before_the_end, .slow_send = 2000, .timers_allowed = false,
			.ended_by = SIGUSR1, .err = lost_on_a_full_queue, .least = late_least,
			.most = late_most, .left = {six}},
		// Stopped past the bound, with room made during the stop: once
		// continued, its time is up, and a last send that does not wait
		// puts the message back.
		full_queue_case{.name = "StoppedPastTheBoundWithRoomMeanwhile", .stop_for = put_back_bound + 1s,
			.room_comes_back = true, .exit_status = 2, .err = back_after_broken_pipe,
			.least = put_back_bound + 1s, .most = put_back_bound + 2s, .left = {five}},
		full_queue_case{.name = "StoppedPastTheBound", .stop_for = put_back_bound + 1s, .exit_status = 3,
			.err = lost_on_a_full_queue, .least = put_back_bound + 1s, .most = put_back_bound + 2s, .left = {six}}),
	harness::row_name);
// clang-format on
