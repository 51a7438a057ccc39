// qpost: the message it leaves, its status line and its exit status.

#include <csignal>

#include "harness.h"
#include "queue_peer.h"

using harness::run;

namespace {

const peer::message birthday = peer::qpost_message();

} // namespace

TEST(Qpost, EachRunLeavesOneMessageOfType21AndReportsSuccess)
{
	ENTER_PRIVATE_IPC();
	for (int i = 0; i < 2; ++i) {
		harness::outcome sender = run({.argv = {QPOST}});
		EXPECT_EQ(sender.out, "");
		EXPECT_EQ(sender.err, "sending : Success\n");
		EXPECT_TRUE(sender.exited_with(0));
	}
	int queue = peer::find_queue(peer::sender_key());
	ASSERT_GE(queue, 0);
	msqid_ds ds = peer::status(queue);
	EXPECT_EQ(ds.msg_cbytes, 2u * 152u);
	EXPECT_EQ(peer::take_all(queue), (std::vector<peer::message>{birthday, birthday}));
}

TEST(Qpost, ArgumentsAndInputChangeNothing)
{
	ENTER_PRIVATE_IPC();
	harness::outcome sender = run({.argv = {QPOST, "-h", "%s%n"}, .input = "42\n"});
	EXPECT_EQ(sender.out, "");
	EXPECT_EQ(sender.err, "sending : Success\n");
	EXPECT_TRUE(sender.exited_with(0));
	EXPECT_EQ(peer::take_all(peer::find_queue(peer::sender_key())),
		  (std::vector<peer::message>{birthday}));
}

// What ends a send that waits on a full queue, and what qpost then says.
struct full_queue_case {
	const char *name;
	void (*end_wait)(int queue, pid_t sender);
	std::string err; // the status line, or "" where a signal ends the run first
	int exit_status = 0;
	int ended_by = 0;           // the signal that ends the run; 0: it ends with exit_status
	bool queue_removed = false; // else the queue is left holding left
	std::vector<peer::message> left;
};

class QpostOnAFullQueue : public ::testing::TestWithParam<full_queue_case> {};

TEST_P(QpostOnAFullQueue, WaitsInTheSendUntilItsWaitEnds)
{
	ENTER_PRIVATE_IPC();
	const full_queue_case &c = GetParam();
	if (std::string why = peer::set_limit("msgmnb", "152"); !why.empty())
		SKIP_BECAUSE("cannot set kernel.msgmnb: " + why);
	// The first run fills the queue that it creates; the second must wait.
	ASSERT_EQ(run({.argv = {QPOST}}).err, "sending : Success\n");
	int queue = peer::find_queue(peer::sender_key());
	ASSERT_EQ(peer::status(queue).msg_qbytes, 152u);

	harness::pipe_run sender({.argv = {QPOST}});
	ASSERT_TRUE(harness::waits_in(sender.pid(), harness::call::send));
	usleep(100000);
	EXPECT_TRUE(harness::asleep_in(sender.pid(), harness::call::send));
	EXPECT_FALSE(sender.output_waiting());

	c.end_wait(queue, sender.pid());
	harness::outcome outcome = sender.finish();
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(outcome.err, c.err);
	if (c.ended_by != 0)
		EXPECT_TRUE(outcome.killed_by(c.ended_by)) << outcome.status;
	else
		EXPECT_TRUE(outcome.exited_with(c.exit_status)) << outcome.status;
	if (c.queue_removed)
		EXPECT_LT(peer::find_queue(peer::sender_key()), 0);
	else
		EXPECT_EQ(peer::take_all(queue), c.left);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Endings, QpostOnAFullQueue,
	::testing::Values(
		full_queue_case{.name = "MessageTaken",
			.end_wait = [](int queue, pid_t) {
				peer::message taken;
				EXPECT_TRUE(peer::take(queue, 0, taken));
			},
			.err = "sending : Success\n", .exit_status = 0, .left = {birthday}},
		full_queue_case{.name = "QueueRemoved",
			.end_wait = [](int queue, pid_t) {
				EXPECT_EQ(msgctl(queue, IPC_RMID, nullptr), 0);
			},
			.err = "sending : Identifier removed\n", .exit_status = 1,
			.queue_removed = true},
		full_queue_case{.name = "Terminated",
			.end_wait = [](int, pid_t sender) { kill(sender, SIGTERM); },
			.err = "", .ended_by = SIGTERM, .left = {birthday}}),
	harness::row_name);
// clang-format on

// The bytes behind the text travel with every message, to a queue that every
// user may read.
using harness::stack_case;

class QpostOnAStack : public ::testing::TestWithParam<stack_case> {};

TEST_P(QpostOnAStack, SendsZerosBehindTheText)
{
	ENTER_PRIVATE_IPC();
	harness::outcome sender = run({.argv = {QPOST}, .env = GetParam().env});
	EXPECT_EQ(sender.err, "sending : Success\n");
	EXPECT_EQ(peer::take_all(peer::find_queue(peer::sender_key())),
		  (std::vector<peer::message>{birthday}));
}

TEST_P(QpostOnAStack, WouldSendWhatTheStackHeldIfTheRecordWereNotCleared)
{
	ENTER_PRIVATE_IPC();
	harness::outcome sender = run({.argv = {UNPADDED_QPOST}, .env = GetParam().env});
	EXPECT_EQ(sender.err, "sending : Success\n");
	std::vector<peer::message> sent = peer::take_all(peer::find_queue(peer::sender_key()));
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_NE(sent[0], birthday) << "the stack under main was clean";
}

INSTANTIATE_TEST_SUITE_P(Loaders, QpostOnAStack, ::testing::ValuesIn(harness::dirty_stacks),
			 harness::row_name);
