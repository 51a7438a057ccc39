#include "verdict.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include <sys/ipc.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "contract.h"
#include "harness.h"
#include "tracer.h"

namespace moments {

namespace {

using contract::place;

// SIGTERM as "15 (TERM)"; 33, which has no name, as "33".
constexpr harness::signal_form as_numbered = harness::signal_form::numbered;

// Where the message can be at the end of a run of the case, and the lines
// and status that go with each place.
struct outcome {
	place where;
	std::string out;
	std::vector<std::string> err; // any of these
	std::optional<std::vector<peer::message>> left;
	int status() const { return contract::status_of(where); }
};

std::vector<peer::message> untouched(const kase &c)
{
	if (c.q->kind == queue::full)
		return {five()};
	return {five(), three()};
}

// What standard error holds of the lines the run writes to it: nothing
// where it refuses every line; where it stalls and a signal ends the run,
// a line that says the message is safe may be cut short.
std::vector<std::string> on_error(const kase &c, std::vector<std::string> lines, bool interrupted,
				  place where)
{
	if (c.err->kind == error::refuses)
		return {""};
	if (c.err->kind == error::stalls && interrupted && where != place::lost)
		lines.push_back("");
	return lines;
}

// The message lost: in its line, or, where standard error refuses it,
// missing.
outcome lost(const kase &c, const std::vector<std::string> &reasons,
	     std::optional<std::vector<peer::message>> left, bool interrupted)
{
	if (c.err->kind == error::refuses)
		return {place::missing, "", {""}, std::move(left)};
	std::vector<std::string> lines;
	for (const std::string &r : reasons)
		lines.push_back(fixtures::five_lost(r, c.q->reason));
	return {place::lost, "", on_error(c, lines, interrupted, place::lost), std::move(left)};
}

outcome back(const kase &c, const std::vector<std::string> &reasons,
	     std::vector<peer::message> left, bool interrupted)
{
	std::vector<std::string> lines;
	for (const std::string &r : reasons)
		lines.push_back(fixtures::five_back(r));
	return {place::back, "", on_error(c, lines, interrupted, place::back), std::move(left)};
}

outcome not_taken(const kase &c, bool interrupted)
{
	return {place::not_taken,
		"",
		on_error(c, {""}, interrupted, place::not_taken),
		untouched(c)};
}

// Every outcome that the page allows in the case; the first is the one of a
// run that no signal reached.
std::vector<outcome> allowed(const kase &c, bool interrupted, const moment_place &at)
{
	const std::string reason = c.out->reason;
	std::vector<std::string> output_reasons = {reason};
	if (interrupted)
		output_reasons.push_back("Interrupted system call");
	std::vector<outcome> all;
	if (c.out->kind == output::hung_up) {
		std::vector<std::string> lines;
		for (const std::string &r : output_reasons)
			lines.push_back("qfetch: standard output: " + r + "\n");
		all.push_back({place::not_taken,
			       "",
			       on_error(c, lines, interrupted, place::not_taken),
			       untouched(c)});
		if (interrupted)
			all.push_back(not_taken(c, interrupted));
		return all;
	}
	outcome shown{place::shown, fixtures::result_line("five"), {""}, std::nullopt};
	if (c.q->kind == queue::room)
		shown.left = std::vector<peer::message>{three()};
	else if (c.q->kind == queue::full)
		shown.left = std::vector<peer::message>{six()};
	if (c.out->kind == output::reads) {
		all.push_back(shown);
	} else if (c.q->kind == queue::room) {
		all.push_back(back(c, output_reasons, {three(), five()}, interrupted));
	} else if (c.q->kind == queue::full && c.sig->stopped_for >= long_stop) {
		// The room that came back during the stop: the put-back's last
		// attempt, or the one it was making, finds it.
		if (at.before_last_send)
			all.push_back(back(c, {reason}, {five()}, interrupted));
		else
			all.push_back(lost(c, {reason}, std::vector<peer::message>{}, interrupted));
	} else {
		all.push_back(lost(c, output_reasons, shown.left, interrupted));
	}
	if (interrupted)
		all.push_back(not_taken(c, interrupted));
	return all;
}

bool matches(const outcome &o, const observed &seen)
{
	if (seen.out != o.out)
		return false;
	if (std::find(o.err.begin(), o.err.end(), seen.err) == o.err.end())
		return false;
	if (o.left.has_value())
		return !seen.queue_gone && seen.left == *o.left;
	return seen.queue_gone;
}

std::size_t count_of(const std::string &text, const std::string &part)
{
	std::size_t n = 0;
	for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; ++at)
		++n;
	return n;
}

// How many copies of five the run left: shown, on the queue, in lost lines.
std::size_t copies_of_five(const observed &seen)
{
	std::size_t copies = count_of(seen.out, "message rcvd is five\n");
	for (const peer::message &m : seen.left)
		copies += m == five() ? 1U : 0U;
	return copies + count_of(seen.err, "; " + fixtures::five_as_written + "\n");
}

// A run's lines and the queue, as a problem shows them.
std::string shown_as(const observed &seen)
{
	return ending_of(seen) + ", stderr " + in_quotes(seen.err) +
		(seen.out.empty() ? "" : ", stdout " + in_quotes(seen.out)) + ", " + list_of(seen);
}

// The message in exactly one place, or missing with status 4.
void check_placement(const observed &seen, std::vector<std::string> &problems)
{
	// A run given up was killed by the tracer, which lost what it held.
	std::size_t copies = seen.killed ? 1 : copies_of_five(seen);
	bool status_4 = WIFEXITED(seen.status) && WEXITSTATUS(seen.status) == 4 && !seen.killed;
	if (!contract::accounted(copies, status_4))
		problems.push_back(
			"the message is in " + std::to_string(copies) + " places (" +
			shown_as(seen) +
			"); the page: shown once, back on the queue, or in one lost line, "
			"and missing only with status 4");
}

// Its status, or its signal, against the lines it wrote.
void check_contract(const kase &c, const observed &seen, std::vector<std::string> &problems)
{
	std::size_t shown = count_of(seen.out, fixtures::result_head);
	contract::said told = contract::what_error_said(seen.err);
	std::string problem;
	if (WIFEXITED(seen.status)) {
		problem = contract::exit_problem(
			WEXITSTATUS(seen.status), shown, 0, told, c.err->kind == error::refuses);
	} else if (WIFSIGNALED(seen.status)) {
		int signal = WTERMSIG(seen.status);
		bool was_sent = seen.sent && (signal == c.sig->signal || signal == c.sig->second);
		problem = contract::signal_problem(signal, was_sent, false, shown, told);
	}
	if (!problem.empty())
		problems.push_back(shown_as(seen) + ": " + problem);
}

// A run that no signal that ends it reached ends as the same run without
// one.
void check_unended(const observed &seen, const std::vector<outcome> &may,
		   std::vector<std::string> &problems)
{
	const outcome &plain = may.front();
	if (!matches(plain, seen) || !WIFEXITED(seen.status) ||
	    WEXITSTATUS(seen.status) != plain.status()) {
		std::string expected = "exit " + std::to_string(plain.status()) + ", stderr " +
			in_quotes(plain.err.front());
		problems.push_back(shown_as(seen) + "; the page" +
				   (seen.sent ? " (a signal that does nothing, or a stop)" : "") +
				   ": " + expected + ", the message " +
				   contract::name_of(plain.where));
	}
	if (seen.whole > longest_run) {
		char text[240];
		std::snprintf(text,
			      sizeof text,
			      "the run took, from its answer, %.2f s of the time it was given "
			      "(stops aside, and %.2f s more that the machine held it up); the "
			      "page: the put-back waits at most five seconds",
			      seen.whole,
			      seen.held_whole);
		problems.emplace_back(text);
	}
}

// A run that a signal that ends it reached ends by that signal, its message
// in one of the places allowed, or with status 4 where it is missing.
void check_ended(const kase &c, const observed &seen, const moment_place &at,
		 const std::vector<outcome> &may, std::vector<std::string> &problems)
{
	const outcome *found = nullptr;
	for (const outcome &o : may)
		if (matches(o, seen))
			found = &o;
	if (found == nullptr) {
		problems.push_back(shown_as(seen) +
				   "; the page: the message shown, back on the queue (its line "
				   "says so), in the lost line, or not taken, with nothing else "
				   "written");
		return;
	}
	if (at.before_the_hold && found->where != place::not_taken)
		problems.push_back(shown_as(seen) +
				   "; the page: a signal that comes as qfetch gets ready to "
				   "take ends the run just before the receive, with nothing "
				   "taken");
	int signal = c.sig->signal;
	if (found->where == place::missing) {
		// Status 4 is the one sign that the message is gone: no signal
		// may take its place.
		if (!WIFEXITED(seen.status) || WEXITSTATUS(seen.status) != 4)
			problems.push_back(shown_as(seen) +
					   "; the page: a run whose message is lost and "
					   "whose lost line is refused ends with status 4, "
					   "whatever signal comes");
	} else if (WIFSIGNALED(seen.status)) {
		if (WTERMSIG(seen.status) != signal)
			problems.push_back(shown_as(seen) +
					   "; the page: the first signal that came ends "
					   "the run: " +
					   harness::signal_name(signal, as_numbered));
	} else {
		// A signal sent as exit_group begins meets a process that is
		// ending already; one that the parent blocked, sent once every
		// line is written, finds the parent's mask back and waits.
		bool may_exit = at.at_exit_group ||
			(c.par->kind == parent::all_blocked && at.after_last_write);
		if (!may_exit || WEXITSTATUS(seen.status) != may.front().status() ||
		    !matches(may.front(), seen))
			problems.push_back(shown_as(seen) +
					   "; the page: the run ends by the signal, " +
					   harness::signal_name(signal, as_numbered) +
					   ", with its message " + contract::name_of(found->where));
	}
	if (seen.after_signal > longest_after_signal) {
		char text[320];
		std::snprintf(text,
			      sizeof text,
			      "%s %.2f s after the signal, of the time it was given (%.2f s more "
			      "that the machine held it up); the page: once a signal that ends "
			      "the run has come nothing waits but a lost line that standard "
			      "error does not take",
			      ending_of(seen).c_str(),
			      seen.after_signal,
			      seen.held_after_signal);
		problems.emplace_back(text);
	}
}

} // namespace

