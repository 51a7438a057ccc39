#ifndef SHOWN_TEXT_H
#define SHOWN_TEXT_H

#include <cstddef>

// How a queue's text, which any user may have sent, is shown on a terminal:
// as the terminal's characters where they print, and every other byte as a
// backslash and three octal digits, so that nothing another user sent acts
// on the terminal. The programs that print a queue's text show it so on a
// terminal and pass its own bytes through a pipe or into a file.

// The room a shown text of size bytes needs: four bytes for each byte, and
// the zero that ends it.
constexpr std::size_t shown_size(std::size_t size)
{
	return size * 4 + 1;
}

// Writes the byte at text[end] as a backslash and three octal digits, and
// gives where the text goes on.
std::size_t escape(unsigned char byte, char *text, std::size_t end);

// Takes the user's locale for the terminal's characters (LC_CTYPE alone, from
// LC_ALL, LC_CTYPE or LANG): called once, and only for a terminal, before
// for_a_terminal. Where that locale cannot be had, the C locale's stays, in
// which only printing ASCII prints.
void read_terminal_characters();

// The bytes, up to the first zero byte and no further than size, as a
// terminal is to show them, into text, which holds shown_size(size) bytes,
// ended by a zero; gives the length. A character of the locale's charset
// comes as it is where the C library counts it as printing (mbrtowc, then
// iswprint) and it is not one of the Unicode Bidi_Control characters, which
// the C library counts as printing and which turn the direction of the text
// around them. Every byte of any other character, every byte that makes no
// character, and each backslash, so that an escape made here stands apart
// from one that was sent, is escaped.
std::size_t for_a_terminal(const unsigned char *bytes, std::size_t size, char *text);

#endif
