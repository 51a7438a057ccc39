// qfetch stopped at every moment of its window, by construction: at each
// system call from the one that gives it its answer to the end of the run,
// at the call's entry and at its exit, a tracer of the test's own sends it
// one signal, and the run's end is checked against what the page promises.
// The cases are every signal, output, standard error, queue and parent's
// state of the tables of cases.cpp; each run has a private IPC namespace of
// its own.
//
//   qfetch_moments [--signal NAME] [--queue NAME] [--jobs N] [--every N]
//                  [--places FILE]
//                                               every case of that signal and
//                                               that queue; with --every, one
//                                               moment in N of them all, the
//                                               same ones each time; with
//                                               --places, its runs share with
//                                               every other qfetch_moments
//                                               given that file eight places
//                                               to work for each processor
//   qfetch_moments --case NAME [--moment N]     one case, or one run of it,
//                                               with its calls as it made them
//
// It prints each run whose end breaks a promise, then how many cases and
// moments it tried. Status 0: none broke; 1: some did; 77: this system
// cannot trace or give a private IPC namespace (the reason is printed).
//
// Its rooms: cases.cpp, the tables; run.cpp, one run under the tracer
// (tests/window/tracer.cpp); verdict.cpp, what the page allows of it, by
// the contract that the soak shares (tests/window/contract.cpp); pool.cpp,
// many runs at once; this file, which moments of each case are tried, and
// the report.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "harness.h"
#include "pool.h"
#include "tracer.h"
#include "verdict.h"

using namespace moments;

