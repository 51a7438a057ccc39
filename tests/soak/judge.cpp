#include "judge.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/wait.h>

#include "harness.h"
#include "messages.h"
#include "qfetch_fixtures.h"

namespace soak {

namespace {

using std::chrono::milliseconds;

// How long a run may go on after a signal that ends it, of the time the
// machine gave it: the put-back's bound, and time for what the run does
// around it. The time that it, or the soak that reaps it, waited on a run
// queue for a processor is not counted: that is the machine's load, not a
// wait of qfetch's.
constexpr auto ending_within = fixtures::put_back_bound + 1500ms;

using sent_messages = std::map<std::uint64_t, peer::message>;

// Escapes the backslash and the quote as well, so the result can stand between quotes and be read
// back. An escape has three digits in every case, which keeps a digit that follows apart: a
// newline and then "1" become \0121.
std::string printable(const std::string &bytes)
{
	std::string text;
	for (char c : bytes) {
		auto byte = static_cast<unsigned char>(c);
		if (byte >= ' ' && byte <= '~' && byte != '\\' && byte != '"') {
			text += c;
			continue;
		}
		char octal[5];
		std::snprintf(octal, sizeof octal, "\\%03o", byte);
		text += octal;
	}
	return text;
}

// Reads a lost line's quoted text back into bytes; false when it is not the
// one way of writing them. The tests' decoding trusts the line it is given:
// here every backslash must start three octal digits of a byte, and the
// bytes must quote back to the same text.
bool quoted_one_way(const std::string &written, std::string &bytes)
{
	// Steps over a whole escape, the backslash and its three digits. A first digit above 3 would
	// not fit a byte: \377 is 255, \400 is refused.
	for (std::size_t at = written.find('\\'); at != std::string::npos;
	     at = written.find('\\', at + 4)) {
		std::string digits = written.substr(at + 1, 3);
		if (digits.size() < 3 ||
		    digits.find_first_not_of("01234567") != std::string::npos || digits[0] > '3')
			return false;
	}
	bytes = fixtures::decoded(written);
	// Catches escapes that were not needed: \101 stands for A, which printable writes as a plain
	// A, so the texts differ.
	return printable(bytes) == written;
}

std::string describe(const run &r)
{
	std::string signals;
	for (int signal : r.sent)
		signals += (signals.empty() ? "" : ",") +
			harness::signal_name(signal, harness::signal_form::constant);
	std::string started;
	for (int signal : r.ignored)
		started += (started.empty() ? ", started ignoring " : ",") +
			harness::signal_name(signal, harness::signal_form::constant);
	if (r.no_pending_signals)
		started += ", RLIMIT_SIGPENDING 0";
	started += blocked_names[static_cast<int>(r.mask)];
	if (r.supervised)
		started += ", supervised";
	std::string answer = r.answer;
	if (!answer.empty() && answer.back() == '\n')
		answer.pop_back();
	std::string ended;
	if (WIFSIGNALED(r.status))
		ended = "ended by " +
			harness::signal_name(WTERMSIG(r.status), harness::signal_form::constant);
	else
		ended = "status " + std::to_string(WEXITSTATUS(r.status));
	return "run " + std::to_string(r.index) + " (" + output_names[static_cast<int>(r.kind)] +
		(r.stderr_refused ? ", standard error refused" : "") + started + ", answer \"" +
		answer + "\", signals [" + signals + "], " + ended + ")";
}

// Whether the answer selects a message of that type, as msgrcv's type does.
bool selects(const std::string &answer, long type)
{
	char *end = nullptr;
	errno = 0;
	// The rest after the number is ignored, so "21\n" gives 21. An answer without a number, or
	// with one out of long's range, selects nothing.
	long wanted = std::strtol(answer.c_str(), &end, 10);
	if (end == answer.c_str() || errno != 0)
		return false;
	if (wanted == 0)
		return true;
	// A negative answer selects every type up to its absolute value: -5 takes types 1 to 5, but
	// not 6.
	return wanted > 0 ? type == wanted : type <= -wanted;
}

// Kuhn's matching: can each status-4 run be given one missing message of a
// type its answer selects, each message to one run?
bool assign(const std::vector<std::vector<std::size_t>> &can, std::size_t run_index,
	    std::vector<bool> &seen, std::vector<long> &owner)
{
	for (std::size_t message : can[run_index]) {
		if (seen[message])
			continue;
		// Marked before the recursion, so that one attempt visits a message once and cannot go
		// round in a circle.
		seen[message] = true;
		// A message that is taken can still be had if its owner can move. Say run 0 holds message
		// 0 but could also take 1, and run 1 can take only 0: run 0 moves to 1, and run 1 gets 0.
		if (owner[message] < 0 ||
		    assign(can, static_cast<std::size_t>(owner[message]), seen, owner)) {
			owner[message] = static_cast<long>(run_index);
			return true;
		}
	}
	return false;
}

} // namespace

void judgement::judge(const run &r)
{
	seen s = result_lines(r);
	said told = contract::what_error_said(r.shown_err);
	s.silent = s.shown.empty() && (told == said::nothing || told == said::plain);
	if (told == said::unknown)
		violation(describe(r) + " wrote an unknown line on standard error: \"" +
			  printable(r.shown_err) + "\"");
	if (told == said::lost)
		read_lost_line(r, s);
	if (seen_.size() <= static_cast<std::size_t>(r.index))
		seen_.resize(static_cast<std::size_t>(r.index) + 1);
	seen_[static_cast<std::size_t>(r.index)] = s;

	if (r.hung) {
		violation(describe(r) + " had not ended after " +
			  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(run_limit)
						 .count()) +
			  " s");
		return;
	}
	if (s.shown.size() > 1)
		violation(describe(r) + " showed " + std::to_string(s.shown.size()) + " lines");
	check_ending(r);
	if (WIFSIGNALED(r.status)) {
		check_signal(r, s, told);
		return;
	}
	if (!WIFEXITED(r.status)) {
		violation(describe(r) + " ended in an unknown way: " + std::to_string(r.status));
		return;
	}
	check_status(r, s, told);
}

