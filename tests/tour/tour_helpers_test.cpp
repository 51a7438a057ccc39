// The tour's helpers: what qsend puts on qfetch's queue, what qpeek shows
// of a queue and leaves there, what qnew makes, how qshow shows each line
// of its input, and the line and status of each way they fail.

#include <climits>

#include <fcntl.h>

#include "harness.h"
#include "queue_peer.h"

using harness::run;
using namespace std::chrono_literals;

namespace {

// A text as the queue holds it: the text, then zeros to the record's end.
std::string padded(const std::string &text)
{
	return text + std::string(152 - text.size(), '\0');
}

void send_with_qsend(const std::vector<std::string> &pairs)
{
	harness::launch how = {.argv = {QSEND}};
	how.argv.insert(how.argv.end(), pairs.begin(), pairs.end());
	harness::outcome sent = run(how);
	EXPECT_TRUE(sent.exited_with(0)) << sent.status;
	EXPECT_EQ(sent.err, "");
}

// What waits on qfetch's queue; nothing when there is no queue.
std::vector<peer::message> on_qfetchs_queue()
{
	int queue = peer::find_queue(peer::receiver_key());
	return queue < 0 ? std::vector<peer::message>{} : peer::take_all(queue);
}

// A queue of root's that only root may read and write, at qfetch's key, with
// one message, for a helper run as another user.
void make_root_only_queue()
{
	int queue = peer::make_queue(peer::receiver_key(), 0600);
	peer::send(queue, 4, "root's");
}

} // namespace

TEST(Qsend, PutsEachPairAsAMessageOfThatTypeAndText)
{
	ENTER_PRIVATE_IPC();
	send_with_qsend({"10", "ten", "3", "three and more", "21", "twenty-one"});
	EXPECT_EQ(on_qfetchs_queue(),
		  (std::vector<peer::message>{{10, padded("ten")},
					      {3, padded("three and more")},
					      {21, padded("twenty-one")}}));
}

// A type is read in decimal, whatever digits it starts with.
struct type_case {
	const char *name;
	const char *type;
	long sent;
};

class QsendType : public ::testing::TestWithParam<type_case> {};

TEST_P(QsendType, IsReadInDecimal)
{
	ENTER_PRIVATE_IPC();
	send_with_qsend({GetParam().type, "t"});
	EXPECT_EQ(on_qfetchs_queue(), (std::vector<peer::message>{{GetParam().sent, padded("t")}}));
}

INSTANTIATE_TEST_SUITE_P(Types, QsendType,
			 ::testing::Values(type_case{"One", "1", 1},
					   type_case{"LeadingZero", "010", 10},
					   type_case{"Largest", "9223372036854775807", LONG_MAX}),
			 harness::row_name);

// A mistake in any pair sends nothing, not even the pairs before it, and
// says what is wrong in one line.
struct refused_case {
	const char *name;
	std::vector<std::string> arguments;
	const char *err;
};

class QsendRefuses : public ::testing::TestWithParam<refused_case> {};

