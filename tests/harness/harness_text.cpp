// Text as the tests take it apart, and the names they give signals.

#include <csignal>
#include <cstring>
#include <sstream>

#include "harness.h"

namespace harness {

// A newline ends a line rather than starting another, so "a\nb\n" gives two lines, "a\n\nb" three
// and empty text none.
std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line))
		lines.push_back(line);
	return lines;
}

std::string signal_name(int signal, signal_form form)
{
	// Null for a number without a known abbreviation, so each form has its fallback. Signal 15
	// gives "Signal15TERM", "15 (TERM)" or "SIGTERM".
	const char *abbreviation = sigabbrev_np(signal);
	std::string number = std::to_string(signal);
	switch (form) {
	case signal_form::row:
		return "Signal" + number + (abbreviation != nullptr ? abbreviation : "");
	case signal_form::numbered:
		return number +
			(abbreviation != nullptr ? std::string(" (") + abbreviation + ")" : "");
	case signal_form::constant:
		return abbreviation != nullptr ? std::string("SIG") + abbreviation
					       : "signal " + number;
	}
	return number;
}

} // namespace harness