// The whole result lines it showed, the filler of a full pipe aside.
judgement::seen judgement::result_lines(const run &r)
{
	seen s;
	const std::string &head = fixtures::result_head;
	for (std::size_t at = r.shown_out.find(head); at != std::string::npos;
	     at = r.shown_out.find(head, at + 1)) {
		std::size_t end = r.shown_out.find('\n', at);
		// A head with no newline after it is a line cut short, which shows no message. No later
		// head can have a newline either, so the search ends.
		if (end == std::string::npos)
			break;
		std::string text = r.shown_out.substr(at + head.size(), end - at - head.size());
		if (text.empty())
			++s.empty_lines;
		else
			s.shown.push_back(text);
	}
	return s;
}

// "...; type T, N bytes: "TEXT"\n"
void judgement::read_lost_line(const run &r, seen &s)
{
	const std::string &err = r.shown_err;
	const std::string &mark = fixtures::message_lost;
	// The search starts behind the mark, which what_error_said has already found in this line.
	std::size_t type_at = err.find("; type ", err.find(mark) + mark.size());
	std::size_t bytes_at = err.find(" bytes: \"", type_at);
	if (type_at == std::string::npos || bytes_at == std::string::npos ||
	    err.compare(err.size() - 2, 2, "\"\n") != 0) {
		violation(describe(r) + " wrote a lost line of an unknown form: \"" +
			  printable(err) + "\"");
		return;
	}
	// The 7 is the length of "; type ". From "; type 21, 152 bytes:" this cuts out "21, 152".
	std::string numbers = err.substr(type_at + 7, bytes_at - type_at - 7);
	char *end = nullptr;
	errno = 0;
	long type = std::strtol(numbers.c_str(), &end, 10);
	bool read = end != numbers.c_str() && std::strncmp(end, ", ", 2) == 0;
	unsigned long size = read ? std::strtoul(end + 2, &end, 10) : 0;
	// The second number must reach the end of the cut, so anything between it and " bytes" makes
	// the form unknown.
	if (!read || *end != '\0' || errno != 0) {
		violation(describe(r) + " wrote a lost line of an unknown form: \"" +
			  printable(err) + "\"");
		return;
	}
	s.lost = true;
	s.lost_message.type = type;
	s.lost_message.size = size;
	// The 9 is the length of the text from " bytes" to the opening quote; the 2 below takes off
	// the closing quote and the newline.
	std::size_t from = bytes_at + 9;
	s.lost_message.written = err.substr(from, err.size() - 2 - from);
}

