#ifndef SOAK_RUN_H
#define SOAK_RUN_H

// The soak's runs as they happen: each started on the output its plan
// names, fed its answer, its output read and failed, its signals sent, and
// reaped; beside them the rival senders and the queue's jams.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

#include "plan.h"
#include "queue_peer.h"

namespace soak {

// A run that takes longer than this has hung: the put-back waits its bound
// (fixtures::put_back_bound) at most.
constexpr auto run_limit = 20s;

// A run: its plan, and what became of it.
struct run : plan {
	pid_t pid = -1;
	clock_type::time_point started;
	clock_type::time_point fault_at;
	clock_type::time_point ended; // when it was reaped
	bool answered = false;
	bool fault_done = false;
	bool reaped = false;
	bool hung = false;
	int status = 0;
	int in = -1;          // the answer's pipe, while it is held back
	int out = -1;         // what the parent reads of standard output
	bool reading = false; // whether it reads out now
	int err = -1;
	int slave = -1; // a stopped terminal's, to start it again
	int file = -1;
	std::size_t next_signal = 0;
	std::vector<int> sent; // the signals delivered to it
	std::vector<clock_type::time_point> sent_at;
	// The time it, and the soak, had waited on a run queue for a processor
	// when each signal was sent, and when it ended: what a loaded machine
	// kept from them rather than what the run waited for.
	std::vector<std::chrono::nanoseconds> waited_at, soak_waited_at;
	std::chrono::nanoseconds waited_at_end{}, soak_waited_at_end{};
	clock_type::time_point stopped_at, continued_at; // a long stop's, when sent
	std::string shown_out, shown_err;
};

// Who hears of the runs: each run once it has ended and all it wrote has
// been read, and whatever goes wrong beside the runs.
struct listeners {
	std::function<void(const run &)> ended;
	std::function<void(const std::string &)> violation;
};

class runner {
public:
	runner(const options &how, listeners told)
	    : how_(how), told_(std::move(told)), plans_(how.seed)
	{}
	// The private IPC namespace, the queue filled, /dev/full and the
	// rivals; a status to end with when one cannot be had, else 0.
	int prepare();
	// Every run, until the count or the time is up.
	void go();
	// The rivals stopped, and what the queue holds then, when it is removed.
	std::vector<peer::message> close_down();

	const std::vector<run> &runs() const { return runs_; }
	// Every message sent, by its number.
	const std::map<std::uint64_t, peer::message> &sent() const { return sent_; }
	long own_sent() const { return own_sent_; }
	long jams() const { return jams_; }
	double seconds_taken() const { return took_; }

private:
	struct rival_process {
		pid_t pid = -1;
		int report = -1;
		bool reaped = false;
		std::string pending; // part of an id read so far
	};

	options how_;
	listeners told_;
	planner plans_;
	int queue_ = -1;
	int full_device_ = -1;
	std::vector<run> runs_;
	std::vector<int> active_;
	std::map<std::uint64_t, peer::message> sent_;
	std::uint64_t own_next_ = 1;
	long own_sent_ = 0;
	bool jammed_ = false;
	long jams_ = 0;
	double took_ = 0;
	std::vector<rival_process> rivals_;

	void start_rivals();
	bool launch(clock_type::time_point now, clock_type::time_point end);
	void wait_for_news(clock_type::time_point now);
	void take_news(clock_type::time_point now);
	void let_go_of_finished();
	void start(run &r);
	bool top_up();
	void read_report(rival_process &rival);
	void act(run &r, clock_type::time_point now);
	void answer(run &r);
	void send_signals(run &r, clock_type::time_point now);
	void fault(run &r);
	void reap();
	void reaped(run &r, int status);
	void jam(clock_type::duration since_start);
	void stop_rivals();
};

} // namespace soak

#endif