std::string in_quotes(const std::string &text)
{
	std::string shown = "\"";
	for (char c : text) {
		auto byte = static_cast<unsigned char>(c);
		if (byte == '\n') {
			shown += "\\n";
		} else if (byte == '"' || byte == '\\') {
			shown += '\\';
			shown += static_cast<char>(byte);
		} else if (byte < ' ' || byte > '~') {
			char octal[8];
			std::snprintf(octal, sizeof octal, "\\%03o", byte);
			shown += octal;
		} else {
			shown += static_cast<char>(byte);
		}
	}
	return shown + "\"";
}

std::string list_of(const observed &seen)
{
	if (seen.queue_gone)
		return "queue removed";
	std::string text = "queue [";
	for (std::size_t i = 0; i < seen.left.size(); ++i)
		text += (i == 0 ? "" : " ") + std::to_string(seen.left[i].type) +
			(seen.left[i].text.empty() ? "" : ":" + in_quotes(seen.left[i].text));
	return text + "]";
}

std::string ending_of(const observed &seen)
{
	char text[240];
	if (seen.killed)
		std::snprintf(text,
			      sizeof text,
			      "still running %.1f s after %s, of the time it was given (and %.1f s "
			      "more that the machine held it up), waiting in %s",
			      seen.sent ? seen.after_signal : seen.whole,
			      seen.sent ? "the signal" : "its answer",
			      seen.sent ? seen.held_after_signal : seen.held_whole,
			      seen.asleep_in.c_str());
	else if (WIFSIGNALED(seen.status))
		std::snprintf(text,
			      sizeof text,
			      "ended by signal %s",
			      harness::signal_name(WTERMSIG(seen.status), as_numbered).c_str());
	else
		std::snprintf(text, sizeof text, "exit %d", WEXITSTATUS(seen.status));
	return text;
}