// A signal that ends qfetch ends it promptly, whatever waits and whatever
// its parent blocked, a long stop's own time aside; with a reader that never
// reads, nothing else can.
void judgement::check_ending(const run &r)
{
	for (std::size_t i = 0; i < r.sent.size(); ++i) {
		int signal = r.sent[i];
		if (fixtures::harmless(signal) || signal == SIGPIPE || signal == SIGXFSZ ||
		    signal == SIGSTOP || signal == SIGKILL || r.ignores(signal))
			continue;
		clock_type::duration took = r.ended - r.sent_at[i];
		if (r.long_stop && r.continued_at > r.sent_at[i])
			took -= r.continued_at - std::max(r.stopped_at, r.sent_at[i]);
		auto not_given = std::chrono::duration_cast<clock_type::duration>(
			std::max(r.waited_at_end - r.waited_at[i], std::chrono::nanoseconds(0)) +
			std::max(r.soak_waited_at_end - r.soak_waited_at[i],
				 std::chrono::nanoseconds(0)));
		if (took - not_given > ending_within)
			violation(describe(r) + " was still running " +
				  std::to_string(
					  std::chrono::duration_cast<milliseconds>(took - not_given)
						  .count()) +
				  " ms after " +
				  harness::signal_name(signal, harness::signal_form::constant) +
				  ", of the time it was given (and " +
				  std::to_string(std::chrono::duration_cast<milliseconds>(not_given)
							 .count()) +
				  " ms more on a run queue, it or the soak)");
		break;
	}
	if (r.kind == output::stalled_reader && !WIFSIGNALED(r.status))
		violation(describe(r) +
			  " went on after its signal and exited, while its reader "
			  "had not read");
}

void judgement::check_signal(const run &r, const seen &s, said told)
{
	int signal = WTERMSIG(r.status);
	if (signal == SIGKILL) {
		// Only a supervisor's KILL, after its TERM and a grace: the TERM
		// should have ended the run, its message safe, long before.
		violation(describe(r) + " was still running when its supervisor's KILL came, " +
			  "after its TERM");
		return;
	}
	bool was_sent = std::find(r.sent.begin(), r.sent.end(), signal) != r.sent.end();
	std::string problem =
		contract::signal_problem(signal, was_sent, r.ignores(signal), s.shown.size(), told);
	if (!problem.empty())
		violation(describe(r) + " " + problem);
}

void judgement::check_status(const run &r, const seen &s, said told)
{
	std::string problem = contract::exit_problem(
		WEXITSTATUS(r.status), s.shown.size(), s.empty_lines, told, r.stderr_refused);
	if (!problem.empty())
		violation(describe(r) + " " + problem);
}

void judgement::account(const runner &field, int rivals, const std::vector<peer::message> &left)
{
	const sent_messages &sent = field.sent();
	for (const run &r : field.runs()) {
		place_shown(r, sent);
		place_lost(r, sent);
	}
	// All three kinds of place must be filled in before the loop below counts copies.
	place_left(left, sent);
	long shown = 0, back = 0, lost = 0;
	std::vector<std::uint64_t> missing;
	for (const auto &[id, message] : sent) {
		const place &p = places_[id];
		// Every appearance counts, so a message shown by one run and also on the queue has 2
		// copies and is a violation.
		std::size_t copies =
			p.shown_by.size() + p.lost_by.size() + static_cast<std::size_t>(p.back);
		if (copies == 0) {
			missing.push_back(id);
			continue;
		}
		if (copies > 1)
			in_many_places(id, message, p, copies);
		// These totals count messages, not copies, and a message in two kinds of place adds to
		// both.
		shown += p.shown_by.empty() ? 0 : 1;
		lost += p.lost_by.empty() ? 0 : 1;
		back += p.back > 0 ? 1 : 0;
	}
	std::size_t refused = match_missing(field.runs(), sent, missing);
	std::printf("messages: %zu sent (%ld by the soak, %zu by %d rivals); %ld shown once, "
		    "%ld back on the queue, %ld in a lost line, %zu missing with %zu runs of "
		    "status 4\n",
		    sent.size(),
		    field.own_sent(),
		    sent.size() - static_cast<std::size_t>(field.own_sent()),
		    rivals,
		    shown,
		    back,
		    lost,
		    missing.size(),
		    refused);
}