TEST_P(QsendRefuses, SendingNothingWithStatus2)
{
	ENTER_PRIVATE_IPC();
	harness::launch how = {.argv = {QSEND}};
	how.argv.insert(how.argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
	harness::outcome outcome = run(how);
	EXPECT_TRUE(outcome.exited_with(2)) << outcome.status;
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(outcome.err, GetParam().err);
	EXPECT_EQ(on_qfetchs_queue(), std::vector<peer::message>{});
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Arguments, QsendRefuses,
	::testing::Values(
		refused_case{"NoArguments", {}, "usage: qsend TYPE TEXT [TYPE TEXT ...]\n"},
		refused_case{"ATypeWithoutText", {"3"}, "usage: qsend TYPE TEXT [TYPE TEXT ...]\n"},
		refused_case{"APairAndAType", {"3", "three", "4"}, "usage: qsend TYPE TEXT [TYPE TEXT ...]\n"},
		refused_case{"Zero", {"3", "three", "0", "zero"},
			"qsend: 0: a type is a whole number from 1 to 9223372036854775807, in decimal\n"},
		refused_case{"Negative", {"-3", "minus three"},
			"qsend: -3: a type is a whole number from 1 to 9223372036854775807, in decimal\n"},
		refused_case{"Hexadecimal", {"0x1f", "thirty-one"},
			"qsend: 0x1f: a type is a whole number from 1 to 9223372036854775807, in decimal\n"},
		refused_case{"TrailingLetter", {"5x", "five"},
			"qsend: 5x: a type is a whole number from 1 to 9223372036854775807, in decimal\n"},
		refused_case{"LeadingBlank", {" 5", "five"},
			"qsend:  5: a type is a whole number from 1 to 9223372036854775807, in decimal\n"},
		refused_case{"Empty", {"", "nothing"},
			"qsend: : a type is a whole number from 1 to 9223372036854775807, in decimal\n"},
		refused_case{"PastTheLargest", {"9223372036854775808", "too big"},
			"qsend: 9223372036854775808: a type is a whole number from 1 to 9223372036854775807, in decimal\n"},
		refused_case{"TextOfTheRecordsSize", {"3", "three", "4", std::string(152, 'x')},
			"qsend: the text of type 4 is 152 bytes long; at most 151 fit\n"}),
	harness::row_name);
// clang-format on

TEST(Qsend, SendsTheLongestTextThatFitsWithItsZeroByte)
{
	ENTER_PRIVATE_IPC();
	std::string longest(151, 'x');
	send_with_qsend({"3", longest});
	EXPECT_EQ(on_qfetchs_queue(), (std::vector<peer::message>{{3, longest + '\0'}}));
}

// A queue with room for two records: the third does not wait for room, and
// what was sent stays.
TEST(Qsend, SaysAtOnceThatTheQueueIsFull)
{
	ENTER_PRIVATE_IPC();
	int queue = peer::make_queue(peer::receiver_key(), 0666);
	msqid_ds limits = peer::status(queue);
	limits.msg_qbytes = 2UL * 152;
	ASSERT_EQ(msgctl(queue, IPC_SET, &limits), 0);
	harness::pipe_run sending(
		{.argv = {QSEND, "1", "one", "2", "two", "3", "three", "4", "four"}});
	harness::outcome outcome = sending.finish(5s);
	EXPECT_TRUE(outcome.exited_with(1)) << outcome.status;
	EXPECT_EQ(outcome.err,
		  "qsend: sent 2 of 4 messages; the next, of type 3, was not: the queue is full\n");
	EXPECT_EQ(peer::take_all(queue),
		  (std::vector<peer::message>{{1, padded("one")}, {2, padded("two")}}));
}

TEST(Qsend, SaysWhenItMayNotWriteTheQueue)
{
	ENTER_PRIVATE_IPC();
	REQUIRE_USER_SWITCH();
	make_root_only_queue();
	harness::outcome outcome = run({.argv = {QSEND, "3", "three"}, .user = harness::nobody});
	EXPECT_TRUE(outcome.exited_with(1)) << outcome.status;
	EXPECT_EQ(outcome.err, "qsend: qfetch's queue: Permission denied\n");
	EXPECT_EQ(on_qfetchs_queue(), (std::vector<peer::message>{{4, "root's"}}));
}

TEST(Qpeek, ListsEachMessageThatWaitsAndLeavesItThere)
{
	ENTER_PRIVATE_IPC();
	send_with_qsend({"10", "ten", "3", "three"});
	harness::outcome peeked = run({.argv = {QPEEK, "qfetch"}});
	EXPECT_TRUE(peeked.exited_with(0)) << peeked.status;
	EXPECT_EQ(peeked.out, "  type 10  ten\n  type 3   three\n");
	EXPECT_EQ(peeked.err, "");
	EXPECT_EQ(on_qfetchs_queue(),
		  (std::vector<peer::message>{{10, padded("ten")}, {3, padded("three")}}));
}

TEST(Qpeek, ShowsQpostsQueueApartFromQfetchs)
{
	ENTER_PRIVATE_IPC();
	peer::send(peer::make_queue(peer::sender_key(), 0666), 21, "not your birthday");
	send_with_qsend({"3", "three"});
	harness::outcome peeked = run({.argv = {QPEEK, "qpost"}});
	EXPECT_TRUE(peeked.exited_with(0)) << peeked.status;
	EXPECT_EQ(peeked.out, "  type 21  not your birthday\n");
}

TEST(Qpeek, SaysAnEmptyQueueIsEmpty)
{
	ENTER_PRIVATE_IPC();
	peer::make_queue(peer::receiver_key(), 0666);
	harness::outcome peeked = run({.argv = {QPEEK, "qfetch"}});
	EXPECT_TRUE(peeked.exited_with(0)) << peeked.status;
	EXPECT_EQ(peeked.out, "  (empty)\n");
	EXPECT_EQ(peeked.err, "");
}

TEST(Qpeek, SaysThereIsNoQueueAndMakesNone)
{
	ENTER_PRIVATE_IPC();
	harness::outcome peeked = run({.argv = {QPEEK, "qfetch"}});
	EXPECT_TRUE(peeked.exited_with(1)) << peeked.status;
	EXPECT_EQ(peeked.out, "");
	char key[16];
	std::snprintf(key, sizeof key, "0x%08x", static_cast<unsigned>(peer::receiver_key()));
	EXPECT_EQ(peeked.err,
		  std::string("qpeek: there is no qfetch's queue (no queue has the key ") + key +
			  ")\n");
	EXPECT_TRUE(peer::queues().empty());
}

// Sixteen bytes a row in hexadecimal, then each as itself where it prints,
// the blank and the tilde included, and as a dot where it does not, DEL
// included; rows of zeros below a row of zeros stand as one star, but for
// the last row, which shows where the record ends.
TEST(Qpeek, ShowsARecordByteByByteUnderItsColumns)
{
	ENTER_PRIVATE_IPC();
	send_with_qsend({"3", "a\x7f~ b"});
	harness::outcome peeked = run({.argv = {QPEEK, "qfetch", "bytes"}});
	EXPECT_TRUE(peeked.exited_with(0)) << peeked.status;
	std::string zeros;
	for (int i = 0; i < 16; ++i)
		zeros += " 00";
	// The type's row, and the last, are short: their missing columns
	// stand as blanks.
	EXPECT_EQ(peeked.out,
		  "  message 1: 8 bytes of type, 152 of text\n"
		  "offset  bytes in hexadecimal" +
			  std::string(29, ' ') + "as text\n" + "     0  03 00 00 00 00 00 00 00" +
			  std::string(24, ' ') + "  ........\n" + "     8  61 7f 7e 20 62" +
			  zeros.substr(0, 33) + "  a.~ b" + std::string(11, '.') + "\n" +
			  "    24 " + zeros + "  " + std::string(16, '.') + "\n" + "     *\n" +
			  "   152  00 00 00 00 00 00 00 00" + std::string(24, ' ') +
			  "  ........\n");
}

TEST(Qpeek, ShowsEachRecordUnderAHeadOfItsOwn)
{
	ENTER_PRIVATE_IPC();
	send_with_qsend({"1", "one", "2", "two"});
	harness::outcome peeked = run({.argv = {QPEEK, "qfetch", "bytes"}});
	EXPECT_TRUE(peeked.exited_with(0)) << peeked.status;
	std::vector<std::string> lines = harness::lines_of(peeked.out);
	std::vector<std::string> heads;
	for (const std::string &line : lines)
		if (line.starts_with("  message ") || line.starts_with("offset "))
			heads.push_back(line);
	EXPECT_EQ(heads,
		  (std::vector<std::string>{
			  "  message 1: 8 bytes of type, 152 of text",
			  "offset  bytes in hexadecimal" + std::string(29, ' ') + "as text",
			  "  message 2: 8 bytes of type, 152 of text",
			  "offset  bytes in hexadecimal" + std::string(29, ' ') + "as text"}));
}

// A copy that the kernel refuses: nothing on standard output (no
// "(empty)", which would say the queue holds nothing), the reason in one
// line, status 1, and the queue as it was.
struct refused_copy {
	const char *name;
	const char *injection;
	const char *err;
};

class QpeekCopyRefused : public ::testing::TestWithParam<refused_copy> {};

TEST_P(QpeekCopyRefused, IsSaidWithStatus1)
{
	ENTER_PRIVATE_IPC();
	send_with_qsend({"3", "three"});
	int queue = peer::find_queue(peer::receiver_key());
	std::vector<std::string> argv = harness::injected({GetParam().injection}, QPEEK);
	argv.push_back("qfetch");
	harness::outcome peeked = run({.argv = argv, .env = harness::traced_env});
	EXPECT_TRUE(peeked.exited_with(1)) << peeked.status;
	EXPECT_EQ(peeked.out, "");
	std::string expected = GetParam().err;
	if (std::size_t at = expected.find("ID"); at != std::string::npos)
		expected.replace(at, 2, std::to_string(queue));
	EXPECT_EQ(peeked.err, expected);
	EXPECT_EQ(on_qfetchs_queue(), (std::vector<peer::message>{{3, padded("three")}}));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Errors, QpeekCopyRefused,
	::testing::Values(
		refused_copy{"NotAllowed", "msgrcv:error=EACCES",
			"qpeek: you may not read qfetch's queue (id ID): Permission denied\n"},
		refused_copy{"NoCopyInThisKernel", "msgrcv:error=ENOSYS",
			"qpeek: this kernel cannot copy a message off a queue (MSG_COPY needs "
			"CONFIG_CHECKPOINT_RESTORE): Function not implemented\n"},
		refused_copy{"InvalidArgument", "msgrcv:error=EINVAL",
			"qpeek: copying message 1 of qfetch's queue (id ID): Invalid argument\n"}),
	harness::row_name);
// clang-format on

TEST(Qpeek, SaysWhenItMayNotReadTheQueue)
{
	ENTER_PRIVATE_IPC();
	REQUIRE_USER_SWITCH();
	make_root_only_queue();
	int queue = peer::find_queue(peer::receiver_key());
	harness::outcome peeked = run({.argv = {QPEEK, "qfetch"}, .user = harness::nobody});
	EXPECT_TRUE(peeked.exited_with(1)) << peeked.status;
	EXPECT_EQ(peeked.out, "");
	EXPECT_EQ(peeked.err,
		  "qpeek: you may not read qfetch's queue (id " + std::to_string(queue) +
			  "): Permission denied\n");
}

TEST(Qpeek, RefusesAnythingButAQueueAndBytes)
{
	ENTER_PRIVATE_IPC();
	for (const std::vector<std::string> &argv :
	     std::vector<std::vector<std::string>>{{QPEEK},
						   {QPEEK, "receiver"},
						   {QPEEK, "qfetch", "byte"},
						   {QPEEK, "qfetch", "bytes", "bytes"}}) {
		harness::outcome peeked = run({.argv = argv});
		EXPECT_TRUE(peeked.exited_with(2)) << argv.back() << ": " << peeked.status;
		EXPECT_EQ(peeked.err, "usage: qpeek qpost|qfetch [bytes]\n") << argv.back();
	}
}

// qnew makes one of the two queues, new, for the tour, and gives its
// identifier; a queue that stands at the key is left as it is.
TEST(Qnew, MakesTheQueueAndGivesItsIdentifier)
{
	ENTER_PRIVATE_IPC();
	for (const char *which : {"qpost", "qfetch"}) {
		harness::outcome made = run({.argv = {QNEW, which}});
		EXPECT_TRUE(made.exited_with(0)) << which << ": " << made.status;
		EXPECT_EQ(made.err, "") << which;
		key_t key =
			std::string(which) == "qpost" ? peer::sender_key() : peer::receiver_key();
		int queue = peer::find_queue(key);
		ASSERT_GE(queue, 0) << which;
		EXPECT_EQ(made.out, std::to_string(queue) + "\n") << which;
		EXPECT_EQ(peer::status(queue).msg_perm.mode & 0777, 0666) << which;
	}
	EXPECT_EQ(peer::queues().size(), 2U);
}

TEST(Qnew, LeavesAQueueThatStandsAtTheKeyAndSaysSoWithStatus3)
{
	ENTER_PRIVATE_IPC();
	int queue = peer::make_queue(peer::receiver_key(), 0600);
	peer::send(queue, 4, "not the tour's");
	harness::outcome outcome = run({.argv = {QNEW, "qfetch"}});
	EXPECT_TRUE(outcome.exited_with(3)) << outcome.status;
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(outcome.err, "");
	EXPECT_EQ(peer::status(queue).msg_perm.mode & 0777, 0600);
	EXPECT_EQ(peer::take_all(queue), (std::vector<peer::message>{{4, "not the tour's"}}));
	EXPECT_EQ(peer::queues().size(), 1U);
}

// A queue whose identifier the tour could not read would be the tour's and
// yet unknown to it: qnew removes it again.
TEST(Qnew, RemovesTheQueueWhenItCannotGiveItsIdentifier)
{
	ENTER_PRIVATE_IPC();
	harness::outcome outcome = run({.argv = {QNEW, "qfetch"}, .in_child = [] {
						harness::put_on(1, open("/dev/full", O_WRONLY));
					}});
	EXPECT_TRUE(outcome.exited_with(1)) << outcome.status;
	EXPECT_EQ(outcome.err, "qnew: standard output: No space left on device\n");
	EXPECT_TRUE(peer::queues().empty());
}

TEST(Qnew, RefusesAnythingButOneQueueWithStatus2)
{
	ENTER_PRIVATE_IPC();
	const std::vector<std::vector<std::string>> refused = {{QNEW},
							       {QNEW, "qpeek"},
							       {QNEW, "qpost", "x"},
							       {QNEW, "qfetch", "qpost"},
							       {QNEW, ""}};
	for (const std::vector<std::string> &argv : refused) {
		harness::outcome outcome = run({.argv = argv});
		EXPECT_TRUE(outcome.exited_with(2)) << argv.size() << ": " << outcome.status;
		EXPECT_EQ(outcome.out, "");
		EXPECT_EQ(outcome.err, "usage: qnew qpost|qfetch\n");
	}
	EXPECT_TRUE(peer::queues().empty());
}

// qshow shows each line of its input as qfetch and qpeek show a text on a
// terminal, in the locale that the environment names: the line ends pass,
// and nothing else that does not print. A zero byte is shown, and the line
// goes on after it; a line longer than its buffer is shown as the whole
// line, a character that the buffer's end splits included.
namespace {

struct shown_case {
	const char *name;
	const char *locale; // as LC_ALL names it
	std::string input;
	std::string out;
};

void PrintTo(const shown_case &row, std::ostream *out)
{
	*out << row.name;
}

// The unit, the times given, one after another.
std::string repeated(const std::string &unit, int times)
{
	std::string text;
	for (int i = 0; i < times; ++i)
		text += unit;
	return text;
}

class Qshow : public ::testing::TestWithParam<shown_case> {};

} // namespace

TEST_P(Qshow, ShowsEachLineAsATerminalIsShownAQueuesText)
{
	ENTER_PRIVATE_IPC();
	harness::outcome outcome = run({.argv = {QSHOW},
					.input = GetParam().input,
					.env = {std::string("LC_ALL=") + GetParam().locale}});
	EXPECT_TRUE(outcome.exited_with(0)) << outcome.status;
	EXPECT_EQ(outcome.out, GetParam().out);
	EXPECT_EQ(outcome.err, "");
}

// The long line's unit, an ESC, an é and a euro sign, is 6 bytes: the ends
// of a buffer of 4096 bytes, or of any size but a multiple of 6 or one more,
// fall inside its characters, each in a place of its own. The harness puts
// all of the input in the pipe before qshow starts: the long line stays
// below the pipe's 64 KiB. The buffer holds 4096 bytes: the last two
// lines' ends fall where it is full, one of them on the euro sign's second
// byte, after a byte that makes no character and stands alone.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Inputs, Qshow,
	::testing::Values(
		shown_case{"ControlsAndACarriageReturn", "C.UTF-8",
			"\x1b]0;title\x07 \x1b[2J\rback\n",
			"\\033]0;title\\007 \\033[2J\\015back\n"},
		shown_case{"TheLocalesCharactersButDirectionAndC1", "C.UTF-8",
			"caf\xc3\xa9 \xe2\x80\xae \xc2\x9b \\ \n",
			"caf\xc3\xa9 \\342\\200\\256 \\302\\233 \\134 \n"},
		shown_case{"BytesThatMakeNoCharacter", "C.UTF-8",
			"\xc3( \xff\x9b \xe2\x82\n\x80x\n",
			"\\303( \\377\\233 \\342\\202\n\\200x\n"},
		shown_case{"PrintingAsciiAloneInTheCLocale", "C",
			"caf\xc3\xa9\n",
			"caf\\303\\251\n"},
		shown_case{"ZeroBytes", "C.UTF-8",
			std::string("a\0\x1b" "b\n\0\0c", 8),
			"a\\000\\033b\n\\000\\000c"},
		shown_case{"LinesEmptyOrWithoutTheirEnd", "C.UTF-8",
			"one\n\n\ntwo",
			"one\n\n\ntwo"},
		shown_case{"Nothing", "C.UTF-8", "", ""},
		shown_case{"ALineLongerThanTheBuffer", "C.UTF-8",
			repeated("\x1b\xc3\xa9\xe2\x82\xac", 10000) + "\n",
			repeated("\\033\xc3\xa9\xe2\x82\xac", 10000) + "\n"},
		shown_case{"ACharacterAfterAByteThatMakesNoneAtTheBuffersEnd", "C.UTF-8",
			std::string(4093, 'x') + "\xff\xe2\x82\xac\n",
			std::string(4093, 'x') + "\\377\xe2\x82\xac\n"},
		shown_case{"ACharacterUnfinishedAtTheEndOfALongLine", "C.UTF-8",
			std::string(4095, 'x') + "\xe2\x82",
			std::string(4095, 'x') + "\\342\\202"}),
	harness::row_name);
