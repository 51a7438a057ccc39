// What a terminal is shown of a text that another user sent, in each kind of
// locale: the terminal's printing characters as they are, every other byte
// as a backslash and three octal digits. In-process: the room that qfetch
// and qpeek share (common/shown_text.h), through its own reading of the
// locale.

#include <array>
#include <clocale>
#include <cstdlib>

#include "harness.h"
#include "shown_text.h"

namespace {

// The kinds of locale, each the index of its column in a text's row.
struct locale_kind {
	const char *name;
	const char *locale; // as LC_ALL names it
	std::size_t column;
};

const locale_kind utf8{.name = "Utf8", .locale = "C.UTF-8", .column = 0};
const locale_kind plain{.name = "C", .locale = "C", .column = 1};
const locale_kind latin1{.name = "Latin1", .locale = "en_US.ISO-8859-1", .column = 2};

// A text as it was sent, and as a terminal is shown it in each kind of
// locale, in the order above.
struct text_case {
	const char *name;
	std::string sent;
	std::array<std::string, 3> shown;
};

// The locale, read as a program reads it for a terminal, from LC_ALL, for
// as long as this lives; why it could not be had, empty when it was. The C
// locale comes back at the end.
struct in_locale {
	std::string why;
	explicit in_locale(const char *name)
	{
		setenv("LC_ALL", name, 1);
		read_terminal_characters();
		const char *now = std::setlocale(LC_CTYPE, nullptr);
		if (now == nullptr || std::string(now) != name)
			why = std::string("the locale ") + name +
				" is not installed here (apt-get install locales-all)";
	}
	~in_locale()
	{
		std::setlocale(LC_CTYPE, "C");
		unsetenv("LC_ALL");
	}
	in_locale(const in_locale &) = delete;
	in_locale &operator=(const in_locale &) = delete;
};

// A row's name, where GoogleTest prints its value.
void PrintTo(const locale_kind &kind, std::ostream *out)
{
	*out << kind.name;
}
void PrintTo(const text_case &text, std::ostream *out)
{
	*out << text.name;
}

class ShownText : public ::testing::TestWithParam<std::tuple<locale_kind, text_case>> {};

std::string shown(const std::string &sent)
{
	std::string text(shown_size(sent.size()), 'X');
	std::size_t length = for_a_terminal(
		reinterpret_cast<const unsigned char *>(sent.data()), sent.size(), text.data());
	EXPECT_EQ(text[length], '\0');
	return text.substr(0, length);
}

} // namespace

TEST_P(ShownText, ShowsWhatTheTerminalPrintsAndEscapesTheRest)
{
	const auto &[kind, text] = GetParam();
	in_locale taken(kind.locale);
	if (!taken.why.empty())
		SKIP_BECAUSE(taken.why);
	EXPECT_EQ(shown(text.sent), text.shown[kind.column]);
}

// The Bidi_Control characters are escaped in every charset that has them,
// whatever the C library says of them: ISO 8859-8 has the two marks, at
// 0xfd and 0xfe, where the C library finds a printing character.
TEST(ShownText, EscapesTheDirectionMarksOfAnEightBitCharset)
{
	in_locale taken("he_IL.ISO-8859-8");
	if (!taken.why.empty())
		SKIP_BECAUSE(taken.why);
	EXPECT_EQ(shown("a\xfd"
			"b\xfe"
			"c\xe0"),
		  "a\\375b\\376c\xe0");
}