namespace {

// The bytes of a text as a terminal was shown it: a backslash and three
// octal digits stand for a byte; any other backslash stands for itself, and
// so tells a text that was not shown so.
std::string from_the_terminal(const std::string &shown)
{
	std::string bytes;
	for (std::size_t i = 0; i < shown.size(); ++i) {
		bool octal = shown[i] == '\\' && i + 3 < shown.size() &&
			std::all_of(shown.begin() + static_cast<long>(i) + 1,
				    shown.begin() + static_cast<long>(i) + 4,
				    [](char c) { return c >= '0' && c <= '7'; });
		if (!octal) {
			bytes += shown[i];
			continue;
		}
		bytes += static_cast<char>((shown[i + 1] - '0') << 6 | (shown[i + 2] - '0') << 3 |
					   (shown[i + 3] - '0'));
		i += 3;
	}
	return bytes;
}

} // namespace

void judgement::place_shown(const run &r, const sent_messages &sent)
{
	for (const std::string &text : seen_of(r).shown) {
		std::uint64_t id = id_in(text);
		auto found = sent.find(id);
		if (found == sent.end()) {
			violation(describe(r) + " showed a text no message has: \"" +
				  printable(text) + "\"");
			continue;
		}
		const peer::message &message = found->second;
		std::string name = "message m" + std::to_string(id) + " (type " +
			std::to_string(message.type) + ")";
		// A terminal is shown what it would act on, as a backslash and
		// three octal digits, and is sent no control byte.
		bool terminal = r.kind == output::terminal || r.kind == output::stopped_terminal ||
			r.kind == output::stopped_terminal_hung;
		if (terminal && std::any_of(text.begin(), text.end(), [](char c) {
			    auto byte = static_cast<unsigned char>(c);
			    return byte < ' ' || byte == 0x7f;
		    }))
			violation(describe(r) + " sent the terminal control bytes of " + name +
				  ": \"" + printable(text) + "\"");
		if ((terminal ? from_the_terminal(text) : text) != shown_part(message.text))
			violation(describe(r) + " showed " + name + " altered: \"" +
				  printable(text) + "\"");
		if (!selects(r.answer, message.type))
			violation(describe(r) + " showed " + name +
				  ", which its answer does not select");
		places_[id].shown_by.push_back(r.index);
	}
}

void judgement::place_lost(const run &r, const sent_messages &sent)
{
	const seen &s = seen_of(r);
	if (!s.lost)
		return;
	std::string bytes;
	if (!quoted_one_way(s.lost_message.written, bytes)) {
		violation(describe(r) + " wrote a lost text that is not quoted the one way: \"" +
			  s.lost_message.written + "\"");
		return;
	}
	std::uint64_t id = id_in(bytes);
	auto found = sent.find(id);
	// A text longer than its stated size is refused here, which also keeps the subtraction below
	// from wrapping round.
	if (found == sent.end() || bytes.size() > s.lost_message.size) {
		violation(describe(r) + " wrote a lost line no message has: \"" +
			  s.lost_message.written + "\"");
		return;
	}
	// The line may leave out zeros at the end, and the stated size tells how many: 17 bytes
	// written with a size of 152 get 135 zeros.
	bytes.append(s.lost_message.size - bytes.size(), '\0');
	const peer::message &message = found->second;
	std::string name = "message m" + std::to_string(id);
	if (bytes != message.text || s.lost_message.type != message.type)
		violation(describe(r) + " wrote " + name + " altered in its lost line: type " +
			  std::to_string(s.lost_message.type) + ", \"" + s.lost_message.written +
			  "\"");
	if (!selects(r.answer, message.type))
		violation(describe(r) + " lost " + name + ", which its answer does not select");
	places_[id].lost_by.push_back(r.index);
}

void judgement::place_left(const std::vector<peer::message> &left, const sent_messages &sent)
{
	for (const peer::message &message : left) {
		std::uint64_t id = id_in(message.text);
		auto found = sent.find(id);
		if (found == sent.end()) {
			violation("the queue holds a message no one sent: type " +
				  std::to_string(message.type) + ", \"" + printable(message.text) +
				  "\"");
			continue;
		}
		// Compares the type and the whole text, zeros included, since a put-back has to restore
		// the message exactly.
		if (message != found->second)
			violation("message m" + std::to_string(id) +
				  " is back on the queue altered: type " +
				  std::to_string(message.type) + ", \"" + printable(message.text) +
				  "\"");
		// A count and not a flag, so that a message put back twice shows up as two copies.
		++places_[id].back;
	}
}

