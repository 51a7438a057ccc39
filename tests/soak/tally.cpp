/*
 * Prints a summary of a soak to standard output, from the runs that the runner holds. Each helper
 * makes its own pass over the same list, which none of them changes, and keeps its counts in
 * locals, so only the order of the printed lines depends on the order of the calls. A run's status
 * and end time hold zero until they are set, so the figures mean something only once the runs are
 * reaped.
 */
#include "tally.h"

#include <cstdio>
#include <map>
#include <utility>

#include <sys/wait.h>

#include "harness.h"
#include "judge.h"

namespace soak {

namespace {

void by_start(const std::vector<run> &runs)
{
	long alarm_blocked = 0, all_blocked = 0, supervised = 0, long_stops = 0;
	// These counts overlap: a supervised run with SIGALRM blocked adds to both, so they need not
	// sum to the number of runs.
	for (const run &r : runs) {
		alarm_blocked += r.mask == blocked::alarm ? 1 : 0;
		all_blocked += r.mask == blocked::every ? 1 : 0;
		supervised += r.supervised ? 1 : 0;
		long_stops += r.long_stop ? 1 : 0;
	}
	std::printf("started with SIGALRM blocked: %ld, with every signal blocked: %ld; "
		    "supervised (TERM, then KILL): %ld; stopped past the bound: %ld\n",
		    alarm_blocked,
		    all_blocked,
		    supervised,
		    long_stops);
}

void by_ending(const std::vector<run> &runs)
{
	std::map<int, long> statuses, endings;
	for (const run &r : runs) {
		// WEXITSTATUS means something only for a run that no signal ended, so this test comes
		// first.
		if (WIFSIGNALED(r.status))
			++endings[WTERMSIG(r.status)];
		else
			++statuses[WEXITSTATUS(r.status)];
	}
	std::printf("by status:");
	for (const auto &[status, count] : statuses)
		std::printf(" %d: %ld;", status, count);
	// The total is printed ahead of the signals it sums, hence a loop of its own.
	long signalled = 0;
	for (const auto &[signal, count] : endings)
		signalled += count;
	std::printf("\nended by a signal: %ld:", signalled);
	for (const auto &[signal, count] : endings)
		std::printf(" %s %ld;",
			    harness::signal_name(signal, harness::signal_form::constant).c_str(),
			    count);
	std::printf("\n");
}

void by_output(const std::vector<run> &runs)
{
	// The last enumerator serves as the number of kinds, so each run's kind must lie below it to
	// index these vectors.
	auto kinds = static_cast<std::size_t>(output::kinds);
	std::vector<std::pair<double, long>> time_of(kinds);
	std::vector<std::map<std::string, long>> endings(kinds);
	for (const run &r : runs) {
		auto kind = static_cast<std::size_t>(r.kind);
		// Text keys let all signals share one entry beside the statuses; they sort as text, "10"
		// before "2".
		++endings[kind]
			 [WIFSIGNALED(r.status) ? "signal" : std::to_string(WEXITSTATUS(r.status))];
		time_of[kind].first += std::chrono::duration<double>(r.ended - r.started).count();
		++time_of[kind].second;
	}
	std::printf("by output:\n");
	for (std::size_t kind = 0; kind < kinds; ++kind) {
		std::printf("  %-26s", output_names[kind]);
		for (const auto &[ended, count] : endings[kind])
			std::printf(" %s: %ld;", ended.c_str(), count);
		// A kind without runs has no mean, and this avoids dividing by zero; three runs of 1.5 s
		// together give 500 ms.
		if (time_of[kind].second > 0)
			std::printf(" %.0f ms a run",
				    1000 * time_of[kind].first /
					    static_cast<double>(time_of[kind].second));
		std::printf("\n");
	}
}

} // namespace

void tally(const runner &field, int parallel)
{
	std::printf("runs: %zu in %.1f s, %d at once, the queue jammed %ld times\n",
		    field.runs().size(),
		    field.seconds_taken(),
		    parallel,
		    field.jams());
	by_start(field.runs());
	by_ending(field.runs());
	by_output(field.runs());
}

} // namespace soak
