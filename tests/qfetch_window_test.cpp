// qfetch from the receive until the message it took is safe: shown, back on
// its queue, or written out as lost. No signal that another process can send
// loses the message, none waits on a reader who does not read, and the run
// then ends by the signal that came.

#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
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

std::string name_of(int signal)
{
	const char *abbreviation = sigabbrev_np(signal);
	return "Signal" + std::to_string(signal) + (abbreviation != nullptr ? abbreviation : "");
}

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
		switch (signal) {
		case SIGKILL:
		case SIGSTOP:
		case SIGTSTP:
		case SIGTTIN:
		case SIGTTOU:
			continue;
		case SIGCHLD:
		case SIGCONT:
		case SIGURG:
		case SIGWINCH:
		case SIGPIPE:
		case SIGXFSZ:
			rows.push_back(
				{.name = name_of(signal), .signal = signal, .ends_the_run = false});
			continue;
		default:
			rows.push_back(
				{.name = name_of(signal), .signal = signal, .ends_the_run = true});
		}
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
			.in_child = [] {
				rlimit none = {0, 0};
				if (setrlimit(RLIMIT_SIGPENDING, &none) != 0)
					_exit(125);
			}, .sent = true, .ended_by = SIGALRM, .err = five_back(interrupted)},
		// Started with SIGALRM ignored, qfetch still ignores it, but it
		// cuts the waiting write short.
		cut_short_case{.name = "IgnoredAlarm", .signal = SIGALRM,
			.in_child = [] { signal(SIGALRM, SIG_IGN); }, .sent = true,
			.exit_status = 2, .err = five_back(interrupted)},
		// Started with SIGHUP ignored, as nohup starts a program.
		cut_short_case{.name = "IgnoredHangUp", .signal = SIGHUP,
			.in_child = [] { signal(SIGHUP, SIG_IGN); }, .sent = true, .reader_goes = true,
			.exit_status = 2, .err = five_back("Broken pipe")}),
	harness::row_name);
// clang-format on

// A supervisor's way to stop a program that takes too long: TERM, and KILL
// a second later. A reader who never reads no longer makes qfetch deaf to
// the TERM, so the KILL finds nothing left to lose.
TEST(Qfetch, EndsByASupervisorsTermWithItsMessageBack)
{
	ENTER_PRIVATE_IPC();
	int queue = waiting_five_and_three();
	steady::time_point started = steady::now();
	stalled_fetch fetch("5\n", [](harness::launch &how) {
		how.argv = {"timeout", "-k", "1", "2", QFETCH};
	});
	harness::outcome outcome = fetch.receiver.finish(10s);
	steady::duration took = steady::now() - started;
	EXPECT_TRUE(outcome.exited_with(124)) << outcome.status;
	EXPECT_GE(took, 2s);
	EXPECT_LT(took, 2500ms);
	EXPECT_EQ(outcome.err, five_back(interrupted));
	EXPECT_EQ(peer::take_all(queue), (std::vector<peer::message>{three, five}));
}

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

// From the receive on, a signal is held: one that comes just after the
// receive, made slow for the test, waits until the line has been shown, or,
// where the reader does not read, cuts the line short all the same, though
// it came before the write began to wait.
struct after_receive_case {
	const char *name;
	bool reader_stalls;
	std::string out; // what the reader gets
	std::string err;
	std::vector<peer::message> left;
	void (*in_child)() = nullptr; // before exec
};

class QfetchSignalJustAfterTheReceive : public ::testing::TestWithParam<after_receive_case> {};

TEST_P(QfetchSignalJustAfterTheReceive, WaitsForTheLineOrCutsItShort)
{
	ENTER_PRIVATE_IPC();
	const after_receive_case &c = GetParam();
	int queue = waiting_five_and_three();
	stalled_pipe output;
	harness::launch how = {.argv = {QFETCH},
			       .input = "5\n",
			       .in_child = harness::default_signals,
			       .env = {"LD_PRELOAD=" SLOW_CALLS,
				       "UNIXDEMOS_SLOW_RECEIVE=400",
				       harness::asan_options("verify_asan_link_order=0")}};
	if (c.reader_stalls)
		also_in_child(how, [stalled = output.ends[1]] { harness::put_on(1, stalled); });
	if (c.in_child != nullptr)
		also_in_child(how, c.in_child);
	harness::pipe_run receiver(how);
	output.close_end(1);
	ASSERT_TRUE(waits_in(receiver.pid(), harness::call::sleep));
	ASSERT_EQ(kill(receiver.pid(), SIGTERM), 0);
	harness::outcome outcome = receiver.finish(5s);
	EXPECT_TRUE(outcome.killed_by(SIGTERM)) << outcome.status;
	EXPECT_EQ(c.reader_stalls ? output.drain() : outcome.out, c.out);
	EXPECT_EQ(outcome.err, c.err);
	EXPECT_EQ(peer::take_all(queue), c.left);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Readers, QfetchSignalJustAfterTheReceive,
	::testing::Values(
		after_receive_case{.name = "Reads", .reader_stalls = false,
			.out = result_line("five"), .err = "", .left = {three}},
		after_receive_case{.name = "Stalls", .reader_stalls = true, .out = "",
			.err = five_back(interrupted), .left = {three, five}},
		// Where no timer can be made, the alarm ticks in its place.
		after_receive_case{.name = "StallsWhereNoTimerCanBeMade", .reader_stalls = true,
			.out = "", .err = five_back(interrupted), .left = {three, five},
			.in_child = [] {
				rlimit none = {0, 0};
				if (setrlimit(RLIMIT_SIGPENDING, &none) != 0)
					_exit(125);
			}}),
	harness::row_name);