moment_place place_of(const observed &plain, std::size_t moment)
{
	moment_place place;
	std::size_t last_write = 0;
	for (std::size_t i = 0; i < plain.window.size(); ++i)
		if (plain.window[i].number == SYS_write && !plain.window[i].entry)
			last_write = i;
	place.after_last_write = moment > last_write;
	std::optional<std::size_t> last_entry, last_exit;
	bool last_waits = false;
	for (std::size_t i = 0; i < plain.window.size(); ++i) {
		tracer::call_stop call;
		call.number = plain.window[i].number;
		call.args[0] = plain.window[i].first_arg;
		if (!tracer::is_send(call))
			continue;
		if (plain.window[i].entry) {
			last_entry = i;
			last_waits = (plain.window[i].flags & IPC_NOWAIT) == 0;
		} else {
			last_exit = i;
		}
	}
	std::optional<std::size_t> hold;
	for (std::size_t i = 0; i < plain.window.size() && !hold; ++i) {
		tracer::call_stop call;
		call.number = plain.window[i].number;
		call.args[0] = plain.window[i].first_arg;
		if (plain.window[i].entry && plain.window[i].number == SYS_rt_sigprocmask)
			hold = i;
		else if (plain.window[i].entry && tracer::is_receive(call) && i > 0)
			hold = i - 1;
	}
	place.before_the_hold = hold.has_value() && moment <= *hold;
	if (last_entry && last_exit)
		place.before_last_send = last_waits ? moment <= *last_exit : moment < *last_entry;
	const stop_seen &s = plain.window[moment];
	place.at_exit_group = s.entry && s.number == SYS_exit_group;
	return place;
}

std::vector<std::string> verdict(const kase &c, const observed &seen, const moment_place &place)
{
	std::vector<std::string> problems;
	if (!seen.error.empty()) {
		problems.push_back("the run could not be made: " + seen.error);
		return problems;
	}
	check_placement(seen, problems);
	if (seen.killed) {
		const bool ends = seen.sent && c.sig->kind == effect::ends;
		problems.push_back(ending_of(seen) + "; the page: " +
				   (ends ? "a signal that ends the run cuts short the write or the "
					   "put-back that waits, and ends the run once the message "
					   "is safe"
					 : "the put-back waits for room for at most five seconds"));
		return problems;
	}
	check_contract(c, seen, problems);
	const bool ends = seen.sent && c.sig->kind == effect::ends;
	std::vector<outcome> may = allowed(c, ends, place);
	if (ends)
		check_ended(c, seen, place, may, problems);
	else
		check_unended(seen, may, problems);
	return problems;
}

} // namespace moments
