// qfetch where its result line cannot reach its reader, or its answer cannot
// be read: nothing it took is lost unsaid.

#include <algorithm>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "queue_peer.h"
#include "qfetch_fixtures.h"
#include "seccomp_filter.h"

using harness::run;
using namespace std::chrono_literals;

namespace {

using namespace fixtures;

std::vector<std::string> injected(const std::vector<std::string> &injections)
{
	return harness::injected(injections, QFETCH);
}

using harness::on_a_live_terminal;
using harness::traced_env;

// Where standard output cannot take the result line.
struct lost_output_case {
	const char *name;
	void (*aim_output)(); // in the child: make standard output fail
	const char *reason;
};

} // namespace

class QfetchLostOutput : public ::testing::TestWithParam<lost_output_case> {};

TEST_P(QfetchLostOutput, PutsTheMessageItTookBackAtTheTail)
{
	ENTER_PRIVATE_IPC();
	int queue = waiting_five_and_three();
	harness::outcome outcome =
		run({.argv = {QFETCH}, .input = "5\n", .in_child = GetParam().aim_output});
	EXPECT_EQ(outcome.err, five_back(GetParam().reason));
	EXPECT_TRUE(outcome.exited_with(2)) << outcome.status;
	EXPECT_EQ(peer::take_all(queue), (std::vector<peer::message>{three, five}));
}

TEST_P(QfetchLostOutput, FailsAlsoWhenItTookNothing)
{
	ENTER_PRIVATE_IPC();
	int queue = waiting_five_and_three();
	harness::outcome outcome =
		run({.argv = {QFETCH}, .input = "7\n", .in_child = GetParam().aim_output});
	EXPECT_EQ(outcome.err, std::string("qfetch: standard output: ") + GetParam().reason + "\n");
	EXPECT_TRUE(outcome.exited_with(1)) << outcome.status;
	EXPECT_EQ(peer::take_all(queue), (std::vector<peer::message>{five, three}));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Outputs, QfetchLostOutput,
	::testing::Values(
		lost_output_case{.name = "FullDevice",
			.aim_output = [] { harness::put_on(1, open("/dev/full", O_WRONLY)); },
			.reason = "No space left on device"},
		lost_output_case{.name = "Closed", .aim_output = [] { close(1); },
			.reason = "Bad file descriptor"},
		lost_output_case{.name = "ReaderGone", .aim_output = [] {
				int ends[2];
				if (pipe(ends) != 0)
					_exit(125);
				close(ends[0]);
				harness::put_on(1, ends[1]);
			}, .reason = "Broken pipe"},
		lost_output_case{.name = "FileSizeLimit", .aim_output = [] {
				// A file that has grown to its size limit. The limit is
				// not zero, so that a coverage build still writes its
				// counts at the end.
				constexpr rlim_t most = 1 << 20;
				rlimit limit = {most, most};
				int file = open("/tmp", O_TMPFILE | O_WRONLY, 0600);
				if (file < 0 || ftruncate(file, most) != 0 || lseek(file, 0, SEEK_END) < 0)
					_exit(125);
				harness::put_on(1, file);
				if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
					_exit(125);
			}, .reason = "File too large"}),
	harness::row_name);
// clang-format on

TEST(Qfetch, PutsBackAnEmptyMessageItCouldNotShow)
{
	ENTER_PRIVATE_IPC();
	int queue = receiver_queue();
	peer::send(queue, 4, "");
	peer::send(queue, three.type, three.text);
	harness::outcome outcome = run({.argv = {QFETCH}, .input = "4\n", .in_child = [] {
						harness::put_on(1, open("/dev/full", O_WRONLY));
					}});
	EXPECT_EQ(outcome.err,
		  "qfetch: standard output: No space left on device; the message is back on the "
		  "queue\n");
	EXPECT_TRUE(outcome.exited_with(2)) << outcome.status;
	EXPECT_EQ(peer::take_all(queue), (std::vector<peer::message>{three, {4, ""}}));
}

// A terminal that refuses the prompt: the question was not asked, so no
// answer is read and nothing is taken; every message keeps its place.
struct refused_prompt_case {
	const char *name;
	void (*aim_output)();
	std::vector<std::string> injections;
	const char *reason;
};

class QfetchRefusedPrompt : public ::testing::TestWithParam<refused_prompt_case> {};