// clang-format on

// Standard error that does not take the line that says where the message
// went, once the message is back: a signal ends the run at once, the message
// being safe already; with none, the line waits as long as it takes, since
// the put-back's bound is the put-back's alone.
struct stalled_error_case {
	const char *name;
	int signal;                // sent while the line waits; 0: none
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
	fetch.output.close_end(0);
	ASSERT_TRUE(waits_in(fetch.receiver.pid(), harness::call::write));
	std::this_thread::sleep_for(c.waited);
	EXPECT_TRUE(harness::asleep_in(fetch.receiver.pid(), harness::call::write));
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
		stalled_error_case{.name = "LineWaitsPastTheBound", .waited = 6s,
			.read = five_back("Broken pipe"), .exit_status = 2}),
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

// A queue of 13 bytes holds five; a sender waits to put a 13-byte message on
// it. When qfetch takes five, the sender takes the room, and the line then
// fails: the put-back waits its turn for room, five seconds at most, through
// whatever wakes it meanwhile.
struct full_queue_case {
	const char *name;
	int wake_up = 0;                  // a signal sent while the put-back waits
	steady::duration wake_up_after{}; // from the start of the wait
	int slow_send = 0;                // the send that the wake-up cut short is
					  // made again this many ms late
	bool room_comes_back = false;
	bool timers_allowed = true; // false: no signal may be queued, so no timer made
	int ended_by = 0;           // 0: the run ends with exit_status
	int exit_status = 0;
	std::string err;                  // what reaches standard error
	bool error_stalls = false;        // standard error takes no line
	steady::duration least{}, most{}; // from the reader's going to the end
	std::vector<peer::message> left;  // on the queue at the end
	void (*in_child)() = nullptr;     // before exec
};

// The message that waits for five's room.
const peer::message six = {6, "six is waits."};

const std::string back_after_broken_pipe = five_back("Broken pipe");
const std::string lost_on_a_full_queue =
	five_lost("Broken pipe", "Resource temporarily unavailable");

class QfetchPutBackOnAFullQueue : public ::testing::TestWithParam<full_queue_case> {};

TEST_P(QfetchPutBackOnAFullQueue, WaitsForRoomForAWhile)
{
	ENTER_PRIVATE_IPC();
	const full_queue_case &c = GetParam();
	int queue = receiver_queue();
	msqid_ds limits = peer::status(queue);
	limits.msg_qbytes = 13;
	ASSERT_EQ(msgctl(queue, IPC_SET, &limits), 0);
	peer::send(queue, five.type, five.text);

	pid_t sender = fork();
	ASSERT_GE(sender, 0);
	if (sender == 0) {
		std::string record(sizeof six.type, '\0');
		std::memcpy(record.data(), &six.type, sizeof six.type);
		record += six.text;
		_exit(msgsnd(queue, record.data(), six.text.size(), 0) == 0 ? 0 : 1);
	}
	ASSERT_TRUE(waits_in(sender, harness::call::send));

	stalled_pipe output, error;
	harness::launch how = output.fetching("5\n");
	if (c.error_stalls)
		also_in_child(how, [stalled = error.ends[1]] { harness::put_on(2, stalled); });
	if (c.slow_send != 0)
		how.env = {"LD_PRELOAD=" SLOW_CALLS,
			   "UNIXDEMOS_SLOW_SEND=2:" + std::to_string(c.slow_send),
			   harness::asan_options("verify_asan_link_order=0")};
	if (!c.timers_allowed)
		also_in_child(how, [] {
			rlimit none = {0, 0};
			if (setrlimit(RLIMIT_SIGPENDING, &none) != 0)
				_exit(125);
		});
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
		usleep(100000);
		// Still waiting for room: a caught signal's ticks wake it often.
		if (c.slow_send == 0) {
			EXPECT_TRUE(waits_in(receiver.pid(), harness::call::send));
		}
	}
	if (c.room_comes_back) {
		ASSERT_TRUE(waits_in(receiver.pid(), harness::call::send));
		peer::message taken;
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
}

