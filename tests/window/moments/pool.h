#ifndef MOMENTS_POOL_H
#define MOMENTS_POOL_H

// Many runs at once, each in a process and an IPC namespace of its own,
// which passes its record back on a pipe.

#include <cstddef>
#include <string>
#include <vector>

#include "cases.h"
#include "run.h"

namespace moments {

struct job {
	kase c;
	std::string moment; // empty: the run with no signal
	bool slow;
	observed seen;
	std::size_t index = 0; // the moment's number in the run with no signal
	second_signal second{};
};

// Runs each job, the slow first, but in three places of four at most. At
// most `busy` runs at once are working: a run that has gone on for a second
// waits (for room, or for its time to be up) and leaves its place to
// another, within `most` runs in all.
void run_all(std::vector<job> &jobs, int busy, int most, bool replay);

} // namespace moments

#endif