TEST_P(QfetchRefusedPrompt, TakesNothing)
{
	ENTER_PRIVATE_IPC();
	const refused_prompt_case &c = GetParam();
	int queue = waiting_five_and_three();
	harness::launch how = {.argv = {QFETCH}, .input = "5\n", .in_child = c.aim_output};
	if (!c.injections.empty()) {
		how.argv = injected(c.injections);
		how.env = traced_env;
	}
	harness::outcome outcome = run(how);
	EXPECT_EQ(outcome.err, std::string("qfetch: standard output: ") + c.reason + "\n");
	EXPECT_TRUE(outcome.exited_with(1)) << outcome.status;
	EXPECT_EQ(peer::take_all(queue), (std::vector<peer::message>{five, three}));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Terminals, QfetchRefusedPrompt,
	::testing::Values(
		refused_prompt_case{.name = "HungUp", .aim_output = harness::on_a_hung_up_terminal,
			.reason = "Input/output error"},
		refused_prompt_case{.name = "InputOutputError", .aim_output = on_a_live_terminal,
			.injections = {"write:error=EIO:when=1"}, .reason = "Input/output error"},
		refused_prompt_case{.name = "LineRefusedForAnotherReason", .aim_output = [] {
				on_a_live_terminal();
				seccomp::fail_writes({{prompt.size(), EIO}}, ENOSPC);
			}, .reason = "Input/output error"}),
	harness::row_name);
// clang-format on

// A terminal that a parent left non-blocking, and that has no room for a
// moment: the write that would block waits until there is, and the run
// goes on as on any terminal.
struct would_block_case {
	const char *name;
	const char *injection;
};

class QfetchWouldBlock : public ::testing::TestWithParam<would_block_case> {};

TEST_P(QfetchWouldBlock, WaitsForRoomAndShowsTheMessage)
{
	ENTER_PRIVATE_IPC();
	int queue = waiting_five_and_three();
	harness::outcome outcome = run({.argv = injected({GetParam().injection}),
					.input = "5\n",
					.in_child = on_a_live_terminal,
					.env = traced_env});
	EXPECT_EQ(outcome.err, "");
	EXPECT_TRUE(outcome.exited_with(0)) << outcome.status;
	EXPECT_EQ(peer::take_all(queue), (std::vector<peer::message>{three}));
}

INSTANTIATE_TEST_SUITE_P(Terminals, QfetchWouldBlock,
			 ::testing::Values(would_block_case{"Prompt", "write:error=EAGAIN:when=1"},
					   would_block_case{"ResultLine",
							    "write:error=EAGAIN:when=2"}),
			 harness::row_name);

// A write that takes only the start of what it is given, as one that a
// signal cuts short on a terminal or a socket does: the rest follows, from
// where it stopped. The write made to take three bytes wrote none, so the
// reader misses those three alone.
TEST(Qfetch, WritesOnFromWhereAWriteStopped)
{
	ENTER_PRIVATE_IPC();
	int queue = waiting_five_and_three();
	harness::outcome outcome = run(
		{.argv = injected({"write:retval=3:when=1"}), .input = "5\n", .env = traced_env});
	EXPECT_EQ(outcome.out, (prompt + "message rcvd is five\n").substr(3));
	EXPECT_EQ(outcome.err, "");
	EXPECT_TRUE(outcome.exited_with(0)) << outcome.status;
	EXPECT_EQ(peer::take_all(queue), (std::vector<peer::message>{three}));
}

// A kernel that refuses an action or the mask that the run needs to keep
// what it takes: qfetch says so, in one line, and takes nothing.
struct refused_signals_case {
	const char *name;
	void (*in_child)() = nullptr; // what the parent leaves, before the filter
	seccomp::failure refused;
	std::string out; // what standard output gets
	std::string err;
};

class QfetchSignalsRefused : public ::testing::TestWithParam<refused_signals_case> {};

