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

// The places to work that the test's processes share, one a byte of a
// file that each locks while it holds the place (an open file description's
// lock, which goes with it when the process ends): so that the parts of the
// test that CTest runs side by side keep, among them all, no more runs
// working than the processors can take. Without a file, the places are
// this process's alone.
class places {
public:
	places(std::string file, int count) : file_(std::move(file)), count_(count) {}
	// A place taken: the descriptor that holds it; none when every place
	// is held; unshared without a file, where there is always room.
	static constexpr int none = -1, unshared = -2;
	int take() const;
	static void give_back(int held);

private:
	const std::string file_;
	const int count_;
};

// Runs each job, the slow first, but in three places of four at most. At
// most `busy` runs at once are working: a run that has gone on for a second
// waits (for room, or for its time to be up) and leaves its place to
// another, within `most` runs in all. Each run starts in one of the shared
// places, and leaves it once qfetch first waits in a call (hold_place).
void run_all(std::vector<job> &jobs, int busy, int most, const places &shared, bool replay);

} // namespace moments

#endif