// clang-format off
const text_case hostile_texts[] = {
	{"PrintingAscii", "Hello, world! ~{}[]()",
		{"Hello, world! ~{}[]()", "Hello, world! ~{}[]()", "Hello, world! ~{}[]()"}},
	{"ControlSequence", "\x1b[2J\x1b[31mred",
		{"\\033[2J\\033[31mred", "\\033[2J\\033[31mred", "\\033[2J\\033[31mred"}},
	{"WindowTitle", "\x1b]0;owned\x07",
		{"\\033]0;owned\\007", "\\033]0;owned\\007", "\\033]0;owned\\007"}},
	{"Clipboard", "\x1b]52;c;cm0gLXJm\x1b\\",
		{"\\033]52;c;cm0gLXJm\\033\\134", "\\033]52;c;cm0gLXJm\\033\\134",
		 "\\033]52;c;cm0gLXJm\\033\\134"}},
	{"DeviceControl", "\x1bP+q544e\x1b\\",
		{"\\033P+q544e\\033\\134", "\\033P+q544e\\033\\134", "\\033P+q544e\\033\\134"}},
	{"CarriageReturn", "fine\roverwritten",
		{"fine\\015overwritten", "fine\\015overwritten", "fine\\015overwritten"}},
	{"Backspace", "ab\b\bXY", {"ab\\010\\010XY", "ab\\010\\010XY", "ab\\010\\010XY"}},
	{"Delete", "x\x7fy", {"x\\177y", "x\\177y", "x\\177y"}},
	{"Bell", "ding\x07", {"ding\\007", "ding\\007", "ding\\007"}},
	{"TabAndLineEnd", "a\tb\nc", {"a\\011b\\012c", "a\\011b\\012c", "a\\011b\\012c"}},
	{"FirstAndLastControl", std::string("\x01\x1f \x20", 4),
		{"\\001\\037  ", "\\001\\037  ", "\\001\\037  "}},
	{"Backslash", "\\033 is not ESC",
		{"\\134033 is not ESC", "\\134033 is not ESC", "\\134033 is not ESC"}},
	{"ControlIntroducerAsAByte", "\x9b" "31m", {"\\23331m", "\\23331m", "\\23331m"}},
	{"FirstAndLastC1AsBytes", "\x80\x9f", {"\\200\\237", "\\200\\237", "\\200\\237"}},
	{"ControlIntroducerInUtf8", "\xc2\x9b" "32m",
		{"\\302\\23332m", "\\302\\23332m", "\xc2\\23332m"}},
	{"NextLineInUtf8", "\xc2\x85", {"\\302\\205", "\\302\\205", "\xc2\\205"}},
	{"Overrides", "\xe2\x80\xad" "ab\xe2\x80\xae" "cd\xe2\x80\xac",
		{"\\342\\200\\255ab\\342\\200\\256cd\\342\\200\\254",
		 "\\342\\200\\255ab\\342\\200\\256cd\\342\\200\\254",
		 "\xe2\\200\xad" "ab\xe2\\200\xae" "cd\xe2\\200\xac"}},
	{"Embeddings", "\xe2\x80\xaa" "a\xe2\x80\xab",
		{"\\342\\200\\252a\\342\\200\\253", "\\342\\200\\252a\\342\\200\\253",
		 "\xe2\\200\xaa" "a\xe2\\200\xab"}},
	{"Isolates", "\xe2\x81\xa6" "a\xe2\x81\xa7" "b\xe2\x81\xa8" "c\xe2\x81\xa9",
		{"\\342\\201\\246a\\342\\201\\247b\\342\\201\\250c\\342\\201\\251",
		 "\\342\\201\\246a\\342\\201\\247b\\342\\201\\250c\\342\\201\\251",
		 "\xe2\\201\xa6" "a\xe2\\201\xa7" "b\xe2\\201\xa8" "c\xe2\\201\xa9"}},
	{"DirectionMarks", "\xe2\x80\x8e" "a\xe2\x80\x8f",
		{"\\342\\200\\216a\\342\\200\\217", "\\342\\200\\216a\\342\\200\\217",
		 "\xe2\\200\\216" "a\xe2\\200\\217"}},
	{"ArabicLetterMark", "\xd8\x9c" "a", {"\\330\\234a", "\\330\\234a", "\xd8\\234" "a"}},
	{"JustPastTheDirectionControls", "\xe2\x80\x8d|\xe2\x80\x90|\xe2\x80\xa9|\xe2\x80\xaf|\xe2\x81\xa5|\xe2\x81\xaa|\xd8\x9b|\xd8\x9d",
		{"\xe2\x80\x8d|\xe2\x80\x90|\\342\\200\\251|\xe2\x80\xaf|\\342\\201\\245|\xe2\x81\xaa|\xd8\x9b|\xd8\x9d",
		 "\\342\\200\\215|\\342\\200\\220|\\342\\200\\251|\\342\\200\\257|\\342\\201\\245|\\342\\201\\252|\\330\\233|\\330\\235",
		 "\xe2\\200\\215|\xe2\\200\\220|\xe2\\200\xa9|\xe2\\200\xaf|\xe2\\201\xa5|\xe2\\201\xaa|\xd8\\233|\xd8\\235"}},
	{"LineAndParagraphSeparators", "a\xe2\x80\xa8" "b\xe2\x80\xa9",
		{"a\\342\\200\\250b\\342\\200\\251", "a\\342\\200\\250b\\342\\200\\251",
		 "a\xe2\\200\xa8" "b\xe2\\200\xa9"}},
	{"Noncharacters", "\xef\xbf\xbe\xf4\x8f\xbf\xbf",
		{"\\357\\277\\276\\364\\217\\277\\277", "\\357\\277\\276\\364\\217\\277\\277",
		 "\xef\xbf\xbe\xf4\\217\xbf\xbf"}},
	{"ReversedQuotationMark", "\xe2\x80\x9b" "a",
		{"\xe2\x80\x9b" "a", "\\342\\200\\233a", "\xe2\\200\\233" "a"}},
	// Format characters that the C library counts as printing: invisible,
	// and nothing a terminal acts on.
	{"ZeroWidthSpaceByteOrderMarkAndTag", "a\xe2\x80\x8b" "b\xef\xbb\xbf" "c\xf3\xa0\x80\x81",
		{"a\xe2\x80\x8b" "b\xef\xbb\xbf" "c\xf3\xa0\x80\x81",
		 "a\\342\\200\\213b\\357\\273\\277c\\363\\240\\200\\201",
		 "a\xe2\\200\\213" "b\xef\xbb\xbf" "c\xf3\xa0\\200\\201"}},
	{"PrintingUtf8", "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80",
		{"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80",
		 "h\\303\\251llo \\342\\202\\254 \\360\\237\\230\\200",
		 "h\xc3\xa9llo \xe2\\202\xac \xf0\\237\\230\\200"}},
	{"PrintingLatin1", "caf\xe9 \xa0\xff",
		{"caf\\351 \\240\\377", "caf\\351 \\240\\377", "caf\xe9 \xa0\xff"}},
	{"InvalidUtf8", "\x80 \xbf \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xf8\x88\x80\x80\x80",
		{"\\200 \\277 \\300\\257 \\355\\240\\200 \\364\\220\\200\\200 \\370\\210\\200\\200\\200",
		 "\\200 \\277 \\300\\257 \\355\\240\\200 \\364\\220\\200\\200 \\370\\210\\200\\200\\200",
		 "\\200 \xbf \xc0\xaf \xed\xa0\\200 \xf4\\220\\200\\200 \xf8\\210\\200\\200\\200"}},
	{"SequenceCutShort", "\xe2\x82 end \xf0\x9f\x98",
		{"\\342\\202 end \\360\\237\\230", "\\342\\202 end \\360\\237\\230",
		 "\xe2\\202 end \xf0\\237\\230"}},
	{"UpToTheFirstZeroByte", std::string("a\x1b\0\x1b" "b", 5), {"a\\033", "a\\033", "a\\033"}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Texts, ShownText,
			 ::testing::Combine(::testing::Values(utf8, plain, latin1),
					    ::testing::ValuesIn(hostile_texts)),
			 harness::row_name);

// Nothing past the size given is read, however the text ends there: the
// sanitized build sees a read past it.
TEST(ShownText, ReadsNothingPastTheSizeGiven)
{
	in_locale taken("C.UTF-8");
	ASSERT_EQ(taken.why, "");
	const std::string sent = "ab\xf0\x9f\x98\x80";
	EXPECT_EQ(shown(sent.substr(0, 5)), "ab\\360\\237\\230");
	auto *cut = new unsigned char[3]{'x', 0xe2, 0x82};
	char text[shown_size(3)];
	EXPECT_EQ(std::string(text, for_a_terminal(cut, 3, text)), "x\\342\\202");
	delete[] cut;
}