// The bound: at least five seconds and well short of six.
constexpr steady::duration bound_least = 4900ms, bound_most = 5500ms;

// clang-format off
INSTANTIATE_TEST_SUITE_P(Waits, QfetchPutBackOnAFullQueue,
	::testing::Values(
		full_queue_case{.name = "RoomComesBack", .room_comes_back = true,
			.exit_status = 2, .err = back_after_broken_pipe, .most = 3s, .left = {five}},
		full_queue_case{.name = "RoomComesBackAfterAStrayWakeUp", .wake_up = SIGURG,
			.room_comes_back = true, .exit_status = 2, .err = back_after_broken_pipe,
			.most = 3s, .left = {five}},
		full_queue_case{.name = "RoomComesBackAfterAStrayWakeUpInTheLastSecond",
			.wake_up = SIGURG, .wake_up_after = 4300ms, .room_comes_back = true,
			.exit_status = 2, .err = back_after_broken_pipe, .least = 4300ms,
			.most = 4950ms, .left = {five}},
		// The signal is kept until the message is back.
		full_queue_case{.name = "RoomComesBackAfterASignal", .wake_up = SIGTERM,
			.room_comes_back = true, .ended_by = SIGTERM, .err = back_after_broken_pipe,
			.most = 3s, .left = {five}},
		// The signal still ends the run at once once the message is back,
		// though standard error does not take the line.
		full_queue_case{.name = "RoomComesBackAfterASignalAndStandardErrorStalls",
			.wake_up = SIGTERM, .room_comes_back = true, .ended_by = SIGTERM,
			.err = "", .error_stalls = true, .most = 3s, .left = {five}},
		full_queue_case{.name = "NoRoomWithinTheBound", .exit_status = 3,
			.err = lost_on_a_full_queue, .least = bound_least, .most = bound_most,
			.left = {six}},
		full_queue_case{.name = "NoRoomWithinTheBoundAfterAStrayWakeUp", .wake_up = SIGURG,
			.exit_status = 3, .err = lost_on_a_full_queue, .least = bound_least,
			.most = bound_most, .left = {six}},
		full_queue_case{.name = "NoRoomWithinTheBoundAfterASignal", .wake_up = SIGTERM,
			.ended_by = SIGTERM, .err = lost_on_a_full_queue, .least = bound_least,
			.most = bound_most, .left = {six}},
		// Where no timer can be made, the process's alarm bounds the wait.
		full_queue_case{.name = "NoTimerToBoundTheWait", .timers_allowed = false,
			.exit_status = 3, .err = lost_on_a_full_queue, .least = bound_least,
			.most = bound_most, .left = {six}},
		full_queue_case{.name = "NoTimerAndASignal", .wake_up = SIGTERM,
			.timers_allowed = false, .ended_by = SIGTERM, .err = lost_on_a_full_queue,
			.least = bound_least, .most = bound_most, .left = {six}},
		// A wake-up just before the time is up, and the send made again
		// only after it: the tick that ends the wait comes while no send
		// waits, and the send must not then wait on without a bound.
		full_queue_case{.name = "StrayWakeUpJustBeforeTheEnd", .wake_up = SIGURG,
			.wake_up_after = 4800ms, .slow_send = 400, .exit_status = 3,
			.err = lost_on_a_full_queue, .least = bound_least, .most = bound_most,
			.left = {six}},
		full_queue_case{.name = "SignalJustBeforeTheEnd", .wake_up = SIGUSR1,
			.wake_up_after = 4800ms, .slow_send = 400, .ended_by = SIGUSR1,
			.err = lost_on_a_full_queue, .least = bound_least, .most = bound_most,
			.left = {six}},
		full_queue_case{.name = "SignalJustBeforeTheEndWithNoTimer", .wake_up = SIGUSR1,
			.wake_up_after = 4800ms, .slow_send = 400, .timers_allowed = false,
			.ended_by = SIGUSR1, .err = lost_on_a_full_queue, .least = bound_least,
			.most = bound_most, .left = {six}},
		// Started with SIGALRM ignored, a SIGALRM that a process sends only
		// wakes the send, as no other signal can: the same wake-up, and the
		// tick at the end spent while no send waits.
		full_queue_case{.name = "IgnoredAlarmJustBeforeTheEnd", .wake_up = SIGALRM,
			.wake_up_after = 4800ms, .slow_send = 400, .exit_status = 3,
			.err = lost_on_a_full_queue, .least = bound_least, .most = bound_most,
			.left = {six}, .in_child = [] { signal(SIGALRM, SIG_IGN); }}),
	harness::row_name);
// clang-format on
