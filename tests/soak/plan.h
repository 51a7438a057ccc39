#ifndef SOAK_PLAN_H
#define SOAK_PLAN_H

// The plan of the soak: what each run will be before it starts, where its
// line goes, its answer, the signals it will be sent and when, what its
// parent leaves ignored and blocked, whether a supervisor ends it and
// whether it is stopped past the put-back's bound. Drawn from the seed, so
// that the seed replays the same choices.

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace soak {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct options {
	long runs = 6000;
	double seconds = 60;
	std::uint64_t seed = 0;
	bool seeded = false;
	int parallel = 12;
	int rivals = 3;
	std::string qfetch = QFETCH;
};

// Where a run's standard output goes, and what happens to it.
enum class output {
	pipe,                  // read as it comes
	full_pipe_drained,     // a full pipe, read later
	full_pipe_closed,      // a full pipe whose reader goes later
	full_device,           // /dev/full
	file_at_limit,         // a file at its RLIMIT_FSIZE
	file_near_limit,       // a file with a few bytes left below its limit
	hung_up_terminal,      // a terminal that hung up before the run
	terminal,              // a terminal, read as it comes
	stopped_terminal,      // output stopped (as by ^S), started again later
	stopped_terminal_hung, // output stopped, then the terminal hangs up
	stalled_reader,        // a full pipe never read, whose reader goes after 8 s
	kinds
};
extern const char *const output_names[];

bool stopped(output kind);

// What a run's parent left blocked when it started it.
enum class blocked { none, alarm, every };
extern const char *const blocked_names[];

struct planned_signal {
	clock_type::duration after; // from the start of the run
	int signal;
};

struct plan {
	int index = 0;
	output kind = output::pipe;
	std::string answer;
	bool stderr_refused = false;
	bool no_pending_signals = false; // RLIMIT_SIGPENDING 0: no timer for qfetch
	bool stop_early = false;         // a stopped terminal's prompt waits too
	std::vector<int> ignored;        // signals ignored when it starts, as a shell's & does
	blocked mask = blocked::none;    // what its parent left blocked
	bool supervised = false;         // TERM, then KILL after a grace
	bool long_stop = false;          // stopped past the put-back's bound
	std::vector<planned_signal> signals;
	clock_type::duration answer_after{}; // from the start; negative: given at once
	clock_type::duration fault_after{};  // from the start, or from the answer when stopped
	std::size_t room_in_file = 0;

	bool ignores(int signal) const;
};

class planner {
public:
	explicit planner(std::uint64_t seed) : choices_(seed) {}
	// The next run's plan; the runs that start while the queue is jammed
	// refuse standard error more often, so that some lost lines have
	// nowhere to go.
	plan next(int index, bool jammed);

private:
	std::mt19937_64 choices_;

	std::uint64_t below(std::uint64_t n) { return choices_() % n; }
	bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }
	clock_type::duration between(clock_type::duration from, clock_type::duration to);

	output pick_output();
	std::string pick_answer();
	void pick_start(plan &p);
	void pick_signals(plan &p);
	int pick_signal();
	int pick_ending_signal();
	void pick_ends(plan &p);
};

} // namespace soak

#endif
