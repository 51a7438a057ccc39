#include "plan.h"

#include <algorithm>
#include <csignal>
#include <iterator>

#include "qfetch_fixtures.h"

namespace soak {

namespace {

const int output_weights[] = {10, 14, 14, 9, 8, 7, 5, 8, 12, 13, 3};

// The signals a run may be sent. Those of 1 to 31 that end qfetch (the
// real-time ones are drawn apart); SIGPIPE and SIGXFSZ qfetch ignores from
// its first step on, so they end it only before.
const std::vector<int> ending_signals = [] {
	std::vector<int> signals;
	for (int signal = 1; signal <= SIGSYS; ++signal)
		if (fixtures::ends_qfetch(signal))
			signals.push_back(signal);
	return signals;
}();

// A supervisor's TERM, then its KILL after a grace: the KILL must find
// nothing left of the run. A stop longer than the put-back's bound comes
// around the output's fault, and the run is continued after it.
constexpr auto least_grace = 300ms, most_grace = 1500ms;
constexpr std::chrono::milliseconds least_stop = fixtures::put_back_bound + 500ms,
				    most_stop = fixtures::put_back_bound + 2s;

} // namespace

const char *const output_names[] = {"pipe",
				    "full pipe drained",
				    "full pipe closed",
				    "/dev/full",
				    "file at its size limit",
				    "file near its size limit",
				    "hung-up terminal",
				    "terminal",
				    "stopped terminal started",
				    "stopped terminal hung up",
				    "full pipe never read"};

const char *const blocked_names[] = {
	"", ", started with SIGALRM blocked", ", started with every signal blocked"};

bool stopped(output kind)
{
	return kind == output::stopped_terminal || kind == output::stopped_terminal_hung;
}

bool plan::ignores(int signal) const
{
	return std::find(ignored.begin(), ignored.end(), signal) != ignored.end();
}

clock_type::duration planner::between(clock_type::duration from, clock_type::duration to)
{
	using std::chrono::microseconds;
	auto span = std::chrono::duration_cast<microseconds>(to - from).count();
	return from + microseconds(below(static_cast<std::uint64_t>(span) + 1));
}

plan planner::next(int index, bool jammed)
{
	plan p;
	p.index = index;
	p.kind = pick_output();
	p.answer = pick_answer();
	p.stderr_refused = below(100) < (jammed ? 40U : 8U);
	// A reader that never reads leaves only a signal to end the run; its
	// standard error must show what became of the message.
	if (p.kind == output::stalled_reader)
		p.stderr_refused = false;
	pick_start(p);
	pick_signals(p);
	pick_ends(p);
	std::sort(
		p.signals.begin(),
		p.signals.end(),
		[](const planned_signal &a, const planned_signal &b) { return a.after < b.after; });
	return p;
}

output planner::pick_output()
{
	int total = 0;
	for (int weight : output_weights)
		total += weight;
	auto pick = static_cast<int>(below(static_cast<std::uint64_t>(total)));
	int kind = 0;
	while (pick >= output_weights[kind])
		pick -= output_weights[kind++];
	return static_cast<output>(kind);
}

// Mostly a type that is waiting, sometimes the first of any, or the lowest
// up to a bound; now and then one that selects nothing.
std::string planner::pick_answer()
{
	std::string answer;
	int form = static_cast<int>(below(100));
	if (form < 60)
		answer = std::to_string(1 + below(8));
	else if (form < 70)
		answer = "0";
	else if (form < 82)
		answer = "-" + std::to_string(1 + below(8));
	else if (form < 94)
		answer = std::to_string(9 + below(4));
	else
		answer = "x";
	return answer + "\n";
}

// What its parent leaves it, and when its answer and its output's fault
// come.
void planner::pick_start(plan &p)
{
	p.no_pending_signals = chance(5);
	if (chance(8))
		p.ignored = {SIGINT, SIGQUIT};
	else if (chance(4))
		p.ignored = {SIGALRM};
	else if (chance(4))
		p.ignored = {SIGHUP};
	else if (chance(4))
		p.ignored = {SIGRTMIN};
	int mask = static_cast<int>(below(100));
	p.mask = mask < 6 ? blocked::alarm : mask < 12 ? blocked::every : blocked::none;

	p.answer_after = chance(30) ? between(0ms, 20ms) : -1ms;
	p.fault_after = chance(40) ? between(0ms, 5ms) : between(5ms, 200ms);
	if (p.kind == output::stalled_reader)
		p.fault_after = 8s;
	p.room_in_file = below(80);
	p.stop_early = chance(25);
}

// A run whose standard error refuses its lines may lose its message with
// status 4, which no signal may hide: half of them are sent a storm of TERM
// as well, a signal a millisecond or two apart from around the fault on.
void planner::pick_signals(plan &p)
{
	int draw = static_cast<int>(below(100));
	int count = draw < 35 ? 0 : draw < 75 ? 1 : 2 + static_cast<int>(below(2));
	if (p.stderr_refused && chance(50)) {
		auto at = p.fault_after > 5ms ? p.fault_after - between(0ms, 5ms) : 0ms;
		for (int i = 0; i < 30; ++i) {
			at += between(1ms, 2ms);
			p.signals.push_back({at, SIGTERM});
		}
	}
	for (int i = 0; i < count; ++i) {
		planned_signal s{};
		s.signal = pick_signal();
		// At start-up, around the fault, or while the put-back waits.
		int when = static_cast<int>(below(100));
		if (when < 25)
			s.after = between(0ms, 3ms);
		else if (when < 75)
			s.after = between(0ms, p.fault_after + 20ms);
		else
			s.after = p.fault_after + between(0ms, 300ms);
		p.signals.push_back(s);
	}
}

int planner::pick_signal()
{
	int which = static_cast<int>(below(100));
	if (which < 50)
		return ending_signals[below(std::size(ending_signals))];
	if (which < 65)
		return 32 + static_cast<int>(below(2));
	if (which < 75)
		return 34 + static_cast<int>(below(31));
	if (which < 90)
		return fixtures::harmless_signals[below(std::size(fixtures::harmless_signals))];
	return chance(50) ? SIGPIPE : SIGXFSZ;
}

int planner::pick_ending_signal()
{
	int which = static_cast<int>(below(3));
	if (which == 0)
		return ending_signals[below(std::size(ending_signals))];
	if (which == 1)
		return 32 + static_cast<int>(below(2));
	return 34 + static_cast<int>(below(31));
}

// A supervisor's TERM and KILL, mostly on a reader that never reads; or a
// stop past the bound, which a supervisor's KILL would not wait for.
void planner::pick_ends(plan &p)
{
	p.supervised = !p.stderr_refused && chance(p.kind == output::stalled_reader ? 50 : 8);
	p.long_stop = !p.supervised && p.kind != output::stalled_reader && chance(3);
	if (p.supervised) {
		planned_signal term{
			between(0ms,
				p.kind == output::stalled_reader ? 300ms : p.fault_after + 300ms),
			SIGTERM};
		p.signals.push_back(term);
		p.signals.push_back({term.after + between(least_grace, most_grace), SIGKILL});
	} else if (p.kind == output::stalled_reader) {
		// One signal that ends it, soon: the run must end by it long
		// before its reader goes.
		planned_signal s{between(0ms, 300ms), 0};
		do
			s.signal = pick_ending_signal();
		while (p.ignores(s.signal));
		p.signals.push_back(s);
	}
	if (p.long_stop) {
		planned_signal stop{p.fault_after + between(0ms, 300ms), SIGSTOP};
		p.signals.push_back(stop);
		p.signals.push_back({stop.after + between(least_stop, most_stop), SIGCONT});
	}
}

} // namespace soak
