// qfetch: which message an answer takes, what it prints, what it leaves.

#include <climits>

#include "harness.h"
#include "queue_peer.h"

using harness::run;
using namespace std::chrono_literals;

namespace {

// Compared byte for byte, so the blank before the line end counts.
const std::string prompt = "which mtype do you want to read \n";

// The prompt is part of the expected text because it goes to the same standard output as the
// result. An empty text stands both for an empty message and for none taken, so callers check the
// exit status as well.
std::string result_line(const std::string &text)
{
	return prompt + "message rcvd is " + text + "\n";
}

std::vector<peer::message> left_on(int queue)
{
	return peer::take_all(queue);
}

// Runs qfetch once; checks what every run must hold, whatever it took.
harness::outcome fetch(const std::string &answer)
{
	// The answer goes in exactly as given, with no line end added, so a test can also try input
	// that stops without one.
	harness::outcome outcome = run({.argv = {QFETCH}, .input = answer});
	EXPECT_EQ(outcome.err, "") << "answer " << answer;
	return outcome;
}

// Makes the queue before qfetch runs, so that messages can already wait on it.
int receiver_queue()
{
	return peer::make_queue(peer::receiver_key(), 0666);
}

} // namespace

TEST(Qfetch, OnANewQueueTakesNothingAndDoesNotWait)
{
	// Must come first: the check below for exactly one queue holds only where no other process's
	// queues are in view.
	ENTER_PRIVATE_IPC();
	harness::outcome outcome = fetch("0\n");
	EXPECT_EQ(outcome.out, result_line(""));
	EXPECT_TRUE(outcome.exited_with(1));
	// A receive that waited for a message would hold the output back; ending within two seconds
	// shows that it did not.
	EXPECT_LT(outcome.end_of_output, harness::steady::duration(2s));

	std::vector<peer::queue_row> rows = peer::queues();
	// Fatal on failure, since the next lines index the first row.
	ASSERT_EQ(rows.size(), 1u);
	// The test made no queue itself, so this one comes from qfetch.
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
	// The message still stands under the sender's key. Without this check the test would also pass
	// if qpost had sent nothing.
	EXPECT_EQ(peer::status(peer::find_queue(peer::sender_key())).msg_qnum, 1u);
}

// Messages of types 5, 3, 7 and 3 wait, sent in that order.
struct selector_case {
	const char *name;
	std::vector<std::string> answers; // one run each
	// Needs one entry for each answer, as the test reads both lists with the same index.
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

