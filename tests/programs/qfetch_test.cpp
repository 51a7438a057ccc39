// qfetch: which message an answer takes, what it prints, what it leaves.

#include <climits>
#include <csignal>

#include <sys/resource.h>

#include "harness.h"
#include "qfetch_fixtures.h"
#include "queue_peer.h"

using fixtures::prompt;
using fixtures::receiver_queue;
using fixtures::result_line;
using harness::run;
using namespace std::chrono_literals;

namespace {

std::vector<peer::message> left_on(int queue)
{
	return peer::take_all(queue);
}

// Runs qfetch once; checks what every run must hold, whatever it took.
harness::outcome fetch(const std::string &answer)
{
	harness::outcome outcome = run({.argv = {QFETCH}, .input = answer});
	EXPECT_EQ(outcome.err, "") << "answer " << answer;
	return outcome;
}

} // namespace

TEST(Qfetch, OnANewQueueTakesNothingAndDoesNotWait)
{
	ENTER_PRIVATE_IPC();
	harness::pipe_run receiver({.argv = {QFETCH}, .input = "0\n"});
	// Where it waits, rather than how long it takes, which a loaded machine
	// stretches: a receive that waits for a message is seen asleep.
	std::string waited =
		harness::asleep_before_its_end(receiver.pid(), {harness::call::receive});
	if (!waited.empty())
		kill(receiver.pid(), SIGKILL);
	EXPECT_EQ(waited, "") << "it waited in a " << waited;
	harness::outcome outcome = receiver.finish();
	EXPECT_EQ(outcome.err, "");
	EXPECT_EQ(outcome.out, result_line(""));
	EXPECT_TRUE(outcome.exited_with(1));

	std::vector<peer::queue_row> rows = peer::queues();
	ASSERT_EQ(rows.size(), 1u);
	EXPECT_EQ(rows[0].key, peer::receiver_key());
	EXPECT_EQ(rows[0].messages, 0u);
}

TEST(Qfetch, NothingThatQpostSendsReachesIt)
{
	ENTER_PRIVATE_IPC();
	run({.argv = {QPOST}});
	harness::outcome outcome = fetch("21\n");
	EXPECT_EQ(outcome.out, result_line(""));
	EXPECT_TRUE(outcome.exited_with(1));
	EXPECT_EQ(peer::status(peer::find_queue(peer::sender_key())).msg_qnum, 1u);
}

// Messages of types 5, 3, 7 and 3 wait, sent in that order.
struct selector_case {
	const char *name;
	std::vector<std::string> answers; // one run each
	std::vector<std::string> shown;   // each run's text; "" when it took none
	std::vector<long> left;           // the types that stay, oldest first
};

class QfetchSelector : public ::testing::TestWithParam<selector_case> {};

TEST_P(QfetchSelector, TakesTheMessageThatTheAnswerSelects)
{
	ENTER_PRIVATE_IPC();
	const selector_case &c = GetParam();
	int queue = receiver_queue();
	peer::send(queue, 5, "five");
	peer::send(queue, 3, "first three");
	peer::send(queue, 7, "seven");
	peer::send(queue, 3, "second three");

	for (std::size_t i = 0; i < c.answers.size(); ++i) {
		harness::outcome outcome = fetch(c.answers[i] + "\n");
		EXPECT_EQ(outcome.out, result_line(c.shown[i])) << "answer " << c.answers[i];
		EXPECT_TRUE(outcome.exited_with(c.shown[i].empty() ? 1 : 0));
	}
	std::vector<long> left;
	for (const peer::message &message : left_on(queue))
		left.push_back(message.type);
	EXPECT_EQ(left, c.left);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Types5373, QfetchSelector,
	::testing::Values(
		selector_case{.name = "ZeroTakesTheOldest",
			.answers = {"0"}, .shown = {"five"}, .left = {3, 7, 3}},
		selector_case{.name = "ThreeTakesTheFirstThree",
			.answers = {"3"}, .shown = {"first three"}, .left = {5, 7, 3}},
		selector_case{.name = "ThreeTwiceTakesBoth",
			.answers = {"3", "3"}, .shown = {"first three", "second three"},
			.left = {5, 7}},
		selector_case{.name = "SevenTakesSeven",
			.answers = {"7"}, .shown = {"seven"}, .left = {5, 3, 3}},
		selector_case{.name = "MinusFourTakesTheLowestType",
			.answers = {"-4"}, .shown = {"first three"}, .left = {5, 7, 3}},
		selector_case{.name = "MinusSevenTakesTheLowestNotTheOldest",
			.answers = {"-7"}, .shown = {"first three"}, .left = {5, 7, 3}},
		selector_case{.name = "FourTakesNothing",
			.answers = {"4"}, .shown = {""}, .left = {5, 3, 7, 3}},
		selector_case{.name = "MinusTwoTakesNothing",
			.answers = {"-2"}, .shown = {""}, .left = {5, 3, 7, 3}},
		selector_case{.name = "NegativeRunsTakeLowestFirst",
			.answers = {"-7", "-7", "-7", "-7", "-7"},
			.shown = {"first three", "second three", "five", "seven", ""}, .left = {}}),
	harness::row_name);
