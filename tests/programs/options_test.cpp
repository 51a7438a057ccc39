// --help and --version: what each program answers, and that it answers
// before it does anything else; and that no other argument is taken for
// either.

#include <csignal>
#include <filesystem>
#include <fstream>

#include <fcntl.h>

#include "harness.h"
#include "queue_peer.h"

using harness::steady;
using namespace std::chrono_literals;

namespace {

// A run that opens no queue, reads nothing and makes no process is never
// seen asleep in a read of its input or in a sleep, as one that waits for
// its answer or sleeps is, however long a loaded machine takes to run it.
// Found so, it is ended at once.
std::string waits_for_input_or_sleeps(const harness::program_run &run)
{
	std::string waited = harness::asleep_before_its_end(
		run.pid(), {harness::call::read, harness::call::sleep});
	if (!waited.empty())
		kill(-run.pid(), SIGKILL);
	return waited;
}

// What a case expects on standard output: out, or, when help_page names a
// program's configured page, the answer to --help as that page states it.
struct option_case {
	const char *name;
	std::vector<std::string> argv;
	const char *out = "";
	const char *help_page = nullptr;
};

// A line of a page's display as the reader sees it: \- is -, \& is
// nothing and \e a backslash. Any other escape fails the test, which
// would not know what it shows.
std::string unescaped(const std::string &line, const std::string &page)
{
	std::string text;
	for (std::size_t i = 0; i < line.size(); ++i) {
		if (line[i] != '\\') {
			text += line[i];
			continue;
		}
		char escape = i + 1 < line.size() ? line[++i] : '\0';
		if (escape == '-')
			text += '-';
		else if (escape == 'e')
			text += '\\';
		else if (escape != '&')
			ADD_FAILURE() << page << ": an escape this test does not read, \\" << escape
				      << ", in the line \"" << line << "\"";
	}
	return text;
}

// The answer to --help as a program's page states it, PAGE being the
// configured page NAME.1: the display (.EX to .EE) after the page's marker
// ".\" case: NAME-help", with its escapes read, each line that starts with
// "... " joined to the one before it by a blank, as a line too wide for the
// page goes on, and a newline after every line. A page without that
// display fails the test.
std::string help_on_page(const char *page)
{
	std::string marker = ".\\\" case: " + std::filesystem::path(page).stem().string() + "-help";
	std::ifstream in(page);
	if (!in) {
		ADD_FAILURE() << page << ": cannot be read";
		return {};
	}
	std::string line;
	bool marked = false;
	while (!marked && std::getline(in, line))
		marked = line == marker;
	if (!marked) {
		ADD_FAILURE() << page << ": no marker " << marker;
		return {};
	}
	// Requests may stand between the marker and the display; text and
	// another case's marker may not.
	while (std::getline(in, line) && line != ".EX" && line.starts_with('.') &&
	       !line.starts_with(".\\\"")) {
	}
	if (line != ".EX") {
		ADD_FAILURE() << page << ": no display (.EX to .EE) after the marker " << marker;
		return {};
	}
	std::vector<std::string> lines;
	while (std::getline(in, line) && line != ".EE") {
		std::string text = unescaped(line, page);
		if (text.starts_with("... ") && !lines.empty())
			lines.back() += " " + text.substr(4);
		else
			lines.push_back(text);
	}
	if (line != ".EE") {
		ADD_FAILURE() << page << ": the display after " << marker << " has no end (.EE)";
		return {};
	}
	std::string answer;
	for (const std::string &each : lines)
		answer += each + "\n";
	return answer;
}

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
	std::string expected = c.help_page != nullptr ? help_on_page(c.help_page) : c.out;
	harness::pipe_run run({.argv = c.argv}, true);
	EXPECT_EQ(waits_for_input_or_sleeps(run), "") << "asleep in that call";
	harness::outcome outcome = run.finish();
	EXPECT_EQ(outcome.out, expected);
	EXPECT_EQ(outcome.err, "");
	EXPECT_TRUE(outcome.exited_with(0));
	EXPECT_TRUE(peer::queues().empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Programs, Answered,
	::testing::Values(
		option_case{.name = "QpostHelp", .argv = {QPOST, "--help"}, .help_page = QPOST_PAGE},
		option_case{.name = "QfetchHelp", .argv = {QFETCH, "--help"}, .help_page = QFETCH_PAGE},
		option_case{.name = "ForkwhoHelp", .argv = {FORKWHO, "--help"},
			.help_page = FORKWHO_PAGE},
		option_case{"QpostVersion", {QPOST, "--version"}, version},
		option_case{"QfetchVersion", {QFETCH, "--version"}, version},
		option_case{"ForkwhoVersion", {FORKWHO, "--version"}, version},
		// The first argument decides; what follows it is ignored.
		option_case{"QfetchVersionThenMore", {QFETCH, "--version", "3"}, version},
		option_case{.name = "ForkwhoHelpThenMore", .argv = {FORKWHO, "--help", "--version"},
			.help_page = FORKWHO_PAGE}),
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
	harness::pipe_run run({.argv = c.argv, .in_child = c.output}, true);
	EXPECT_EQ(waits_for_input_or_sleeps(run), "") << "asleep in that call";
	harness::outcome outcome = run.finish();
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
	EXPECT_TRUE(harness::eventually(
		[&] {
			std::vector<pid_t> children = harness::children_of(run.pid());
			if (children.size() != 1)
				return false;
			second = children[0];
			return harness::asleep_in(run.pid(), harness::call::sleep) &&
				harness::asleep_in(second, harness::call::sleep);
		},
		60s));
	EXPECT_FALSE(run.output_waiting());
	kill(run.pid(), SIGKILL);
	if (second > 0)
		kill(second, SIGKILL);
	// Its output ends as soon as both are gone, however long a loaded
	// machine takes to end them: once both have ended, no process holds it.
	EXPECT_TRUE(harness::eventually(
		[&] {
			return harness::ended(run.pid()) && (second <= 0 || harness::ended(second));
		},
		60s));
	EXPECT_TRUE(run.output_waiting()) << "its output is still held open";
	harness::outcome outcome = run.finish();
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
