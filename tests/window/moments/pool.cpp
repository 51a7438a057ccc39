/*
 * Runs many jobs at once, each in a forked child that asks for an IPC namespace of its own, and
 * fills each job's seen from the record the child writes on a pipe. The pool's loop starts what
 * the limits allow, then polls the pipes, until no job is queued or running. The record travels as
 * text, so packed and unpacked must name the same fields in the same order.
 */
#include "pool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace moments {

namespace {

[[noreturn]] void die(const char *what)
{
	std::perror(what);
	std::exit(2);
}

// A run's record, passed from the process that made it.
std::string packed(const observed &seen)
{
	std::string text;
	// Each field goes as its length, a colon and its bytes, so a text may itself hold colons,
	// newlines or zeros: "ten" becomes 3:ten.
	auto put = [&text](const std::string &field) {
		text += std::to_string(field.size()) + ":" + field;
	};
	put(seen.error);
	put(std::to_string(seen.status));
	put(seen.killed ? "1" : "0");
	put(seen.asleep_in);
	put(seen.out);
	put(seen.err);
	put(seen.queue_gone ? "1" : "0");
	put(std::to_string(seen.left.size()));
	for (const peer::message &m : seen.left) {
		put(std::to_string(m.type));
		put(m.text);
	}
	put(std::to_string(seen.window.size()));
	for (const stop_seen &s : seen.window) {
		put(s.label);
		put(std::to_string(s.number));
		put(s.entry ? "1" : "0");
		put(std::to_string(s.first_arg));
		put(s.failed ? "1" : "0");
		put(std::to_string(s.result));
		put(std::to_string(s.at));
		put(std::to_string(s.flags));
	}
	put(seen.sent ? "1" : "0");
	put(std::to_string(seen.after_signal));
	put(std::to_string(seen.whole));
	put(std::to_string(seen.held_after_signal));
	put(std::to_string(seen.held_whole));
	put(seen.trace);
	return text;
}

observed unpacked(const std::string &text)
{
	observed seen;
	std::size_t at = 0;
	// Reads the field at `at` and moves past it: in 3:ten1:0 the first call finds the colon at 1,
	// returns "ten" and leaves `at` at 5. With no colon left it throws, and take_records makes
	// that the run's error.
	auto get = [&]() {
		std::size_t colon = text.find(':', at);
		if (colon == std::string::npos)
			throw std::runtime_error("a run's record is cut short");
		std::size_t size = std::stoul(text.substr(at, colon - at));
		std::string field = text.substr(colon + 1, size);
		at = colon + 1 + size;
		return field;
	};
	seen.error = get();
	seen.status = std::stoi(get());
	seen.killed = get() == "1";
	seen.asleep_in = get();
	seen.out = get();
	seen.err = get();
	seen.queue_gone = get() == "1";
	for (std::size_t n = std::stoul(get()); n > 0; --n) {
		peer::message m;
		m.type = std::stol(get());
		m.text = get();
		seen.left.push_back(m);
	}
	for (std::size_t n = std::stoul(get()); n > 0; --n) {
		stop_seen s;
		s.label = get();
		s.number = std::stol(get());
		s.entry = get() == "1";
		s.first_arg = std::stoull(get());
		s.failed = get() == "1";
		s.result = std::stoll(get());
		s.at = std::stod(get());
		s.flags = std::stoull(get());
		seen.window.push_back(s);
	}
	seen.sent = get() == "1";
	seen.after_signal = std::stod(get());
	seen.whole = std::stod(get());
	seen.held_after_signal = std::stod(get());
	seen.held_whole = std::stod(get());
	seen.trace = get();
	return seen;
}

// The job's run, in a child of its own that writes its record on `to`.
[[noreturn]] void run_in_child(const job &j, int to, bool replay)
{
	observed seen;
	if (unshare(CLONE_NEWIPC) != 0)
		seen.error =
			std::string("cannot make a private IPC namespace: ") + std::strerror(errno);
	else
		seen = run_once(j.c, j.moment, j.second, replay);
	std::string record = packed(seen);
	const char *p = record.data();
	std::size_t left = record.size();
	// One write may take only part of the record.
	while (left > 0) {
		ssize_t n = write(to, p, left);
		if (n <= 0)
			break;
		p += n;
		left -= static_cast<std::size_t>(n);
	}
	// Skips the exit handlers and the stdio buffers copied from the parent, whose pending text
	// would otherwise be printed twice.
	_exit(0);
}

struct running {
	std::size_t job;
	pid_t pid;
	int fd;
	steady::time_point started;
	std::string record;
};

// Starts jobs while there is room, the slow first.
class pool {
public:
	// Slow jobs get at most three quarters of the room, but at least one place: of 24 they get 18,
	// and six stay for the fast.
	pool(std::vector<job> &jobs, int busy, int most, const places &shared, bool replay)
	    : jobs_(jobs), busy_(busy), most_(most), shared_(shared), replay_(replay),
	      slow_places_(std::max(1, most * 3 / 4))
	{
		for (std::size_t i = 0; i < jobs.size(); ++i)
			(jobs[i].slow ? slow_ : fast_).push_back(i);
	}
	void go()
	{
		while (next_slow_ < slow_.size() || next_fast_ < fast_.size() || !now_.empty()) {
			start_what_fits();
			take_records();
		}
	}

private:
	std::vector<job> &jobs_;
	const int busy_, most_;
	const places &shared_;
	const bool replay_;
	const long slow_places_;
	std::vector<std::size_t> slow_, fast_;
	std::size_t next_slow_ = 0, next_fast_ = 0;
	std::vector<running> now_;

