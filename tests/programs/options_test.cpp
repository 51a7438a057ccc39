// --help and --version: what each program answers, and that it answers
// before it does anything else; and that no other argument is taken for
// either.

#include <csignal>

#include <fcntl.h>

#include "harness.h"
#include "queue_peer.h"

using harness::steady;
using namespace std::chrono_literals;

namespace {

// A run that opens no queue, reads nothing and makes no process is over
// well within this; a run that waits for its answer or sleeps is not.
constexpr steady::duration at_once = 2s;

struct option_case {
	const char *name;
	std::vector<std::string> argv;
	const char *out;
};

// forkwho's answer to --help, which two cases expect.
const char *const forkwho_help =
	"usage: forkwho [--help | --version]\n"
	"Shows its process number and its parent's, splits in two with fork, has\n"
	"each process show its own and its parent's, and sleeps ten seconds.\n"
	"Its manual: man forkwho\n"
	"or, in the source tree, man -l forkwho/forkwho.1\n";

// The package's version, as the build gives it to the programs.
const char *const version = "unixdemos " UNIXDEMOS_VERSION "\n";

} // namespace

class Answered : public ::testing::TestWithParam<option_case> {};

// Standard input is a pipe that the test still holds open and has written
// nothing to: a program that read it would wait, and the run would not end
// at once.
TEST_P(Answered, WithNoQueueNoInputAndNoSplit)
{
	ENTER_PRIVATE_IPC();
	const option_case &c = GetParam();
	harness::pipe_run run({.argv = c.argv}, true);
	harness::outcome outcome = run.finish(at_once);
	EXPECT_EQ(outcome.out, c.out);
	EXPECT_EQ(outcome.err, "");
	EXPECT_TRUE(outcome.exited_with(0));
	EXPECT_LT(outcome.end_of_output, at_once);
	EXPECT_TRUE(peer::queues().empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Programs, Answered,
	::testing::Values(
		option_case{"QpostHelp", {QPOST, "--help"},
			"usage: qpost [--help | --version]\n"
			"Puts one message of type 21 on the System V message queue whose key ftok\n"
			"derives from /usr/bin and 8, and says on standard error how the send went.\n"
			"Its manual: man qpost\n"
			"or, in the source tree, man -l qpost/qpost.1\n"},
		option_case{"QfetchHelp", {QFETCH, "--help"},
			"usage: qfetch [--help | --version]\n"
			"Asks which message type to read, then takes, without waiting, at most one\n"
			"message that it selects from the System V message queue whose key ftok\n"
			"derives from /home and 100, and shows its text.\n"
			"Its manual: man qfetch\n"
			"or, in the source tree, man -l qfetch/qfetch.1\n"},
		option_case{"ForkwhoHelp", {FORKWHO, "--help"}, forkwho_help},
		option_case{"QpostVersion", {QPOST, "--version"}, version},
		option_case{"QfetchVersion", {QFETCH, "--version"}, version},
		option_case{"ForkwhoVersion", {FORKWHO, "--version"}, version},
		// The first argument decides; what follows it is ignored.
		option_case{"QfetchVersionThenMore", {QFETCH, "--version", "3"}, version},
		option_case{"ForkwhoHelpThenMore", {FORKWHO, "--help", "--version"}, forkwho_help}),
	harness::row_name);
// clang-format on

// An answer that cannot be written is not taken for one given: the program
// says why and ends with 1, still having done nothing else. A full device
// refuses the flush at the end; a terminal that has hung up refuses each
// line as it comes, and leaves nothing for the flush to fail on.
struct refused_case {
	const char *name;
	std::vector<std::string> argv;
	void (*output)();
	const char *err;
};

class AnswerRefused : public ::testing::TestWithParam<refused_case> {};

TEST_P(AnswerRefused, SaysWhyAndEndsWithOne)
{
	ENTER_PRIVATE_IPC();
	const refused_case &c = GetParam();
	harness::outcome outcome =
		harness::pipe_run({.argv = c.argv, .in_child = c.output}, true).finish(at_once);
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(outcome.err, c.err);
	EXPECT_TRUE(outcome.exited_with(1));
	EXPECT_TRUE(peer::queues().empty());
}

void on_a_full_device()
{
	harness::put_on(1, open("/dev/full", O_WRONLY));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Outputs, AnswerRefused,
	::testing::Values(
		refused_case{"QpostHelpOnAFullDevice", {QPOST, "--help"}, on_a_full_device,
			"qpost: standard output: No space left on device\n"},
		refused_case{"QfetchVersionOnAFullDevice", {QFETCH, "--version"}, on_a_full_device,
			"qfetch: standard output: No space left on device\n"},
		refused_case{"ForkwhoHelpOnAFullDevice", {FORKWHO, "--help"}, on_a_full_device,
			"forkwho: standard output: No space left on device\n"},
		refused_case{"QfetchHelpOnAHungUpTerminal", {QFETCH, "--help"},
			harness::on_a_hung_up_terminal,
			"qfetch: standard output: Input/output error\n"}),
	harness::row_name);
// clang-format on

// Any other argument is ignored: the run is the one without arguments.
struct ignored_case {
	const char *name;
	std::vector<std::string> arguments;
};

class Ignored : public ::testing::TestWithParam<ignored_case> {};

TEST_P(Ignored, QpostSendsItsMessage)
{
	ENTER_PRIVATE_IPC();
	harness::launch how{.argv = {QPOST}};
	how.argv.insert(how.argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
	harness::outcome outcome = harness::run(how);
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(outcome.err, "sending : Success\n");
	EXPECT_TRUE(outcome.exited_with(0));
	int queue = peer::find_queue(peer::sender_key());
	ASSERT_GE(queue, 0);
	EXPECT_EQ(peer::take_all(queue), std::vector<peer::message>{peer::qpost_message()});
}

TEST_P(Ignored, QfetchAsksAndTakes)
{
	ENTER_PRIVATE_IPC();
	int queue = peer::make_queue(peer::receiver_key(), 0666);
	peer::send(queue, 3, "three");
	harness::launch how{.argv = {QFETCH}, .input = "3\n"};
	how.argv.insert(how.argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
	harness::outcome outcome = harness::run(how);
	EXPECT_EQ(outcome.out, "which mtype do you want to read \nmessage rcvd is three\n");
	EXPECT_EQ(outcome.err, "");
	EXPECT_TRUE(outcome.exited_with(0));
	EXPECT_TRUE(peer::take_all(queue).empty());
}

// Both processes asleep after the split show the run without arguments;
// the test ends them there rather than wait out their ten seconds.
TEST_P(Ignored, ForkwhoSplitsAndSleeps)
{
	harness::launch how{.argv = {FORKWHO}};
	how.argv.insert(how.argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
	harness::pipe_run run(how);
	pid_t second = -1;
	EXPECT_TRUE(harness::eventually([&] {
		std::vector<pid_t> children = harness::children_of(run.pid());
		if (children.size() != 1)
			return false;
		second = children[0];
		return harness::asleep_in(run.pid(), harness::call::sleep) &&
			harness::asleep_in(second, harness::call::sleep);
	}));
	EXPECT_FALSE(run.output_waiting());
	kill(run.pid(), SIGKILL);
	if (second > 0)
		kill(second, SIGKILL);
	// Its output ends as soon as both are gone, however long a loaded
	// machine took to bring them to their sleep.
	harness::outcome outcome = run.finish(steady::now() - run.started() + at_once);
	EXPECT_EQ(outcome.out, "");
	EXPECT_TRUE(outcome.killed_by(SIGKILL));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Arguments, Ignored,
	::testing::Values(
		ignored_case{"LongerThanHelp", {"--helpx"}},
		ignored_case{"ShorterThanVersion", {"--versio"}},
		ignored_case{"ShortOption", {"-h"}},
		ignored_case{"HelpWithoutDashes", {"help"}},
		ignored_case{"HelpInCapitals", {"--HELP"}},
		ignored_case{"VersionWithAValue", {"--version=1"}},
		ignored_case{"HelpAfterAnother", {"3", "--help"}},
		ignored_case{"VersionAfterAnother", {"-", "--version"}},
		ignored_case{"Empty", {""}}),
	harness::row_name);
// clang-format on