	// The runs share one queue, so each starts from what the last one left. With -7 five times
	// they take 3, 3, 5 and 7, the lowest type first and the older of equals first, and the fifth
	// finds nothing and exits with 1.
	for (std::size_t i = 0; i < c.answers.size(); ++i) {
		harness::outcome outcome = fetch(c.answers[i] + "\n");
		EXPECT_EQ(outcome.out, result_line(c.shown[i])) << "answer " << c.answers[i];
		EXPECT_TRUE(outcome.exited_with(c.shown[i].empty() ? 1 : 0));
	}
	// Only types are compared here, so the two threes look alike; the text shown above is what
	// proves that the older one went.
	std::vector<long> left;
	for (const peer::message &message : left_on(queue))
		left.push_back(message.type);
	EXPECT_EQ(left, c.left);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Types5373, QfetchSelector,
	::testing::Values(
		selector_case{"ZeroTakesTheOldest", {"0"}, {"five"}, {3, 7, 3}},
		selector_case{"ThreeTakesTheFirstThree", {"3"}, {"first three"}, {5, 7, 3}},
		selector_case{"ThreeTwiceTakesBoth", {"3", "3"}, {"first three", "second three"}, {5, 7}},
		selector_case{"SevenTakesSeven", {"7"}, {"seven"}, {5, 3, 3}},
		selector_case{"MinusFourTakesTheLowestType", {"-4"}, {"first three"}, {5, 7, 3}},
		selector_case{"MinusSevenTakesTheLowestNotTheOldest", {"-7"}, {"first three"}, {5, 7, 3}},
		selector_case{"FourTakesNothing", {"4"}, {""}, {5, 3, 7, 3}},
		selector_case{"MinusTwoTakesNothing", {"-2"}, {""}, {5, 3, 7, 3}},
		selector_case{"NegativeRunsTakeLowestFirst", {"-7", "-7", "-7", "-7", "-7"},
		              {"first three", "second three", "five", "seven", ""}, {}}),
	[](const auto &row) { return std::string(row.param.name); });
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
	// Chosen so that a misreading shows. Read as octal, 010 would be 8 and take nothing; read as
	// hexadecimal, 0x10 would be 16 and take nothing, while stopping after the 0 takes the oldest,
	// seven. The oldest is not the lowest type, which tells 0 from a negative answer. A number
	// above the range, if clamped to LONG_MAX, would wrongly take the last message.
	const std::vector<peer::message> waiting = {
		{7, "seven"}, {1, "one"}, {10, "ten"}, {12, "twelve"}, {LONG_MAX, "greatest"}};
	for (const peer::message &message : waiting)
		peer::send(queue, message.type, message.text);

	harness::outcome outcome = fetch(c.input);
	EXPECT_EQ(outcome.out, result_line(c.shown));
	std::string shown = c.shown;
	EXPECT_TRUE(outcome.exited_with(shown.empty() ? 1 : 0));

	std::vector<peer::message> expected;
	// Works because the texts all differ and none is empty: an empty shown text matches no
	// message, so all five are expected to stay.
	for (const peer::message &message : waiting)
		if (message.text != shown)
			expected.push_back(message);
	EXPECT_EQ(left_on(queue), expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Answers, QfetchAnswer,
	::testing::Values(
		answer_case{"Plain", "10\n", "ten"},
		answer_case{"WithoutLineEnd", "12", "twelve"},
		answer_case{"BlankLinesTabsAndBlanksFirst", "\n\n \t  10\n", "ten"},
		answer_case{"PlusSign", "+12\n", "twelve"},
		answer_case{"LeadingZerosStayDecimal", "010\n", "ten"},
		answer_case{"StopsAtTheFirstOtherCharacter", "12abc\n", "twelve"},
		answer_case{"HexadecimalIsZeroThenLetters", "0x10\n", "seven"},
		answer_case{"OnlyTheFirstNumberCounts", "1 10 12\n", "one"},
		answer_case{"GreatestType", "9223372036854775807\n", "greatest"},
		answer_case{"LeastSelectorTakesTheLowestType", "-9223372036854775808\n", "one"},
		answer_case{"EndOfInput", "", ""},
		answer_case{"OnlyWhiteSpace", " \n\t\n", ""},
		answer_case{"Letters", "ten\n", ""},
		answer_case{"LoneMinus", "-\n", ""},
		answer_case{"LonePlus", "+ 10\n", ""},
		answer_case{"AboveTheRange", "9223372036854775808\n", ""},
		answer_case{"BelowTheRange", "-9223372036854775809\n", ""},
		answer_case{"FarAboveTheRange", "123456789012345678901234567890\n", ""}),
	[](const auto &row) { return std::string(row.param.name); });
// clang-format on

// Texts of every length that matters, and texts with odd bytes in them.
struct text_case {
	const char *name;
	// A std::string with an explicit length, since a plain literal would end at its first zero
	// byte.
	std::string sent;
	std::string shown;
	// Kept apart from the shown text: an empty message is taken and exits with 0, a text of 153
	// bytes is refused and exits with 1, and both show nothing.
	bool taken;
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
	// Has the same type as the text under test, so it would reveal a run that took two messages or
	// skipped a refused one for the next.
	peer::send(queue, 2, "behind");

	// Runs qfetch directly because fetch() cannot pass an environment; the check on standard error
	// is therefore repeated here.
	harness::outcome outcome = run({.argv = {QFETCH}, .input = "2\n", .env = stack.env});
	EXPECT_EQ(outcome.err, "");
	EXPECT_EQ(outcome.out, result_line(c.shown));
	EXPECT_TRUE(outcome.exited_with(c.taken ? 0 : 1));

	std::vector<peer::message> left;
	// A refused message keeps its place, ahead of the later one.
	if (!c.taken)
		left.push_back({2, c.sent});
	left.push_back({2, "behind"});
	EXPECT_EQ(left_on(queue), left);
}