// clang-format on

TEST(Qshow, SaysWhenItCannotReadItsInputWithStatus1)
{
	ENTER_PRIVATE_IPC();
	harness::outcome outcome =
		run({.argv = {QSHOW}, .in_child = [] { harness::put_on(0, open("/", O_RDONLY)); }});
	EXPECT_TRUE(outcome.exited_with(1)) << outcome.status;
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(outcome.err, "qshow: standard input: Is a directory\n");
}

TEST(Qshow, SaysWhenItsOutputIsRefusedWithStatus1)
{
	ENTER_PRIVATE_IPC();
	harness::outcome outcome = run({.argv = {QSHOW}, .input = "a line\n", .in_child = [] {
						harness::put_on(1, open("/dev/full", O_WRONLY));
					}});
	EXPECT_TRUE(outcome.exited_with(1)) << outcome.status;
	EXPECT_EQ(outcome.err, "qshow: standard output: No space left on device\n");
}

TEST(Qshow, RefusesAnArgumentWithStatus2)
{
	ENTER_PRIVATE_IPC();
	harness::outcome outcome = run({.argv = {QSHOW, "qfetch"}, .input = "\x1b\n"});
	EXPECT_TRUE(outcome.exited_with(2)) << outcome.status;
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(outcome.err, "usage: qshow\n");
}