namespace {

// ---- Which moments are tried

// The moments of a case, from the calls of the run with no signal. A stop
// matters for the put-back's bound only from the failed write of the result
// line to the put-back's last send; a long stop, and on a full queue any
// signal that does not end the run (each such run waits its five seconds),
// are tried there alone; elsewhere a short stop and the rest stand for them.
// On a full queue no signal is tried after the put-back's last send, which
// comes after five seconds: the same lost line follows a put-back that fails
// at once, on the removed queue, where every moment is tried.
std::vector<std::size_t> moments_of(const kase &c, const observed &plain)
{
	std::vector<std::size_t> all;
	std::optional<std::size_t> first, last;
	bool taken = false;
	for (std::size_t i = 0; i < plain.window.size(); ++i) {
		const stop_seen &s = plain.window[i];
		tracer::call_stop call;
		call.number = s.number;
		call.args[0] = s.first_arg;
		if (!s.entry && tracer::is_receive(call) && s.result > 0)
			taken = true;
		if (taken && !first && !s.entry && s.number == SYS_write && s.first_arg == 1 &&
		    s.failed)
			first = i;
		if (first && !s.entry && tracer::is_send(call))
			last = i;
	}
	bool waits = c.q->kind == queue::full && first.has_value();
	bool only_put_back =
		c.sig->stopped_for >= long_stop || (waits && c.sig->kind != effect::ends);
	for (std::size_t i = 0; i < plain.window.size(); ++i) {
		if (only_put_back && (!first || !last || i < *first || i > *last))
			continue;
		if (waits && last && i > *last)
			continue;
		all.push_back(i);
	}
	return all;
}

// A number drawn from the case and the moment, the same each run: FNV-1a,
// whose low bits are mixed by MurmurHash3's finish, since alone they are
// the parity of the bytes.
std::uint64_t drawn(const kase &c, std::size_t moment, const char *what)
{
	std::uint64_t hash = 14695981039346656037ULL;
	for (char ch : c.name() + "#" + std::to_string(moment) + what)
		hash = (hash ^ static_cast<unsigned char>(ch)) * 1099511628211ULL;
	hash ^= hash >> 33;
	hash *= 0xff51afd7ed558ccdULL;
	hash ^= hash >> 33;
	hash *= 0xc4ceb9fe1a85ec53ULL;
	return hash ^ (hash >> 33);
}

// Whether a moment of a case that tries one in c.every is one of them:
// drawn, so that entries and exits alike are tried.
bool sampled(const kase &c, std::size_t moment)
{
	return c.every <= 1 || drawn(c, moment, "") % c.every == 0;
}

// Where a second signal comes besides the next stop: at one later stop for
// one first moment in `later_every`, the stop drawn from those left in the
// run with no signal, the same each time.
constexpr std::size_t later_every = 6;

std::optional<long> later_stop(const kase &c, std::size_t moment, const observed &plain)
{
	std::size_t left = plain.window.size() - 1 - moment;
	if (c.sig->second == 0 || left < 2 || drawn(c, moment, " later") % later_every != 0)
		return std::nullopt;
	return 2 + static_cast<long>(drawn(c, moment, " stop") % (left - 1));
}

// Slow: the moment comes after a wait, or the run waits after it, or a stop
// is long.
bool slow_run(const kase &c, const stop_seen &at)
{
	bool waits = c.q->kind == queue::full && c.out->kind != output::reads &&
		c.out->kind != output::hung_up && c.sig->kind != effect::ends;
	return waits || c.sig->stopped_for >= long_stop || at.at > 1.0;
}

// ---- The test's own setting

struct options {
	std::string only_signal, only_queue, only_case;
	std::optional<std::size_t> only_moment;
	// A slower build (sanitized, or counting its coverage) tries one moment
	// in N: what it is there to find, it finds as well.
	std::size_t every = 1;
	// One working at once for each processor, and up to 24 in all, most of
	// them waiting. CTest runs the parts side by side, up to sixteen at
	// once: given the file of places, all of them together keep at most
	// eight runs working for each processor, however many parts run, since
	// a traced run waits on its tracer, and its tracer on it, and on the
	// kernel's making of its namespace, more than it works: one each left
	// the processors idle half the time, four made the suite slower. (Four for
	// each processor in each part and 64 in all, with as many parts at
	// once, made the suite longer on two cores.)
	int fast = 2, most = 24;
	std::string places_file;
	bool replay() const { return only_moment.has_value(); }
};

int cpus()
{
	cpu_set_t set;
	if (sched_getaffinity(0, sizeof set, &set) != 0)
		return 2;
	return std::max(1, CPU_COUNT(&set));
}

int usage()
{
	std::fprintf(stderr,
		     "usage: qfetch_moments [--signal NAME] [--queue NAME] [--jobs N] [--every N] "
		     "[--places FILE] [--case NAME [--moment N]]\n");
	return 2;
}

std::optional<options> parsed(int argc, char *argv[])
{
	options how;
	how.fast = std::max(2, cpus());
	for (int i = 1; i < argc; ++i) {
		std::string arg = argv[i];
		if (i + 1 >= argc)
			return std::nullopt;
		std::string value = argv[++i];
		if (arg == "--signal")
			how.only_signal = value;
		else if (arg == "--queue")
			how.only_queue = value;
		else if (arg == "--case")
			how.only_case = value;
		else if (arg == "--moment")
			how.only_moment = std::stoul(value);
		else if (arg == "--jobs")
			how.fast = std::stoi(value);
		else if (arg == "--every")
			how.every = std::max<std::size_t>(1, std::stoul(value));
		else if (arg == "--places")
			how.places_file = value;
		else
			return std::nullopt;
	}
	return how;
}

// Says why the test cannot run, here and, since CTest shows nothing of what
// a skipped test printed, on the output of the ctest that runs it, which is
// opened before the test enters a user namespace.
int skipped(const std::string &why, int ctest)
{
	std::string line = "    skipped qfetch_moments: " + why + "\n";
	std::fputs(line.c_str() + 4, stdout);
	if (ctest >= 0 && write(ctest, line.data(), line.size()) < 0) {
		// Nowhere else to say it; the reason is in the test's own output.
	}
	return 77;
}

int ctest_output()
{
	std::string parent = "/proc/" + std::to_string(getppid()) + "/";
	char command[64] = {};
	int fd = open((parent + "comm").c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, command, sizeof command - 1);
	close(fd);
	if (n <= 0 || std::string(command, static_cast<std::size_t>(n)) != "ctest\n")
		return -1;
	return open((parent + "fd/1").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
}

// ---- The runs, and the report

std::vector<kase> chosen_cases(const options &how)
{
	std::vector<kase> cases;
	for (const kase &c : every_case())
		if ((how.only_signal.empty() || how.only_signal == c.sig->name) &&
		    (how.only_queue.empty() || how.only_queue == c.q->name) &&
		    (how.only_case.empty() || how.only_case == c.name()))
			cases.push_back(c);
	return cases;
}

// The runs with no signal, one for each output, standard error, queue and
// parent.
struct plain_runs {
	std::vector<job> jobs;
	std::map<std::string, std::size_t> of; // by the plain name
	const observed &base(const kase &c) const { return jobs[of.at(c.plain_name())].seen; }
};

plain_runs plain_runs_of(const std::vector<kase> &cases)
{
	plain_runs plain;
	for (const kase &c : cases) {
		if (plain.of.count(c.plain_name()) != 0)
			continue;
		plain.of[c.plain_name()] = plain.jobs.size();
		bool waits = c.q->kind == queue::full && c.out->kind != output::reads &&
			c.out->kind != output::hung_up;
		kase quiet = c;
		quiet.sig = &no_signal;
		plain.jobs.push_back({quiet, "", waits, {}});
	}
	return plain;
}

std::vector<job> signal_runs(const std::vector<kase> &cases, const plain_runs &plain,
			     const options &how)
{
	std::vector<job> runs;
	std::size_t counted = 0;
	for (const kase &c : cases) {
		const observed &base = plain.base(c);
		if (!base.error.empty())
			continue;
		for (std::size_t m : moments_of(c, base)) {
			if (how.only_moment && *how.only_moment != m)
				continue;
			if (!sampled(c, m))
				continue;
			if (!how.only_moment && counted++ % how.every != 0)
				continue;
			const stop_seen &at = base.window[m];
			runs.push_back({c, at.label, slow_run(c, at), {}, m});
			if (std::optional<long> later = later_stop(c, m, base))
				runs.push_back({c, at.label, slow_run(c, at), {}, m, {*later}});
		}
	}
	return runs;
}

std::string named(const job &r)
{
	std::string name = r.c.name() + ", moment " + std::to_string(r.index) + " (" + r.moment;
	if (r.second.later > 1)
		name += ", the second signal " + std::to_string(r.second.later) + " stops later";
	return name + ")";
}

void replayed(const job &r)
{
	std::printf("%s:\n%s", named(r).c_str(), r.seen.trace.c_str());
	std::printf("%s, stderr %s, stdout %s, %s, %.3f s after the signal\n",
		    ending_of(r.seen).c_str(),
		    in_quotes(r.seen.err).c_str(),
		    in_quotes(r.seen.out).c_str(),
		    list_of(r.seen).c_str(),
		    r.seen.after_signal);
}

} // namespace

int main(int argc, char *argv[])
{
	std::optional<options> given = parsed(argc, argv);
	if (!given)
		return usage();
	const options how = *given;
	std::setvbuf(stdout, nullptr, _IOLBF, 0);

	int ctest = ctest_output();
	if (std::string why = harness::enter_private_ipc(); !why.empty())
		return skipped(why, ctest);
	// Its runs go side by side, each in a namespace of its own; in the
	// build's shared one, at qfetch's fixed keys, they would take their
	// turns, and the turns of those that wait out the put-back's bound
	// alone would last half an hour.
	if (harness::sharing_build_ipc())
		return skipped("its runs need an IPC namespace each, to run side by side: in "
			       "the build's shared one they would take turns, for half an hour "
			       "and more",
			       ctest);
	if (std::string why = tracer::cannot_trace(); !why.empty())
		return skipped(why, ctest);
	if (ctest >= 0)
		close(ctest);

	std::vector<kase> cases = chosen_cases(how);
	if (cases.empty()) {
		std::fprintf(stderr, "qfetch_moments: no such case\n");
		return 2;
	}
	steady::time_point began = steady::now();
	plain_runs plain = plain_runs_of(cases);
	const places shared(how.places_file, 8 * how.fast);
	run_all(plain.jobs, how.fast, how.most, shared, false);
	std::vector<job> runs = signal_runs(cases, plain, how);
	run_all(runs, how.fast, how.most, shared, how.replay());

	std::vector<std::string> failures;
	for (const job &p : plain.jobs)
		for (const std::string &problem : verdict(p.c, p.seen, {}))
			failures.push_back(p.c.plain_name() + ", with no signal: " + problem);
	std::set<std::string> tried_cases;
	for (const job &r : runs) {
		tried_cases.insert(r.c.name());
		if (how.replay())
			replayed(r);
		if (!r.seen.sent && r.seen.error.empty()) {
			failures.push_back(named(r) + ": the run never came to the moment");
			continue;
		}
		for (const std::string &problem :
		     verdict(r.c, r.seen, place_of(plain.base(r.c), r.index)))
			failures.push_back(named(r) + ": " + problem);
	}
	if (!how.only_case.empty() && !how.replay()) {
		const observed &base = plain.jobs.front().seen;
		std::printf("the moments of %s:\n", cases.front().name().c_str());
		for (std::size_t i = 0; i < base.window.size(); ++i)
			std::printf("%5zu  %s\n", i, base.window[i].label.c_str());
	}

	for (const std::string &f : failures)
		std::printf("FAILED %s\n", f.c_str());
	double took = std::chrono::duration<double>(steady::now() - began).count();
	std::printf("%zu cases, %zu moments%s, %zu runs with no signal: %zu failed, in %.0f s\n",
		    tried_cases.size(),
		    runs.size(),
		    how.every > 1 ? (" (one in " + std::to_string(how.every) + ")").c_str() : "",
		    plain.jobs.size(),
		    failures.size(),
		    took);
	return failures.empty() ? 0 : 1;
}
