// qfetch where its result line cannot reach its reader, or its answer cannot
// be read: nothing it took is lost unsaid.

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "queue_peer.h"

using harness::run;

namespace {

const std::string prompt = "which mtype do you want to read \n";

int receiver_queue()
{
	return peer::make_queue(peer::receiver_key(), 0666);
}

// Where standard output cannot take the result line. The queue holds, oldest
// first, a type-5 message whose bytes run past a zero byte, and a type-3 one.
struct lost_output_case {
	const char *name;
	void (*aim_output)(); // in the child: make standard output fail
	const char *reason;
};

const peer::message five = {5, std::string("five\0and more", 13)};
const peer::message three = {3, "three"};

int waiting_five_and_three()
{
	int queue = receiver_queue();
	peer::send(queue, five.type, five.text);
	peer::send(queue, three.type, three.text);
	return queue;
}

} // namespace

class QfetchLostOutput : public ::testing::TestWithParam<lost_output_case> {};

TEST_P(QfetchLostOutput, PutsTheMessageItTookBackAtTheTail)
{
	ENTER_PRIVATE_IPC();
	int queue = waiting_five_and_three();
	harness::outcome outcome =
		run({.argv = {QFETCH}, .input = "5\n", .in_child = GetParam().aim_output});
	EXPECT_EQ(outcome.err,
		  std::string("qfetch: standard output: ") + GetParam().reason +
			  "; the message is back on the queue\n");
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
		lost_output_case{"FullDevice", [] { harness::put_on(1, open("/dev/full", O_WRONLY)); },
			"No space left on device"},
		lost_output_case{"Closed", [] { close(1); }, "Bad file descriptor"},
		lost_output_case{"ReaderGone", [] {
				int ends[2];
				if (pipe(ends) != 0)
					_exit(125);
				close(ends[0]);
				harness::put_on(1, ends[1]);
			}, "Broken pipe"},
		lost_output_case{"HungUpTerminal", [] {
				int master, slave;
				if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
					_exit(125);
				close(master);
				harness::put_on(1, slave);
			}, "Input/output error"}),
	[](const auto &row) { return std::string(row.param.name); });
// clang-format on

// The reader stalls while the queue is removed, then goes: the message can
// no longer be put back, and qfetch says that it is lost.
TEST(Qfetch, SaysWhenTheMessageItCouldNotShowIsLost)
{
	ENTER_PRIVATE_IPC();
	int queue = waiting_five_and_three();
	int ends[2];
	ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
	ASSERT_GT(fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
	fcntl(ends[1], F_SETFL, O_NONBLOCK);
	while (write(ends[1], "x", 1) == 1)
		;
	fcntl(ends[1], F_SETFL, 0);

	int output = ends[1];
	harness::pipe_run receiver({.argv = {QFETCH}, .input = "5\n", .in_child = [output] {
					    harness::put_on(1, output);
				    }});
	close(ends[1]);
	ASSERT_TRUE(harness::eventually(
		[&] { return harness::asleep_in(receiver.pid(), harness::call::write); }));
	EXPECT_EQ(peer::status(queue).msg_qnum, 1u);
	ASSERT_EQ(msgctl(queue, IPC_RMID, nullptr), 0);
	close(ends[0]);

	harness::outcome outcome = receiver.finish();
	EXPECT_EQ(outcome.err,
		  "qfetch: standard output: Broken pipe; the message is lost: Invalid argument\n");
	EXPECT_TRUE(outcome.exited_with(2)) << outcome.status;
	EXPECT_TRUE(peer::queues().empty());
}

// An input error after "2" and before the rest of the answer: the answer is
// not known, so nothing is taken. strace fails the second read of the FIFO
// that standard input is.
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
		     .env = {"ASAN_OPTIONS=detect_leaks=0"}});
	close(writer);
	unlink(fifo.c_str());
	rmdir(folder);

	EXPECT_EQ(outcome.out, prompt + "message rcvd is \n");
	EXPECT_EQ(outcome.err, "");
	EXPECT_TRUE(outcome.exited_with(1)) << outcome.status;
	EXPECT_EQ(peer::take_all(queue),
		  (std::vector<peer::message>{{2, "two"}, {21, "twenty-one"}}));
}
