/*
 * Judges what a run left behind (its exit status or signal, its result lines, its standard error)
 * against the promise. what_error_said sorts the error text into one of the forms of said, and
 * exit_problem and signal_problem take that form with the counts and return the first breach they
 * find as a sentence. Nothing here keeps state between calls.
 */
#include "contract.h"

#include <algorithm>
#include <csignal>
#include <iterator>

#include "qfetch_fixtures.h"

namespace contract {

namespace {

// False when the text is the tail alone: something must stand before it.
bool ends_in(const std::string &text, const std::string &tail)
{
	return text.size() > tail.size() &&
		text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

const char *name_of(place where)
{
	switch (where) {
	case place::not_taken:
		return "not taken";
	case place::shown:
		return "shown";
	case place::back:
		return "back";
	case place::lost:
		return "lost";
	case place::missing:
		return "missing";
	}
	return "?";
}

int status_of(place where)
{
	switch (where) {
	case place::shown:
		return 0;
	case place::not_taken:
		return 1;
	case place::back:
		return 2;
	case place::lost:
		return 3;
	case place::missing:
		return 4;
	}
	return -1;
}

said what_error_said(const std::string &err)
{
	if (err.empty())
		return said::nothing;
	// The first newline must also be the last character. In "a\nb\n" it stands at 1, not at 3, so
	// two lines are unknown, as is a line without its end.
	bool one_line = err.back() == '\n' && err.find('\n') == err.size() - 1;
	if (!one_line || err.rfind(fixtures::output_failed, 0) != 0)
		return said::unknown;
	if (err.find(fixtures::message_lost) != std::string::npos)
		return said::lost;
	if (ends_in(err, fixtures::back_on_queue))
		return said::back;
	if (err.find(';') == std::string::npos)
		return said::plain;
	return said::unknown;
}

// Two copies break the promise whatever the status; none at all passes only with status 4.
bool accounted(std::size_t copies, bool status_4)
{
	return copies == 1 || (copies == 0 && status_4);
}

std::string exit_problem(int status, std::size_t shown, std::size_t empty_lines, said told,
			 bool error_refused)
{
	switch (status) {
	case 0:
		if (shown != 1 || told != said::nothing)
			return "exited 0 but its line did not show a message (" +
				std::to_string(shown) + " shown, " + std::to_string(empty_lines) +
				" empty)";
		break;
	case 1:
		if (shown != 0 || (told != said::nothing && told != said::plain))
			return "exited 1 but did not show that it took nothing";
		break;
	case 2:
		// A standard error that refused every line excuses the missing words here, but not under
		// status 3, which claims that its line was written.
		if (shown != 0 || (told != said::back && !error_refused))
			return "exited 2 but did not say that the message is back";
		break;
	case 3:
		if (shown != 0 || told != said::lost || error_refused)
			return "exited 3 but did not write its lost line";
		break;
	case 4:
		if (shown != 0 || !error_refused)
			return "exited 4 but its standard error took every line";
		break;
	default:
		return "exited with an unknown status";
	}
	return "";
}

std::string signal_problem(int signal, bool was_sent, bool ignored, std::size_t shown, said told)
{
	if (!was_sent || fixtures::harmless(signal) || ignored)
		return "ended by a signal that should not end it";
	if ((told == said::back || told == said::lost) && shown != 0)
		return "showed its line and also said it did not";
	return "";
}

} // namespace contract
