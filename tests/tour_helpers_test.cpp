// The tour's helpers: what qsend puts on qfetch's queue, and what qpeek
// shows of it and leaves there.

#include "harness.h"
#include "queue_peer.h"

using harness::run;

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

} // namespace

TEST(Qsend, PutsEachPairAsAMessageOfThatTypeAndText)
{
	ENTER_PRIVATE_IPC();
	send_with_qsend({"10", "ten", "3", "three and more", "21", "twenty-one"});
	int queue = peer::find_queue(peer::receiver_key());
	ASSERT_GE(queue, 0);
	EXPECT_EQ(peer::take_all(queue),
		  (std::vector<peer::message>{{10, padded("ten")},
					      {3, padded("three and more")},
					      {21, padded("twenty-one")}}));
}

TEST(Qpeek, ListsEachMessageThatWaitsAndLeavesItThere)
{
	ENTER_PRIVATE_IPC();
	send_with_qsend({"10", "ten", "3", "three"});
	harness::outcome peeked = run({.argv = {QPEEK, "receiver"}});
	EXPECT_TRUE(peeked.exited_with(0)) << peeked.status;
	EXPECT_EQ(peeked.out, "  type 10  ten\n  type 3   three\n");
	EXPECT_EQ(peer::take_all(peer::find_queue(peer::receiver_key())),
		  (std::vector<peer::message>{{10, padded("ten")}, {3, padded("three")}}));
}

// Sixteen bytes a row in hexadecimal, then each as itself where it prints,
// the blank and the tilde included, and as a dot where it does not, DEL
// included.
TEST(Qpeek, ShowsARecordByteByByteWithADotForEachByteThatDoesNotPrint)
{
	ENTER_PRIVATE_IPC();
	send_with_qsend({"3", "a\x7f~ b"});
	harness::outcome peeked = run({.argv = {QPEEK, "receiver", "bytes"}});
	EXPECT_TRUE(peeked.exited_with(0)) << peeked.status;
	std::vector<std::string> lines = harness::lines_of(peeked.out);
	ASSERT_GE(lines.size(), 3u) << peeked.out;
	EXPECT_EQ(lines[0], "  message 1: 8 bytes of type, 152 of text");
	// The type's row is short: eight columns of three blanks stand empty.
	EXPECT_EQ(lines[1],
		  "     0  03 00 00 00 00 00 00 00" + std::string(24, ' ') + "  ........");
	std::string zeros;
	for (int i = 0; i < 11; ++i)
		zeros += " 00";
	EXPECT_EQ(lines[2], "     8  61 7f 7e 20 62" + zeros + "  a.~ b" + std::string(11, '.'));
}
