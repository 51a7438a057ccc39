#ifndef MOMENTS_RUN_H
#define MOMENTS_RUN_H

// One run of qfetch in a case, under the tracer, with its signal at one
// moment, and what became of it.

#include <cstdint>
#include <string>
#include <vector>

#include "cases.h"
#include "queue_peer.h"

namespace moments {

// A moment: a stop at a call's entry or exit, named by the call and how many
// times the run had made it ("msgsnd#1 exit").
struct stop_seen {
	std::string label;
	long number;
	bool entry;
	std::uint64_t first_arg;
	bool failed;
	std::int64_t result;
	double at;           // seconds from the start, stops aside
	std::uint64_t flags; // a send's or a receive's flags
};

struct observed {
	std::string error; // the run could not be made as the case says
	int status = 0;
	bool killed = false;
	std::string asleep_in; // where a run that was given up waited
	std::string out, err;
	bool queue_gone = false;
	std::vector<peer::message> left;
	std::vector<stop_seen> window; // the stops from the answer on
	bool sent = false;
	// Seconds of the time the run was given (the wall clock's, but for the
	// stops and for what the machine held it up: tracer::held_up), from
	// the signal to the end, and from the answer to the end; and the
	// seconds that the machine held it up in each.
	double after_signal = 0, whole = 0;
	double held_after_signal = 0, held_whole = 0;
	std::string trace; // every call, when replaying
};

// When a case's second signal comes: at the next stop after the first
// (handlers' returns counted), or so many stops later (theirs not).
struct second_signal {
	long later = 1;
};

// Runs qfetch once in the case, with the signal at the moment of the given
// label (none: no signal). Must run in a fresh IPC namespace.
observed run_once(const kase &c, const std::string &moment, second_signal second, bool replay);

// The shared place to work that this process's run holds (pool.h's
// places): given up once qfetch first waits in a call, or is stopped, for
// another run to work meanwhile. A descriptor below 0 holds none.
void hold_place(int fd);

// The call a process waits in, from /proc, by name.
std::string waiting_in(pid_t pid);

} // namespace moments

#endif
