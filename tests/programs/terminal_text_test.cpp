// qfetch and qpeek on a terminal, in each kind of locale: a text that
// another user sent is shown in the terminal's own characters where they
// print, and never sent to it; through a pipe both pass the text's own
// bytes, whatever the locale.

#include <clocale>

#include "harness.h"
#include "qfetch_fixtures.h"
#include "queue_peer.h"

using fixtures::prompt;
using fixtures::receiver_queue;
using fixtures::result_line;
using namespace std::chrono_literals;

namespace {

// A reversed quotation mark (U+201B, whose last byte is a C1 control's in
// an eight-bit charset), a printing UTF-8 letter, a control sequence and a
// right-to-left override.
const std::string sent = "\xe2\x80\x9b"
			 "caf\xc3\xa9 \x1b[2J \xe2\x80\xae!";

struct locale_case {
	const char *name;
	const char *locale; // as LC_ALL names it
	std::string shown;
};

void PrintTo(const locale_case &row, std::ostream *out)
{
	*out << row.name;
}

// Why the locale cannot be had here, empty where it can.
std::string missing(const char *locale)
{
	std::string why;
	if (std::setlocale(LC_CTYPE, locale) == nullptr)
		why = std::string("the locale ") + locale +
			" is not installed here (apt-get install locales-all)";
	std::setlocale(LC_CTYPE, "C");
	return why;
}

class OnATerminal : public ::testing::TestWithParam<locale_case> {};

} // namespace

TEST_P(OnATerminal, QfetchShowsTheTextInTheLocalesCharacters)
{
	ENTER_PRIVATE_IPC();
	const locale_case &c = GetParam();
	if (std::string why = missing(c.locale); !why.empty())
		SKIP_BECAUSE(why);
	int queue = receiver_queue();
	peer::send(queue, 2, sent);
	peer::send(queue, 2, sent);
	const std::vector<std::string> env = {std::string("LC_ALL=") + c.locale};
	harness::terminal_run receiver({.argv = {QFETCH}, .env = env});
	EXPECT_EQ(receiver.read_for(5s, prompt), prompt);
	receiver.type("2\n");
	harness::outcome outcome = receiver.finish();
	EXPECT_EQ(outcome.out, result_line(c.shown));
	EXPECT_EQ(outcome.err, "");
	EXPECT_TRUE(outcome.exited_with(0)) << outcome.status;

	outcome = harness::run({.argv = {QFETCH}, .input = "2\n", .env = env});
	EXPECT_EQ(outcome.out, result_line(sent));
	EXPECT_TRUE(outcome.exited_with(0)) << outcome.status;
}

TEST_P(OnATerminal, QpeekShowsTheTextInTheLocalesCharacters)
{
	ENTER_PRIVATE_IPC();
	const locale_case &c = GetParam();
	if (std::string why = missing(c.locale); !why.empty())
		SKIP_BECAUSE(why);
	int queue = receiver_queue();
	peer::send(queue, 2, sent);
	const std::vector<std::string> env = {std::string("LC_ALL=") + c.locale};
	harness::outcome outcome =
		harness::terminal_run({.argv = {QPEEK, "qfetch"}, .env = env}).finish();
	EXPECT_EQ(outcome.out, "  type 2   " + c.shown + "\n");
	EXPECT_EQ(outcome.err, "");
	EXPECT_TRUE(outcome.exited_with(0)) << outcome.status;

	outcome = harness::run({.argv = {QPEEK, "qfetch"}, .env = env});
	EXPECT_EQ(outcome.out, "  type 2   " + sent + "\n");
	EXPECT_TRUE(outcome.exited_with(0)) << outcome.status;
	EXPECT_EQ(peer::take_all(queue), (std::vector<peer::message>{{2, sent}}));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Locales, OnATerminal,
	::testing::Values(
		locale_case{"Utf8", "C.UTF-8",
			"\xe2\x80\x9b" "caf\xc3\xa9 \\033[2J \\342\\200\\256!"},
		locale_case{"C", "C",
			"\\342\\200\\233caf\\303\\251 \\033[2J \\342\\200\\256!"},
		locale_case{"Latin1", "en_US.ISO-8859-1",
			"\xe2\\200\\233" "caf\xc3\xa9 \\033[2J \xe2\\200\xae!"}),
	harness::row_name);
// clang-format on