std::vector<harness::stack_case> every_stack()
{
	std::vector<harness::stack_case> stacks = {{"CleanStack", {}}};
	stacks.insert(stacks.end(), harness::dirty_stacks.begin(), harness::dirty_stacks.end());
	return stacks;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Texts, QfetchText,
	::testing::Combine(::testing::Values(
		text_case{"ThreeLettersAndZero", std::string("abc\0", 4), "abc", true},
		text_case{"ZeroLength", "", "", true},
		text_case{"OneByte", "x", "x", true},
		text_case{"BytesBehindTheZeroAreNotShown", std::string("abc\0stale text", 14), "abc", true},
		text_case{"FullFieldWithoutZero", std::string(152, 'x'), std::string(152, 'x'), true},
		text_case{"ShortWithoutZero", "abc", "abc", true},
		text_case{"FormatCharacters", "100% %s %d %n %%\\n", "100% %s %d %n %%\\n", true},
		text_case{"OneByteTooLongStaysInPlace", std::string(153, 'y'), "", false}),
		::testing::ValuesIn(every_stack())),
	[](const auto &row) {
		// Each text runs once per stack, so the text's name alone would repeat, and test names
		// must be unique. One result is ZeroLength_CleanStack.
		return std::string(std::get<0>(row.param).name) + "_" + std::get<1>(row.param).name;
	});
// clang-format on

TEST(Qfetch, ATooLongMessageBlocksOnlyTheAnswersThatSelectIt)
{
	ENTER_PRIVATE_IPC();
	int queue = receiver_queue();
	peer::send(queue, 1, std::string(200, 'z'));
	peer::send(queue, 2, "after");
	// All three selectors reach the same message: by its type, as the oldest, and as the lowest
	// type. The final 1 shows that the failed attempts left it selectable.
	for (const char *answer : {"1\n", "0\n", "-1\n", "1\n"}) {
		harness::outcome outcome = fetch(answer);
		EXPECT_EQ(outcome.out, result_line("")) << answer;
		EXPECT_TRUE(outcome.exited_with(1));
	}
	// Selecting type 2 passes over the older, too long message.
	EXPECT_EQ(fetch("2\n").out, result_line("after"));
	EXPECT_EQ(left_on(queue), (std::vector<peer::message>{{1, std::string(200, 'z')}}));
}

TEST(Qfetch, OnAPipeThePromptComesOutOnlyAtTheEnd)
{
	ENTER_PRIVATE_IPC();
	int queue = receiver_queue();
	peer::send(queue, 5, "five");
	harness::pipe_run receiver({.argv = {QFETCH}}, true);
	// Once qfetch sleeps in its read it has passed the prompt, so silence on the pipe means the
	// prompt is still buffered, not that qfetch is slow to start.
	ASSERT_TRUE(harness::eventually(
		[&] { return harness::asleep_in(receiver.pid(), harness::call::read); }));
	EXPECT_FALSE(receiver.output_waiting());
	receiver.type("5\n");
	receiver.close_input();
	harness::outcome outcome = receiver.finish();
	EXPECT_EQ(outcome.out, result_line("five"));
	EXPECT_EQ(outcome.err, "");
	EXPECT_TRUE(outcome.exited_with(0));
}

TEST(Qfetch, OnATerminalThePromptComesOutBeforeTheAnswerIsRead)
{
	ENTER_PRIVATE_IPC();
	int queue = receiver_queue();
	peer::send(queue, 5, "five");
	harness::terminal_run receiver({.argv = {QFETCH}});
	// Nothing has been typed yet, so the prompt cannot depend on the answer.
	EXPECT_EQ(receiver.read_for(5s, prompt), prompt);
	EXPECT_TRUE(harness::eventually(
		[&] { return harness::asleep_in(receiver.pid(), harness::call::read); }));
	receiver.type("5\n");
	harness::outcome outcome = receiver.finish();
	// Compares the whole output, including the prompt already read above; the typed 5 must not
	// appear in it.
	EXPECT_EQ(outcome.out, result_line("five"));
	EXPECT_EQ(outcome.err, "");
	EXPECT_TRUE(outcome.exited_with(0));
}