TEST_P(QfetchSignalsRefused, TakesNothingAndSaysWhy)
{
	ENTER_PRIVATE_IPC();
	const refused_signals_case &c = GetParam();
	int queue = waiting_five_and_three();
	auto refuse = [&c] {
		if (c.in_child != nullptr)
			c.in_child();
		seccomp::install({c.refused});
	};
	// A sanitized build's leak check at the exit stops the world with the
	// calls that the filter refuses: it is left out.
	harness::outcome outcome = run({.argv = {QFETCH},
					.input = "5\n",
					.in_child = refuse,
					.env = {harness::asan_options("detect_leaks=0")}});
	EXPECT_EQ(outcome.out, c.out);
	EXPECT_EQ(outcome.err, c.err);
	EXPECT_TRUE(outcome.exited_with(1)) << outcome.status;
	EXPECT_EQ(peer::take_all(queue), (std::vector<peer::message>{five, three}));
}

// Each call that sets an action, not one that only reads it: its second
// argument is not null.
seccomp::failure setting_the_action_of(int signal)
{
	return {SCMP_SYS(rt_sigaction),
		EPERM,
		{seccomp::argument(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(signal)),
		 seccomp::argument(1, SCMP_CMP_NE, 0)}};
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Signals, QfetchSignalsRefused,
	::testing::Values(
		refused_signals_case{.name = "AnEndingSignal", .refused = setting_the_action_of(SIGUSR1),
			.out = prompt, .err = "qfetch: cannot set the action of signal 10: Operation not permitted\n"},
		refused_signals_case{.name = "TheTickSignal", .refused = setting_the_action_of(SIGRTMIN),
			.out = prompt,
			.err = "qfetch: cannot set the action of signal " + std::to_string(SIGRTMIN) +
				": Operation not permitted\n"},
		refused_signals_case{.name = "TheLastSignal", .refused = setting_the_action_of(64),
			.out = prompt, .err = "qfetch: cannot set the action of signal 64: Operation not permitted\n"},
		// A signal that the parent left ignored, whose action cannot be put
		// back as it was: the one call that reads no action before it.
		refused_signals_case{.name = "PuttingBackAnIgnoredSignal",
			.in_child = [] { signal(SIGHUP, SIG_IGN); },
			.refused = {SCMP_SYS(rt_sigaction), EPERM,
				{seccomp::argument(0, SCMP_CMP_EQ, SIGHUP), seccomp::argument(1, SCMP_CMP_NE, 0),
				 seccomp::argument(2, SCMP_CMP_EQ, 0)}},
			.out = prompt, .err = "qfetch: cannot set the action of signal 1: Operation not permitted\n"},
		// Each way of setting the mask, refused.
		refused_signals_case{.name = "TheMask", .refused = {SCMP_SYS(rt_sigprocmask), EPERM,
				{seccomp::argument(0, SCMP_CMP_EQ, SIG_UNBLOCK)}},
			.out = prompt, .err = "qfetch: cannot hold signals back: Operation not permitted\n"},
		refused_signals_case{.name = "TheMaskBlocked", .refused = {SCMP_SYS(rt_sigprocmask), EPERM,
				{seccomp::argument(0, SCMP_CMP_EQ, SIG_BLOCK)}},
			.out = prompt, .err = "qfetch: cannot hold signals back: Operation not permitted\n"},
		refused_signals_case{.name = "TheMaskSet", .refused = {SCMP_SYS(rt_sigprocmask), EPERM,
				{seccomp::argument(0, SCMP_CMP_EQ, SIG_SETMASK)}},
			.out = prompt, .err = "qfetch: cannot hold signals back: Operation not permitted\n"},
		refused_signals_case{.name = "IgnoringABrokenPipe", .refused = setting_the_action_of(SIGPIPE),
			.out = "", .err = "qfetch: cannot ignore signal 13: Operation not permitted\n"}),
	harness::row_name);
// clang-format on

// A terminal that takes the prompt and refuses the result line: each reason
// printed is the one its own call failed with, unknown numbers included.
struct refused_result_case {
	const char *name;
	std::vector<std::string> injections;
	int status;
	std::string err;
	std::vector<peer::message> left;
};

class QfetchRefusedResult : public ::testing::TestWithParam<refused_result_case> {};

