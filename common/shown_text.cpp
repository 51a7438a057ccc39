#include "shown_text.h"

#include <clocale>
#include <cwchar>
#include <cwctype>

namespace {

// The Unicode Bidi_Control characters: the marks U+061C, U+200E and U+200F,
// the embeddings, overrides and their end, U+202A to U+202E, and the
// isolates and their end, U+2066 to U+2069. Any of them may make a terminal
// show the text in another order than it was sent.
bool turns_direction(wint_t character)
{
	return character == 0x061c || character == 0x200e || character == 0x200f ||
		(character >= 0x202a && character <= 0x202e) ||
		(character >= 0x2066 && character <= 0x2069);
}

} // namespace

std::size_t escape(unsigned char byte, char *text, std::size_t end)
{
	text[end++] = '\\';
	text[end++] = static_cast<char>('0' + (byte >> 6));
	text[end++] = static_cast<char>('0' + ((byte >> 3) & 7));
	text[end++] = static_cast<char>('0' + (byte & 7));
	return end;
}

void read_terminal_characters()
{
	std::setlocale(LC_CTYPE, "");
}

std::size_t for_a_terminal(const unsigned char *bytes, std::size_t size, char *text)
{
	std::size_t kept = 0;
	while (kept < size && bytes[kept] != '\0')
		++kept;
	std::mbstate_t state{};
	std::size_t end = 0;
	for (std::size_t i = 0; i < kept;) {
		wchar_t character = 0;
		std::size_t length = std::mbrtowc(
			&character, reinterpret_cast<const char *>(bytes + i), kept - i, &state);
		if (length == static_cast<std::size_t>(-1) ||
		    length == static_cast<std::size_t>(-2)) {
			// No character begins here, or the text ends inside one:
			// this byte stands alone, and the next begins afresh.
			state = std::mbstate_t{};
			end = escape(bytes[i++], text, end);
			continue;
		}
		bool shown = std::iswprint(static_cast<wint_t>(character)) != 0 &&
			!turns_direction(static_cast<wint_t>(character)) && bytes[i] != '\\';
		for (std::size_t last = i + length; i < last; ++i) {
			if (shown)
				text[end++] = static_cast<char>(bytes[i]);
			else
				end = escape(bytes[i], text, end);
		}
	}
	text[end] = '\0';
	return end;
}