	void start_what_fits();
	void take_records();
};

void pool::start_what_fits()
{
	for (;;) {
		steady::time_point t = steady::now();
		// Only a run's first second counts as work; after it the run is taken to be waiting, and
		// only most_ still counts it.
		long working = std::count_if(now_.begin(), now_.end(), [&](const running &r) {
			return t - r.started < 1s;
		});
		long slow_now = std::count_if(now_.begin(), now_.end(), [&](const running &r) {
			return jobs_[r.job].slow;
		});
		if (working >= busy_ || now_.size() >= static_cast<std::size_t>(most_))
			return;
		std::size_t which;
		if (next_slow_ < slow_.size() && slow_now < slow_places_)
			which = slow_[next_slow_++];
		else if (next_fast_ < fast_.size())
			which = fast_[next_fast_++];
		else
			return;
		int place = shared_.take();
		if (place == places::none) {
			// Every shared place is held: the next look, after the poll.
			(jobs_[which].slow ? next_slow_ : next_fast_)--;
			return;
		}
		int ends[2];
		if (pipe2(ends, O_CLOEXEC) != 0)
			die("pipe2");
		pid_t pid = fork();
		if (pid < 0)
			die("fork");
		if (pid == 0) {
			close(ends[0]);
			for (const running &r : now_)
				close(r.fd);
			hold_place(place);
			run_in_child(jobs_[which], ends[1], replay_);
		}
		// The run holds its place, and leaves it once it waits.
		close(ends[1]);
		// The lock belongs to the open file that parent and child share since the fork, so closing
		// the parent's descriptor does not free the place while the child's copy is open.
		places::give_back(place);
		now_.push_back({which, pid, ends[0], t, {}});
	}
}

void pool::take_records()
{
	std::vector<pollfd> fds;
	for (const running &r : now_)
		fds.push_back({r.fd, POLLIN, 0});
	// The bound of 100 ms lets start_what_fits look again when a run passes its first second or a
	// shared place comes free, since neither wakes the poll.
	if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR)
		die("poll");
	// Backward, so that an erase moves only entries already looked at, and fds and now_ still
	// match below i.
	for (std::size_t i = fds.size(); i-- > 0;) {
		if (fds[i].revents == 0)
			continue;
		running &r = now_[i];
		char buffer[65536];
		// The end of the record shows as a read of 0, which comes only once every write end is
		// closed; hence the parent closes its own after the fork.
		ssize_t n = read(r.fd, buffer, sizeof buffer);
		if (n > 0) {
			r.record.append(buffer, static_cast<std::size_t>(n));
			continue;
		}
		close(r.fd);
		waitpid(r.pid, nullptr, 0);
		job &j = jobs_[r.job];
		try {
			j.seen = unpacked(r.record);
		} catch (const std::exception &e) {
			j.seen.error =
				std::string("its process ended without its record: ") + e.what();
		}
		now_.erase(now_.begin() + static_cast<long>(i));
	}
}

} // namespace

int places::take() const
{
	if (file_.empty())
		return unshared;
	// Opened anew for each place: these locks conflict between open files even within one process,
	// so two runs of one pool cannot hold the same byte.
	int fd = open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0)
		die(file_.c_str());
	for (int i = 0; i < count_; ++i) {
		struct flock place = {};
		place.l_type = F_WRLCK;
		place.l_whence = SEEK_SET;
		place.l_start = i;
		place.l_len = 1;
		if (fcntl(fd, F_OFD_SETLK, &place) == 0)
			return fd;
		if (errno != EAGAIN && errno != EACCES)
			die("fcntl(F_OFD_SETLK)");
	}
	close(fd);
	return none;
}

void places::give_back(int held)
{
	if (held >= 0)
		close(held);
}

void run_all(std::vector<job> &jobs, int busy, int most, const places &shared, bool replay)
{
	pool(jobs, busy, most, shared, replay).go();
}

} // namespace moments