// clang-format on

// How the answer is read. The queue holds, oldest first, messages of types
// 7, 1, 10, 12 and the greatest type there is, each text naming its type.
struct answer_case {
	const char *name;
	const char *input;
	const char *shown; // "" when nothing may be taken
};

class QfetchAnswer : public ::testing::TestWithParam<answer_case> {};

TEST_P(QfetchAnswer, IsReadAsOneDecimalNumber)
{
	ENTER_PRIVATE_IPC();
	const answer_case &c = GetParam();
	int queue = receiver_queue();
	const std::vector<peer::message> waiting = {
		{7, "seven"}, {1, "one"}, {10, "ten"}, {12, "twelve"}, {LONG_MAX, "greatest"}};
	for (const peer::message &message : waiting)
		peer::send(queue, message.type, message.text);

	harness::outcome outcome = fetch(c.input);
	EXPECT_EQ(outcome.out, result_line(c.shown));
	std::string shown = c.shown;
	EXPECT_TRUE(outcome.exited_with(shown.empty() ? 1 : 0));

	std::vector<peer::message> expected;
	for (const peer::message &message : waiting)
		if (message.text != shown)
			expected.push_back(message);
	EXPECT_EQ(left_on(queue), expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Answers, QfetchAnswer,
	::testing::Values(
		answer_case{.name = "Plain", .input = "10\n", .shown = "ten"},
		answer_case{.name = "WithoutLineEnd", .input = "12", .shown = "twelve"},
		answer_case{.name = "BlankLinesTabsAndBlanksFirst",
			.input = "\n\n \t  10\n", .shown = "ten"},
		answer_case{.name = "PlusSign", .input = "+12\n", .shown = "twelve"},
		answer_case{.name = "LeadingZerosStayDecimal", .input = "010\n", .shown = "ten"},
		answer_case{.name = "StopsAtTheFirstOtherCharacter",
			.input = "12abc\n", .shown = "twelve"},
		answer_case{.name = "HexadecimalIsZeroThenLetters",
			.input = "0x10\n", .shown = "seven"},
		answer_case{.name = "OnlyTheFirstNumberCounts",
			.input = "1 10 12\n", .shown = "one"},
		answer_case{.name = "GreatestType",
			.input = "9223372036854775807\n", .shown = "greatest"},
		answer_case{.name = "LeastSelectorTakesTheLowestType",
			.input = "-9223372036854775808\n", .shown = "one"},
		answer_case{.name = "EndOfInput", .input = "", .shown = ""},
		answer_case{.name = "OnlyWhiteSpace", .input = " \n\t\n", .shown = ""},
		answer_case{.name = "Letters", .input = "ten\n", .shown = ""},
		answer_case{.name = "LoneMinus", .input = "-\n", .shown = ""},
		answer_case{.name = "LonePlus", .input = "+ 10\n", .shown = ""},
		answer_case{.name = "AboveTheRange", .input = "9223372036854775808\n", .shown = ""},
		answer_case{.name = "BelowTheRange",
			.input = "-9223372036854775809\n", .shown = ""},
		answer_case{.name = "FarAboveTheRange",
			.input = "123456789012345678901234567890\n", .shown = ""}),
	harness::row_name);
// clang-format on

// Texts of every length that matters, and texts with odd bytes in them.
struct text_case {
	const char *name;
	std::string sent;
	std::string shown;
	bool taken = true; // false: it stays on the queue, in its place
};

// Each text on a clean stack, and on the stacks that the loader leaves dirty:
// the record is cleared and the text bounded by what the receive placed, so
// no byte of the stack is ever shown behind a short text.
class QfetchText : public ::testing::TestWithParam<std::tuple<text_case, harness::stack_case>> {};

TEST_P(QfetchText, IsPrintedAsItStandsUpToTheFirstZeroByte)
{
	ENTER_PRIVATE_IPC();
	const auto &[c, stack] = GetParam();
	int queue = receiver_queue();
	peer::send(queue, 2, c.sent);
	peer::send(queue, 2, "behind");

	harness::outcome outcome = run({.argv = {QFETCH}, .input = "2\n", .env = stack.env});
	EXPECT_EQ(outcome.err, "");
	EXPECT_EQ(outcome.out, result_line(c.shown));
	EXPECT_TRUE(outcome.exited_with(c.taken ? 0 : 1));

	std::vector<peer::message> left;
	if (!c.taken)
		left.push_back({2, c.sent});
	left.push_back({2, "behind"});
	EXPECT_EQ(left_on(queue), left);
}

std::vector<harness::stack_case> every_stack()
{
	std::vector<harness::stack_case> stacks = {{.name = "CleanStack"}};
	stacks.insert(stacks.end(), harness::dirty_stacks.begin(), harness::dirty_stacks.end());
	return stacks;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Texts, QfetchText,
	::testing::Combine(::testing::Values(
		text_case{.name = "ThreeLettersAndZero",
			.sent = std::string("abc\0", 4), .shown = "abc"},
		text_case{.name = "ZeroLength", .sent = "", .shown = ""},
		text_case{.name = "OneByte", .sent = "x", .shown = "x"},
		text_case{.name = "BytesBehindTheZeroAreNotShown",
			.sent = std::string("abc\0stale text", 14), .shown = "abc"},
		text_case{.name = "FullFieldWithoutZero",
			.sent = std::string(152, 'x'), .shown = std::string(152, 'x')},
		text_case{.name = "ShortWithoutZero", .sent = "abc", .shown = "abc"},
		text_case{.name = "FormatCharacters",
			.sent = "100% %s %d %n %%\\n", .shown = "100% %s %d %n %%\\n"},
		text_case{.name = "OneByteTooLongStaysInPlace",
			.sent = std::string(153, 'y'), .shown = "", .taken = false}),
		::testing::ValuesIn(every_stack())),
	harness::row_name);
// clang-format on

TEST(Qfetch, ATooLongMessageBlocksOnlyTheAnswersThatSelectIt)
{
	ENTER_PRIVATE_IPC();
	int queue = receiver_queue();
	peer::send(queue, 1, std::string(200, 'z'));
	peer::send(queue, 2, "after");
	for (const char *answer : {"1\n", "0\n", "-1\n", "1\n"}) {
		harness::outcome outcome = fetch(answer);
		EXPECT_EQ(outcome.out, result_line("")) << answer;
		EXPECT_TRUE(outcome.exited_with(1));
	}
	EXPECT_EQ(fetch("2\n").out, result_line("after"));
	EXPECT_EQ(left_on(queue), (std::vector<peer::message>{{1, std::string(200, 'z')}}));
}

TEST(Qfetch, OnAPipeThePromptComesOutOnlyAtTheEnd)
{
	ENTER_PRIVATE_IPC();
	int queue = receiver_queue();
	peer::send(queue, 5, "five");
	harness::pipe_run receiver({.argv = {QFETCH}}, true);
	ASSERT_TRUE(harness::waits_in(receiver.pid(), harness::call::read));
	EXPECT_FALSE(receiver.output_waiting());
	receiver.type("5\n");
	receiver.close_input();
	harness::outcome outcome = receiver.finish();
	EXPECT_EQ(outcome.out, result_line("five"));
	EXPECT_EQ(outcome.err, "");
	EXPECT_TRUE(outcome.exited_with(0));
}

// Whatever is on the queue, any user may have put there: a terminal is
// shown each byte it would act on, and each backslash, as a backslash and
// three octal digits, never sent it; printing ASCII and printing UTF-8 come
// as they are, in a UTF-8 locale. A pipe gets the message's own bytes.
struct terminal_case {
	const char *name;
	std::string sent;
	std::string shown; // on a terminal
};

class QfetchOnATerminal : public ::testing::TestWithParam<terminal_case> {};

TEST_P(QfetchOnATerminal, ShowsWhatATerminalWouldActOnAndSendsItNot)
{
	ENTER_PRIVATE_IPC();
	const terminal_case &c = GetParam();
	int queue = receiver_queue();
	peer::send(queue, 2, c.sent);
	peer::send(queue, 2, c.sent);
	harness::terminal_run receiver({.argv = {QFETCH}, .env = {"LC_ALL=C.UTF-8"}});
	EXPECT_EQ(receiver.read_for(5s, prompt), prompt);
	receiver.type("2\n");
	harness::outcome outcome = receiver.finish();
	EXPECT_EQ(outcome.out, result_line(c.shown));
	EXPECT_EQ(outcome.err, "");
	EXPECT_TRUE(outcome.exited_with(0));

	std::string up_to_zero = c.sent.substr(0, c.sent.find('\0'));
	outcome = run({.argv = {QFETCH}, .input = "2\n"});
	EXPECT_EQ(outcome.out, result_line(up_to_zero));
	EXPECT_TRUE(outcome.exited_with(0));
	EXPECT_EQ(left_on(queue), (std::vector<peer::message>{}));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Texts, QfetchOnATerminal,
	::testing::Values(
		terminal_case{"PrintingAscii", "Hello, world! ~{}[]()", "Hello, world! ~{}[]()"},
		terminal_case{"TitleClearAndOverwrite", "hi \x1b]0;owned\x07 \x1b[2J\r\b end",
			"hi \\033]0;owned\\007 \\033[2J\\015\\010 end"},
		terminal_case{"TabAndLineEnd", "a\tb\nc", "a\\011b\\012c"},
		terminal_case{"FirstAndLastControl", std::string("\x01\x1f \x20", 4), "\\001\\037  "},
		terminal_case{"Delete", "x\x7fy", "x\\177y"},
		terminal_case{"Backslash", "\\033 is not ESC", "\\134033 is not ESC"},
		terminal_case{"ControlIntroducerAsAByte", "\x9b" "31m red", "\\23331m red"},
		terminal_case{"ControlIntroducerInUtf8", "\xc2\x9b" "32m green", "\\302\\23332m green"},
		terminal_case{"FirstAndLastC1InUtf8", "\xc2\x80\xc2\x9f", "\\302\\200\\302\\237"},
		terminal_case{"PrintingUtf8", "h\xc3\xa9llo w\xc3\xb6rld \xe2\x82\xac \xf0\x9f\x98\x80",
			"h\xc3\xa9llo w\xc3\xb6rld \xe2\x82\xac \xf0\x9f\x98\x80"},
		// The paragraph separator (U+2029) and an unassigned code point
		// (U+2065) print not.
		terminal_case{"JustPastTheControls",
			"\xc2\xa0|\xe2\x80\xa9|\xe2\x80\xaf|\xe2\x81\xa5|\xe2\x81\xaa",
			"\xc2\xa0|\\342\\200\\251|\xe2\x80\xaf|\\342\\201\\245|\xe2\x81\xaa"},
		terminal_case{"DirectionControls",
			"\xe2\x80\xaa" "a\xe2\x80\xae" "b\xe2\x81\xa6" "c\xe2\x81\xa9",
			"\\342\\200\\252a\\342\\200\\256b\\342\\201\\246c\\342\\201\\251"},
		// The last of three lengths, U+FFFF and U+10FFFF, are no
		// characters, and U+D7FF is unassigned: none prints.
		terminal_case{"LongestAndShortestOfEachLength",
			"\xc2\xa0\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\xed\x9f\xbf",
			"\xc2\xa0\xdf\xbf\xe0\xa0\x80\\357\\277\\277\xf0\x90\x80\x80\\364\\217\\277\\277\\355\\237\\277"},
		terminal_case{"OverlongForms", "\xc0\xaf\xc1\xbf\xe0\x9f\xbf\xf0\x8f\xbf\xbf",
			"\\300\\257\\301\\277\\340\\237\\277\\360\\217\\277\\277"},
		terminal_case{"SurrogateAndPastTheLast", "\xed\xa0\x80\xf4\x90\x80\x80\xf5\x80\x80\x80",
			"\\355\\240\\200\\364\\220\\200\\200\\365\\200\\200\\200"},
		terminal_case{"LoneAndMissingContinuations", "\x80 \xbf \xff \xe2\x82 \xe2\x82",
			"\\200 \\277 \\377 \\342\\202 \\342\\202"},
		terminal_case{"SequenceCutByTheEndOfTheText", "end \xf0\x9f\x98", "end \\360\\237\\230"},
		// Nothing past the field is read: the sanitized build sees it.
		terminal_case{"SequenceCutByTheEndOfTheField", std::string(149, 'x') + "\xf0\x9f\x98",
			std::string(149, 'x') + "\\360\\237\\230"},
		terminal_case{"UpToTheFirstZeroByte", std::string("a\x1b\0\x1b" "b", 5), "a\\033"},
		terminal_case{"FullFieldOfEscapes", std::string(152, '\x1b'), [] {
			std::string shown;
			for (int i = 0; i < 152; ++i)
				shown += "\\033";
			return shown;
		}()}),
	harness::row_name);
// clang-format on

TEST(Qfetch, OnATerminalThePromptComesOutBeforeTheAnswerIsRead)
{
	ENTER_PRIVATE_IPC();
	int queue = receiver_queue();
	peer::send(queue, 5, "five");
	harness::terminal_run receiver({.argv = {QFETCH}});
	EXPECT_EQ(receiver.read_for(5s, prompt), prompt);
	EXPECT_TRUE(harness::waits_in(receiver.pid(), harness::call::read));
	receiver.type("5\n");
	harness::outcome outcome = receiver.finish();
	EXPECT_EQ(outcome.out, result_line("five"));
	EXPECT_EQ(outcome.err, "");
	EXPECT_TRUE(outcome.exited_with(0));
}

// Of two signals that the parent left blocked and that wait together when
// qfetch starts, the one that ends the run, with nothing taken, is the one
// the kernel hands on first: a synchronous signal (one that a fault sends),
// then the lowest-numbered; a synchronous one that the parent ignored is
// none of qfetch's to keep, and the other ends the run.
struct waiting_pair_case {
	const char *name;
	int first, second; // raised in this order, both blocked
	int ends_it;
	int ignored = 0; // a signal the parent ignored, if any
};

class QfetchTwoWaitingSignals : public ::testing::TestWithParam<waiting_pair_case> {};

TEST_P(QfetchTwoWaitingSignals, TheOneTheKernelHandsOnFirstEndsTheRun)
{
	ENTER_PRIVATE_IPC();
	const waiting_pair_case c = GetParam();
	int queue = receiver_queue();
	peer::send(queue, 5, "five");
	// A sanitized build's run-time would otherwise take the faults' signals
	// for its own.
	const std::string faults_to_the_program =
		harness::asan_options("handle_segv=0:handle_sigbus=0:handle_sigfpe=0");
	auto both_waiting = [c] {
		harness::default_signals();
		if (c.ignored != 0)
			signal(c.ignored, SIG_IGN);
		rlimit no_core = {0, 0};
		setrlimit(RLIMIT_CORE, &no_core);
		sigset_t both;
		sigemptyset(&both);
		sigaddset(&both, c.first);
		sigaddset(&both, c.second);
		sigprocmask(SIG_BLOCK, &both, nullptr);
		raise(c.first);
		raise(c.second);
	};
	harness::outcome outcome = run({.argv = {QFETCH},
					.input = "5\n",
					.in_child = both_waiting,
					.env = {faults_to_the_program}});
	EXPECT_TRUE(outcome.killed_by(c.ends_it)) << outcome.status;
	EXPECT_EQ(outcome.err, "");
	EXPECT_EQ(left_on(queue), (std::vector<peer::message>{{5, "five"}}));
}

INSTANTIATE_TEST_SUITE_P(
	Signals, QfetchTwoWaitingSignals,
	::testing::Values(
		waiting_pair_case{"HangUpThenBadSystemCall", SIGHUP, SIGSYS, SIGSYS},
		waiting_pair_case{"InterruptThenSegmentation", SIGINT, SIGSEGV, SIGSEGV},
		waiting_pair_case{"BadSystemCallThenBus", SIGSYS, SIGBUS, SIGBUS},
		waiting_pair_case{"TermThenInterrupt", SIGTERM, SIGINT, SIGINT},
		waiting_pair_case{"LastThenTerm", SIGRTMAX, SIGTERM, SIGTERM},
		waiting_pair_case{
			"IgnoredSegmentationThenInterrupt", SIGSEGV, SIGINT, SIGINT, SIGSEGV}),
	harness::row_name);
