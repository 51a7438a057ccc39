// Copies standard input to standard output a line at a time, each line
// shown as qfetch and qpeek show a queue's text on a terminal
// (shown_text.h): the characters of the user's locale that print as they
// are, and every other byte, and each backslash, as a backslash and three
// octal digits. The tour puts qpeek's and qfetch's lines through it where
// its own output is a terminal: there those programs write into the tour's
// pipes, so they pass a text's own bytes, which another user may have sent.
// It shows every line so wherever its own output goes, since the one who
// runs it has found the terminal.
//
// The line end passes as it is, and a last line without one stays without
// one. A zero byte, where a text would end, is shown as \000 and the line
// goes on after it. A line longer than the buffer is shown a piece at a
// time, each piece ending where a character ends, so that it is shown as
// the whole line would be: no byte is dropped, none passed as it is but by
// those rules.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "program_options.h"
#include "shown_text.h"

namespace {

constexpr char usage[] = "usage: qshow\n";

constexpr char what_it_does[] =
	"Copies its standard input to its standard output, each line shown as qfetch\n"
	"shows a queue's text on a terminal: what does not print as a backslash and\n"
	"three octal digits.";

// Its page is the tour's, which tells of the helpers.
constexpr helper_help help_text{.name = "qshow",
				.what = what_it_does,
				.usage = usage,
				.page = "unixdemos-tour",
				.source = "tour/unixdemos-tour.1"};

// A piece of a line: the bytes read since the last piece was shown, which
// hold no zero byte and no line end.
constexpr std::size_t piece_size = 4096;
unsigned char piece[piece_size];
char shown[shown_size(piece_size)];

void show(const unsigned char *bytes, std::size_t size)
{
	for_a_terminal(bytes, size, shown);
	std::fputs(shown, stdout);
}

// How many of the bytes hold whole characters: all but those of a
// character at their end that the bytes to come may finish, which mbrtowc
// finds as for_a_terminal does, each byte that begins none standing alone.
std::size_t whole_characters(const unsigned char *bytes, std::size_t size)
{
	std::mbstate_t state{};
	for (std::size_t i = 0; i < size;) {
		std::size_t length = std::mbrtowc(
			nullptr, reinterpret_cast<const char *>(bytes + i), size - i, &state);
		if (length == static_cast<std::size_t>(-2))
			return i;
		if (length == static_cast<std::size_t>(-1)) {
			state = std::mbstate_t{};
			length = 1;
		}
		i += length;
	}
	return size;
}

} // namespace

int main(int argc, char *argv[])
{
	if (int status = answer_helper_option(argc, argv, help_text); status >= 0)
		return status;
	if (argc > 1) {
		std::fputs(usage, stderr);
		return 2;
	}
	read_terminal_characters();
	std::size_t held = 0;
	for (int c; (c = getc_unlocked(stdin)) != EOF;) {
		if (c == '\n' || c == '\0') {
			// What is held ends here: no byte after it finishes a
			// character of it.
			show(piece, held);
			held = 0;
			if (c == '\n') {
				putc_unlocked('\n', stdout);
			} else {
				char zero[5];
				zero[escape(0, zero, 0)] = '\0';
				std::fputs(zero, stdout);
			}
			continue;
		}
		piece[held++] = static_cast<unsigned char>(c);
		if (held < piece_size)
			continue;
		// The piece is full: its whole characters are shown, and the
		// bytes of one that the next may finish (fewer than MB_LEN_MAX)
		// begin the next piece.
		std::size_t whole = whole_characters(piece, held);
		if (held - whole >= MB_LEN_MAX)
			whole = held;
		show(piece, whole);
		std::memmove(piece, piece + whole, held - whole);
		held -= whole;
	}
	// The reason, before showing the rest may change errno.
	int read_error = ferror_unlocked(stdin) != 0 ? errno : 0;
	show(piece, held);
	int status = 0;
	if (read_error != 0) {
		std::fprintf(stderr, "qshow: standard input: %s\n", std::strerror(read_error));
		status = 1;
	}
	if (std::fflush(stdout) == 0 && ferror_unlocked(stdout) == 0)
		return status;
	std::fprintf(stderr, "qshow: standard output: %s\n", std::strerror(errno));
	return 1;
}