// An answer to --help that standard output refuses is a failure, said on
// standard error.
TEST(HelperOption, RefusedIsAFailure)
{
	ENTER_PRIVATE_IPC();
	for (const char *helper : {QSEND, QPEEK, QSHOW}) {
		harness::outcome outcome =
			run({.argv = {helper, "--help"},
			     .in_child = [] { harness::put_on(1, open("/dev/full", O_WRONLY)); }});
		EXPECT_TRUE(outcome.exited_with(1)) << helper << ": " << outcome.status;
		std::string name = std::string(helper).substr(std::string(helper).rfind('/') + 1);
		EXPECT_EQ(outcome.err, name + ": standard output: No space left on device\n");
	}
}

// --help and --version, as the package's programs answer them: only as the
// first argument, before anything else is done.
struct option_case {
	const char *name;
	std::vector<std::string> argv;
	const char *out;
};

class HelperOption : public ::testing::TestWithParam<option_case> {};

TEST_P(HelperOption, IsAnsweredBeforeAnythingElse)
{
	ENTER_PRIVATE_IPC();
	harness::outcome outcome = run({.argv = GetParam().argv});
	EXPECT_TRUE(outcome.exited_with(0)) << outcome.status;
	EXPECT_EQ(outcome.out, GetParam().out);
	EXPECT_EQ(outcome.err, "");
	EXPECT_TRUE(peer::queues().empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Options, HelperOption,
	::testing::Values(
		option_case{"QsendHelp", {QSEND, "--help", "3", "three"},
			"usage: qsend TYPE TEXT [TYPE TEXT ...]\n"
			"       qsend --help | --version\n"
			"Puts a message of each TYPE, a whole number from 1 up written in decimal, with\n"
			"its TEXT, of at most 151 bytes, on qfetch's queue, in order and without waiting.\n"
			"Its manual: man unixdemos-tour\n"
			"or, in the source tree, man -l tour/unixdemos-tour.1\n"},
		option_case{"QpeekHelp", {QPEEK, "--help"},
			"usage: qpeek qpost|qfetch [bytes]\n"
			"       qpeek --help | --version\n"
			"Shows what waits on qpost's queue or qfetch's, oldest first, without taking it:\n"
			"each message's type and text, or with bytes each record byte by byte.\n"
			"Its manual: man unixdemos-tour\n"
			"or, in the source tree, man -l tour/unixdemos-tour.1\n"},
		option_case{"QshowHelp", {QSHOW, "--help", "qfetch"},
			"usage: qshow\n"
			"       qshow --help | --version\n"
			"Copies its standard input to its standard output, each line shown as qfetch\n"
			"shows a queue's text on a terminal: what does not print as a backslash and\n"
			"three octal digits.\n"
			"Its manual: man unixdemos-tour\n"
			"or, in the source tree, man -l tour/unixdemos-tour.1\n"},
		option_case{"QsendVersion", {QSEND, "--version"}, "unixdemos " UNIXDEMOS_VERSION "\n"},
		option_case{"QshowVersion", {QSHOW, "--version"}, "unixdemos " UNIXDEMOS_VERSION "\n"},
		option_case{"QpeekVersion", {QPEEK, "--version", "qfetch"}, "unixdemos " UNIXDEMOS_VERSION "\n"}),
	harness::row_name);
// clang-format on

TEST(HelperOption, CountsOnlyAsTheFirstArgument)
{
	ENTER_PRIVATE_IPC();
	harness::outcome outcome = run({.argv = {QPEEK, "qfetch", "--help"}});
	EXPECT_TRUE(outcome.exited_with(2)) << outcome.status;
	EXPECT_EQ(outcome.out, "");
}