TEST_P(QfetchRefusedResult, NamesTheReasonOfEachFailedCall)
{
	ENTER_PRIVATE_IPC();
	const refused_result_case &c = GetParam();
	int queue = waiting_five_and_three();
	harness::outcome outcome = run({.argv = injected(c.injections),
					.input = "5\n",
					.in_child = on_a_live_terminal,
					.env = traced_env});
	EXPECT_EQ(outcome.err, c.err);
	EXPECT_TRUE(outcome.exited_with(c.status)) << outcome.status;
	EXPECT_EQ(peer::take_all(queue), c.left);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Terminals, QfetchRefusedResult,
	::testing::Values(
		refused_result_case{.name = "InputOutputError",
			.injections = {"write:error=EIO:when=2"}, .status = 2,
			.err = five_back("Input/output error"), .left = {three, five}},
		refused_result_case{.name = "NoSpace",
			.injections = {"write:error=ENOSPC:when=2"}, .status = 2,
			.err = five_back("No space left on device"), .left = {three, five}},
		refused_result_case{.name = "UnknownNumbers",
			.injections = {"write:error=200:when=2", "msgsnd:error=201"}, .status = 3,
			.err = five_lost("Unknown error 200", "Unknown error 201"),
			.left = {three}}),
	harness::row_name);
// clang-format on

// The lost line is the message's one copy: every byte of it can be read
// back, whatever the bytes are. The zero bytes at its end are counted, not
// written.
struct lost_line_case {
	const char *name;
	std::string bytes;
};

class QfetchLostLine : public ::testing::TestWithParam<lost_line_case> {};

TEST_P(QfetchLostLine, GivesBackEveryByteOfTheMessage)
{
	ENTER_PRIVATE_IPC();
	const std::string &bytes = GetParam().bytes;
	int queue = receiver_queue();
	peer::send(queue, 9, bytes);
	harness::outcome outcome =
		run({.argv = injected({"write:error=EIO:when=2", "msgsnd:error=EIDRM"}),
		     .input = "9\n",
		     .in_child = on_a_live_terminal,
		     .env = traced_env});
	EXPECT_TRUE(outcome.exited_with(3)) << outcome.status;
	EXPECT_TRUE(peer::take_all(queue).empty());

	const std::string head =
		"qfetch: standard output: Input/output error; the message is lost: "
		"Identifier removed; type 9, ";
	ASSERT_EQ(outcome.err.rfind(head, 0), 0u) << outcome.err;
	std::size_t quote = outcome.err.find(" bytes: \"", head.size());
	ASSERT_NE(quote, std::string::npos) << outcome.err;
	std::size_t count = std::stoul(outcome.err.substr(head.size(), quote - head.size()));
	std::size_t from = quote + 9;
	ASSERT_EQ(outcome.err.substr(outcome.err.size() - 2), "\"\n") << outcome.err;
	std::string written = outcome.err.substr(from, outcome.err.size() - 2 - from);
	EXPECT_EQ(written.find_first_not_of(
			  " !#$%&'()*+,-./0123456789:;<=>?@"
			  "ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~"),
		  std::string::npos)
		<< written;
	std::string read_back = decoded(written);
	ASSERT_LE(read_back.size(), count);
	EXPECT_EQ(read_back + std::string(count - read_back.size(), '\0'), bytes) << written;
}

std::string every_kind_of_byte()
{
	std::string bytes = std::string("a\\b\"c%sd\n\te\0f\x7f\x80\xff ~", 18);
	for (int i = 1; bytes.size() < 152; ++i)
		bytes += static_cast<char>(i * 7);
	return bytes;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Texts, QfetchLostLine,
	::testing::Values(
		lost_line_case{.name = "EveryKindOfByte", .bytes = every_kind_of_byte()},
		lost_line_case{.name = "ZerosWithinAndAtTheEnd",
			.bytes = std::string("x\0\0y", 4) + std::string(148, '\0')},
		lost_line_case{.name = "OnlyZeros", .bytes = std::string(152, '\0')},
		lost_line_case{.name = "EveryByteEscaped", .bytes = std::string(152, '\x01')},
		lost_line_case{.name = "Empty", .bytes = ""}),
	harness::row_name);
// clang-format on

// How the lost line writes a message's bytes: each byte from the blank to
// the tilde as itself, but for the backslash and the double quote; those two
// and every other byte as a backslash and three octal digits; the zero bytes
// at the end counted but not written. qfetch is answered 0, so the type that
// the line gives, 9, can only be the message's own.
struct lost_form_case {
	const char *name;
	std::string bytes;
	std::string written;
};

class QfetchLostForm : public ::testing::TestWithParam<lost_form_case> {};