void judgement::in_many_places(std::uint64_t id, const peer::message &message, const place &p,
			       std::size_t copies)
{
	std::string where;
	for (int index : p.shown_by)
		where += " shown by run " + std::to_string(index) + ";";
	for (int index : p.lost_by)
		where += " in the lost line of run " + std::to_string(index) + ";";
	if (p.back > 0)
		where += " on the queue " + std::to_string(p.back) + " time(s);";
	where.pop_back();
	violation("message m" + std::to_string(id) + " (type " + std::to_string(message.type) +
		  ") is in " + std::to_string(copies) + " places:" + where);
}

// Each status-4 run took one message that nothing holds any more; gives the
// number of those runs.
std::size_t judgement::match_missing(const std::vector<run> &runs, const sent_messages &sent,
				     const std::vector<std::uint64_t> &missing)
{
	std::vector<const run *> refused;
	// The status of a hung run is not taken as its own ending, so it explains no missing message.
	for (const run &r : runs)
		if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 4 && !r.hung)
			refused.push_back(&r);
	// For each refused run, the messages it could have taken, as positions in missing and not as
	// message ids.
	std::vector<std::vector<std::size_t>> can(refused.size());
	for (std::size_t i = 0; i < refused.size(); ++i)
		for (std::size_t m = 0; m < missing.size(); ++m)
			if (selects(refused[i]->answer, sent.at(missing[m]).type))
				can[i].push_back(m);
	std::vector<long> owner(missing.size(), -1);
	std::size_t matched = 0;
	for (std::size_t i = 0; i < refused.size(); ++i) {
		// Fresh for each run: a message tried in vain for one run may still be free to change
		// hands for the next.
		std::vector<bool> tried(missing.size(), false);
		if (assign(can, i, tried, owner))
			++matched;
	}
	// The pairing must use up both sides. With 3 messages missing and 2 runs matched, one message
	// is nowhere; with 3 runs and 2 messages, one run claims a message that is not missing.
	if (matched == missing.size() && matched == refused.size())
		return refused.size();
	for (std::size_t m = 0; m < missing.size(); ++m)
		if (owner[m] < 0)
			nowhere(runs, missing[m], sent.at(missing[m]));
	if (refused.size() > matched)
		violation(std::to_string(refused.size()) + " runs ended with status 4 but only " +
			  std::to_string(matched) +
			  " messages are missing that they can have taken");
	return refused.size();
}

// A run that a signal ended must have left what it took somewhere: those
// that left nothing and could have taken the message are named.
void judgement::nowhere(const std::vector<run> &runs, std::uint64_t id,
			const peer::message &message)
{
	// The suspects are only a hint for whoever reads the violation; no message is assigned to
	// them.
	std::string suspects;
	for (const run &r : runs)
		if (WIFSIGNALED(r.status) && seen_of(r).silent && selects(r.answer, message.type))
			suspects += (suspects.empty() ? "; ended by a signal, silent, "
							"and could have taken it: "
						      : ", ") +
				std::to_string(r.index);
	violation("message m" + std::to_string(id) + " (type " + std::to_string(message.type) +
		  ", " + std::to_string(message.text.size()) +
		  " bytes) is nowhere: not shown, not on the queue, in no lost line, "
		  "and no run of status 4 can have taken it" +
		  suspects);
}

const judgement::seen &judgement::seen_of(const run &r) const
{
	// Static because a reference to it is returned; it stands in for a run whose index was never
	// judged.
	static const seen nothing_seen;
	auto index = static_cast<std::size_t>(r.index);
	return index < seen_.size() ? seen_[index] : nothing_seen;
}

int judgement::verdict(std::uint64_t seed) const
{
	for (const std::string &line : violations_)
		std::printf("violation: %s\n", line.c_str());
	if (!violations_.empty()) {
		// The seed is printed on success too, so either outcome can be replayed.
		std::printf(
			"qfetch_soak: %zu violations; replay the same choices with --seed %llu\n",
			violations_.size(),
			static_cast<unsigned long long>(seed));
		return 1;
	}
	std::printf("qfetch_soak: every message is in exactly one place (seed %llu)\n",
		    static_cast<unsigned long long>(seed));
	return 0;
}

} // namespace soak
