#ifndef MOMENTS_CASES_H
#define MOMENTS_CASES_H

// The cases of the moments test: every signal, output, standard error,
// queue and parent's state of the tables in cases.cpp, and which moments of
// each are tried.

#include <chrono>
#include <csignal>
#include <cstddef>
#include <string>
#include <vector>

#include "qfetch_fixtures.h"

namespace moments {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

enum class output { reads, stalls, closed, full_device, size_limit, hung_up };
struct output_row {
	const char *name;
	output kind;
	const char *reason; // what the failed result line gives as its reason
};

// Where standard error goes: a pipe read at the end, /dev/full, which
// refuses every line, or a full pipe whose reader reads once qfetch has
// waited in its write for a while (error_stall).
enum class error { reads, refuses, stalls };
struct error_row {
	const char *name; // none for the pipe that reads: the name of the case is as before
	error kind;
};
constexpr steady::duration error_stall = 200ms;

enum class queue { room, full, removed };
struct queue_row {
	const char *name;
	queue kind;
	const char *reason; // why a put-back fails
};

enum class parent { nothing, alarm_blocked, all_blocked, hang_up_ignored };
struct parent_row {
	const char *name;
	parent kind;
};

enum class effect { ends, nothing, stops };
struct signal_row {
	const char *name;
	effect kind;
	int signal;
	int second = 0;                 // sent at a stop after the first
	steady::duration stopped_for{}; // for a stop: until SIGCONT
};

// Longer than the put-back's bound.
constexpr steady::duration long_stop = fixtures::put_back_bound + 500ms;
// The bounds below are of the time a run was given, stops aside: the wall
// clock's, but for the time the machine held the run up (it waited for a
// processor, or stood at a stop while its tracer waited for one or worked),
// which is what a busy machine adds (tracer::held_up). What is left is the
// time qfetch ran or slept in a call, which no load makes longer.
//
// The longest a run may take from its answer on: the put-back's five
// seconds, and the run's own work beside them.
constexpr double longest_run = 9.0;
// The longest from a signal that ends the run to its end: a run that keeps
// its promise takes milliseconds, or the 200 ms of a standard error that
// stalls; the faults wait out the put-back's five seconds.
constexpr double longest_after_signal = 4.0;

extern const signal_row no_signal; // the runs that name the moments

struct kase {
	const signal_row *sig;
	const output_row *out;
	const error_row *err;
	const queue_row *q;
	const parent_row *par;
	// Of the moments of the case, one in this many is tried, the same each
	// time.
	std::size_t every = 1;
	std::string name() const;
	// The same output, standard error, queue and parent, with no signal:
	// the run whose calls name the moments.
	std::string plain_name() const;
};

// Every case; the standard errors that refuse and stall with one output
// that fails and two parents, where the lost line is written or refused.
std::vector<kase> every_case();

// The messages: five and three wait on the queue; six is the rival's.
const peer::message &five();
const peer::message &three();
const peer::message &six();

} // namespace moments

#endif