TEST_P(QfetchLostForm, WritesEachByteInOneWay)
{
	ENTER_PRIVATE_IPC();
	const lost_form_case &c = GetParam();
	int queue = receiver_queue();
	peer::send(queue, 9, c.bytes);
	stalled_fetch fetch("0\n");
	ASSERT_TRUE(fetch.waits());
	ASSERT_EQ(msgctl(queue, IPC_RMID, nullptr), 0);
	fetch.output.close_end(0);
	harness::outcome outcome = fetch.receiver.finish();
	EXPECT_EQ(outcome.err,
		  "qfetch: standard output: Broken pipe; the message is lost: Invalid argument; "
		  "type 9, " +
			  std::to_string(c.bytes.size()) + " bytes: \"" + c.written + "\"\n");
	EXPECT_TRUE(outcome.exited_with(3)) << outcome.status;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Bytes, QfetchLostForm,
	::testing::Values(
		lost_form_case{.name = "BlankAndTilde",
			.bytes = " a~", .written = " a~"},
		lost_form_case{.name = "ControlsAndTheTopHalf",
			.bytes = "\x01\x1f\x7f\x80\xff", .written = "\\001\\037\\177\\200\\377"},
		lost_form_case{.name = "BackslashAndQuote",
			.bytes = "\\\"", .written = "\\134\\042"},
		lost_form_case{.name = "ZerosWithin",
			.bytes = std::string("a\0b", 3), .written = "a\\000b"},
		lost_form_case{.name = "ZerosAtTheEnd",
			.bytes = std::string("ab\0\0", 4), .written = "ab"},
		lost_form_case{.name = "OnlyZeros",
			.bytes = std::string(3, '\0'), .written = ""},
		lost_form_case{.name = "Empty",
			.bytes = "", .written = ""}),
	harness::row_name);
// clang-format on

// The reader stalls while the queue is removed, then goes: the message can
// no longer be put back, and qfetch gives its type and text.
TEST(Qfetch, SaysWhenTheMessageItCouldNotShowIsLost)
{
	ENTER_PRIVATE_IPC();
	int queue = waiting_five_and_three();
	stalled_fetch fetch("5\n");
	ASSERT_TRUE(fetch.waits());
	EXPECT_EQ(peer::status(queue).msg_qnum, 1u);
	ASSERT_EQ(msgctl(queue, IPC_RMID, nullptr), 0);
	fetch.output.close_end(0);

	harness::outcome outcome = fetch.receiver.finish();
	EXPECT_EQ(outcome.err,
		  "qfetch: standard output: Broken pipe; the message is lost: Invalid argument; " +
			  five_as_written + "\n");
	EXPECT_TRUE(outcome.exited_with(3)) << outcome.status;
	EXPECT_TRUE(peer::queues().empty());
}

// Standard input is a FIFO that holds "2"; strace fails its second read.
// The answer might have gone on as "21": it is not known, so neither
// message is taken.
TEST(Qfetch, AnInputErrorWhileTheAnswerIsReadTakesNothing)
{
	ENTER_PRIVATE_IPC();
	int queue = receiver_queue();
	peer::send(queue, 2, "two");
	peer::send(queue, 21, "twenty-one");

	char folder[] = "/tmp/unixdemos-fifo-XXXXXX";
	ASSERT_NE(mkdtemp(folder), nullptr);
	std::string fifo = std::string(folder) + "/answer";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(writer, 0);
	ASSERT_EQ(write(writer, "2", 1), 1);

	harness::outcome outcome =
		run({.argv = {"strace",
			      "-o",
			      "/dev/null",
			      "-P",
			      fifo,
			      "-e",
			      "trace=read",
			      "-e",
			      "inject=read:error=EIO:when=2",
			      QFETCH},
		     .in_child = [fifo] { harness::put_on(0, open(fifo.c_str(), O_RDONLY)); },
		     .env = traced_env});
	close(writer);
	unlink(fifo.c_str());
	rmdir(folder);

	EXPECT_EQ(outcome.out, result_line(""));
	EXPECT_EQ(outcome.err, "");
	EXPECT_TRUE(outcome.exited_with(1)) << outcome.status;
	EXPECT_EQ(peer::take_all(queue),
		  (std::vector<peer::message>{{2, "two"}, {21, "twenty-one"}}));
}
