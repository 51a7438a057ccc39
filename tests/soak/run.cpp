#include "run.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <poll.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "harness.h"
#include "messages.h"
#include "qfetch_fixtures.h"

namespace soak {

namespace {

using std::chrono::milliseconds;

// The queue's room in bytes: some thirty messages.
constexpr unsigned long queue_room = 3000;

// Now and then the queue jams: its room is set to nothing for longer than a
// put-back may wait, so that the put-backs then waiting run out of time and
// their messages stand in lost lines.
constexpr auto first_jam = 5s;
constexpr auto jam_every = 12s;
constexpr auto jam_length = fixtures::put_back_bound + 1s;

// Where a file's own bytes end, and what a run writes to it begins.
constexpr off_t file_filled = 1 << 16;

[[noreturn]] void cannot(const char *what)
{
	std::perror(what);
	std::exit(2);
}

void make_pipe(int ends[2])
{
	if (pipe2(ends, O_CLOEXEC) != 0)
		cannot("qfetch_soak: pipe2");
}

void close_fd(int &fd)
{
	if (fd >= 0)
		close(fd);
	fd = -1;
}

bool write_all(int fd, const void *data, std::size_t size)
{
	const char *from = static_cast<const char *>(data);
	while (size > 0) {
		ssize_t n = write(fd, from, size);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		from += n;
		size -= static_cast<std::size_t>(n);
	}
	return true;
}

// Whatever the descriptor holds now, added to text; at its end it is
// closed and set to -1. The harness's reads wait for one run's streams to
// end: the soak reads many runs' at once, so it takes what is there and
// goes on. A terminal that no process holds any more reads as EIO.
void read_into(int &fd, std::string &text)
{
	char buffer[8192];
	for (;;) {
		ssize_t n = read(fd, buffer, sizeof buffer);
		if (n > 0) {
			text.append(buffer, static_cast<std::size_t>(n));
			continue;
		}
		if (n < 0 && (errno == EAGAIN || errno == EINTR))
			return;
		close_fd(fd);
		return;
	}
}

// A rival: sends message after message, each waiting for room as long as it
// takes, and reports each one sent on its pipe. SIGTERM cuts a wait short and
// ends it; the parent sends it again until the rival has gone, as a signal
// that comes just before msgsnd begins to wait is spent.
volatile sig_atomic_t rival_stop = 0;

void stop_rival(int /*signal*/)
{
	rival_stop = 1;
}

[[noreturn]] void run_rival(int queue, std::uint64_t seed, std::uint64_t first, int report)
{
	struct sigaction stop = {};
	stop.sa_handler = stop_rival;
	sigaction(SIGTERM, &stop, nullptr);
	std::mt19937_64 bits(mixed(seed + first));
	for (std::uint64_t id = first; rival_stop == 0;) {
		if (!peer::try_send(queue, message_of(seed, id), 0)) {
			if (errno != EINTR)
				_exit(2);
			continue;
		}
		if (!write_all(report, &id, sizeof id))
			_exit(3);
		++id;
		timespec pause = {0, static_cast<long>(bits() % 2'000'000)};
		nanosleep(&pause, nullptr);
	}
	_exit(0);
}

// The child's ends of a run's standard output, and a file's size limit.
struct child_output {
	int ends[2] = {-1, -1}; // the parent's end, the child's end
	rlim_t file_limit = 0;
};

child_output open_output(run &r, int full_device)
{
	child_output o;
	switch (r.kind) {
	case output::pipe:
		make_pipe(o.ends);
		break;
	case output::full_pipe_drained:
	case output::full_pipe_closed:
	case output::stalled_reader: {
		// Its ends are the run's from here on.
		fixtures::stalled_pipe full;
		std::swap(o.ends, full.ends);
		break;
	}
	case output::full_device:
		o.ends[1] = full_device;
		break;
	case output::file_at_limit:
	case output::file_near_limit:
		r.file = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
		if (r.file < 0 || ftruncate(r.file, file_filled) != 0)
			cannot("qfetch_soak: a file for standard output");
		o.ends[1] = r.file;
		o.file_limit = static_cast<rlim_t>(file_filled) +
			(r.kind == output::file_near_limit ? r.room_in_file : 0);
		break;
	case output::terminal:
	case output::stopped_terminal:
	case output::stopped_terminal_hung:
		if (!harness::raw_terminal(o.ends[0], o.ends[1]))
			cannot("qfetch_soak: openpty");
		break;
	case output::hung_up_terminal:
	case output::kinds:
		break;
	}
	return o;
}

[[noreturn]] void become_qfetch(const run &r, const std::string &qfetch, int in,
				const child_output &out, int err)
{
	// In the child: every signal at its default, but those the run was
	// started to ignore; no core files. Signals wait from before the fork
	// until here, so that one sent to the run cannot find the soak's own
	// actions.
	harness::default_actions();
	for (int signal : r.ignored)
		std::signal(signal, SIG_IGN);
	sigset_t mask;
	sigemptyset(&mask);
	if (r.mask == blocked::alarm)
		sigaddset(&mask, SIGALRM);
	if (r.mask == blocked::every)
		sigfillset(&mask);
	sigprocmask(SIG_SETMASK, &mask, nullptr);
	rlimit zero = {0, 0};
	setrlimit(RLIMIT_CORE, &zero);
	if (r.no_pending_signals)
		fixtures::no_queued_signals();
	if (dup2(in, 0) != 0 || dup2(err, 2) != 2)
		_exit(125);
	if (r.kind == output::hung_up_terminal)
		harness::on_a_hung_up_terminal();
	else if (dup2(out.ends[1], 1) != 1)
		_exit(125);
	if (out.file_limit > 0) {
		rlimit limit = {out.file_limit, out.file_limit};
		if (lseek(1, 0, SEEK_END) < 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0)
			_exit(125);
	}
	execl(qfetch.c_str(), "qfetch", static_cast<char *>(nullptr));
	_exit(127);
}

// What the parent keeps of a run's standard output once it has started.
void keep_output(run &r, const child_output &o)
{
	switch (r.kind) {
	case output::pipe:
	case output::terminal:
		close(o.ends[1]);
		r.out = o.ends[0];
		r.reading = true;
		break;
	case output::full_pipe_drained:
	case output::full_pipe_closed:
	case output::stalled_reader:
		close(o.ends[1]);
		r.out = o.ends[0];
		break;
	case output::stopped_terminal:
	case output::stopped_terminal_hung:
		r.out = o.ends[0];
		r.slave = o.ends[1];
		r.reading = true;
		break;
	default:
		break;
	}
	if (r.out >= 0)
		fcntl(r.out, F_SETFL, O_NONBLOCK);
}

bool finished(const run &r)
{
	return r.reaped && r.out < 0 && r.err < 0;
}

} // namespace

int runner::prepare()
{
	if (std::string why = harness::enter_private_ipc(); !why.empty()) {
		std::printf("qfetch_soak: skipped: %s\n", harness::private_ipc_advice(why).c_str());
		return 77;
	}
	struct sigaction ignore = {};
	ignore.sa_handler = SIG_IGN;
	sigaction(SIGPIPE, &ignore, nullptr);

	queue_ = msgget(peer::receiver_key(), IPC_CREAT | IPC_EXCL | 0666);
	msqid_ds limits{};
	if (queue_ < 0 || msgctl(queue_, IPC_STAT, &limits) != 0) {
		std::perror("qfetch_soak: the queue");
		return 2;
	}
	limits.msg_qbytes = queue_room;
	if (msgctl(queue_, IPC_SET, &limits) != 0) {
		std::perror("qfetch_soak: msgctl IPC_SET");
		return 2;
	}
	full_device_ = open("/dev/full", O_WRONLY | O_CLOEXEC);
	if (full_device_ < 0) {
		std::perror("qfetch_soak: /dev/full");
		return 2;
	}
	while (top_up())
		;
	start_rivals();
	return 0;
}

void runner::start_rivals()
{
	for (int i = 0; i < how_.rivals; ++i) {
		int report[2];
		make_pipe(report);
		rival_process rival;
		rival.pid = fork();
		if (rival.pid == 0) {
			close(report[0]);
			run_rival(queue_,
				  how_.seed,
				  static_cast<std::uint64_t>(i + 1) * 100'000'000,
				  report[1]);
		}
		close(report[1]);
		rival.report = report[0];
		fcntl(rival.report, F_SETFL, O_NONBLOCK);
		rivals_.push_back(rival);
	}
}

void runner::go()
{
	clock_type::time_point began = clock_type::now();
	auto end = began +
		std::chrono::duration_cast<clock_type::duration>(
			   std::chrono::duration<double>(how_.seconds));
	runs_.reserve(static_cast<std::size_t>(how_.runs));
	clock_type::time_point topped_up = began;
	for (;;) {
		clock_type::time_point now = clock_type::now();
		jam(now - began);
		if (!launch(now, end) && active_.empty())
			break;
		wait_for_news(now);
		now = clock_type::now();
		take_news(now);
		reap();
		let_go_of_finished();
		if (now - topped_up >= 5ms) {
			top_up();
			topped_up = now;
		}
	}
	took_ = std::chrono::duration<double>(clock_type::now() - began).count();
	jam(0s);
}

// Starts runs up to the number at once; false once no more are to start.
bool runner::launch(clock_type::time_point now, clock_type::time_point end)
{
	bool launching = static_cast<long>(runs_.size()) < how_.runs && now < end;
	while (launching && static_cast<int>(active_.size()) < how_.parallel) {
		runs_.push_back({plans_.next(static_cast<int>(runs_.size()), jammed_)});
		start(runs_.back());
		active_.push_back(runs_.back().index);
		launching = static_cast<long>(runs_.size()) < how_.runs;
	}
	return launching;
}

// Waits for output, a rival's report or the next thing planned, whichever
// comes first, and 10 ms at most.
void runner::wait_for_news(clock_type::time_point now)
{
	std::vector<pollfd> fds;
	clock_type::time_point next = now + 10ms;
	for (int index : active_) {
		run &r = runs_[static_cast<std::size_t>(index)];
		if (r.out >= 0 && r.reading)
			fds.push_back({r.out, POLLIN, 0});
		if (r.err >= 0)
			fds.push_back({r.err, POLLIN, 0});
		if (r.reaped)
			continue;
		if (!r.answered && !stopped(r.kind))
			next = std::min(next, r.started + r.answer_after);
		if (!r.fault_done && r.answered)
			next = std::min(next, r.fault_at);
		if (r.next_signal < r.signals.size())
			next = std::min(next, r.started + r.signals[r.next_signal].after);
	}
	for (rival_process &rival : rivals_)
		if (rival.report >= 0)
			fds.push_back({rival.report, POLLIN, 0});
	auto wait = std::chrono::duration_cast<milliseconds>(next - now).count();
	poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(wait, 0)));
}

void runner::take_news(clock_type::time_point now)
{
	for (rival_process &rival : rivals_)
		if (rival.report >= 0)
			read_report(rival);
	for (int index : active_) {
		run &r = runs_[static_cast<std::size_t>(index)];
		if (r.out >= 0 && r.reading)
			read_into(r.out, r.shown_out);
		if (r.err >= 0)
			read_into(r.err, r.shown_err);
		act(r, now);
	}
}

// The runs that have ended and been read to the end are told of, and
// leave the active ones.
void runner::let_go_of_finished()
{
	for (auto it = active_.begin(); it != active_.end();) {
		run &r = runs_[static_cast<std::size_t>(*it)];
		if (r.reaped && r.out >= 0 && r.reading)
			read_into(r.out, r.shown_out);
		if (r.reaped && r.err >= 0)
			read_into(r.err, r.shown_err);
		if (!finished(r)) {
			++it;
			continue;
		}
		told_.ended(r);
		it = active_.erase(it);
	}
}

void runner::start(run &r)
{
	int in[2], err[2] = {-1, full_device_};
	make_pipe(in);
	if (!r.stderr_refused)
		make_pipe(err);
	child_output out = open_output(r, full_device_);
	// A stopped terminal's prompt goes out; its output stops once the
	// prompt has been read, and only then comes the answer. Or it stops
	// before the run, and the prompt waits.
	bool answer_now = stopped(r.kind) ? r.stop_early : r.answer_after < 0ms;
	if (stopped(r.kind) && r.stop_early)
		tcflow(out.ends[1], TCOOFF);
	if (answer_now)
		write_all(in[1], r.answer.data(), r.answer.size());

	r.started = clock_type::now();
	r.fault_at = r.started + r.fault_after;
	sigset_t all, mask;
	sigfillset(&all);
	sigprocmask(SIG_BLOCK, &all, &mask);
	r.pid = fork();
	if (r.pid < 0)
		cannot("qfetch_soak: fork");
	if (r.pid == 0)
		become_qfetch(r, how_.qfetch, in[0], out, err[1]);
	sigprocmask(SIG_SETMASK, &mask, nullptr);

	close(in[0]);
	if (answer_now) {
		close(in[1]);
		r.answered = true;
	} else {
		r.in = in[1];
	}
	if (!r.stderr_refused) {
		close(err[1]);
		r.err = err[0];
		fcntl(r.err, F_SETFL, O_NONBLOCK);
	}
	keep_output(r, out);
}

// The queue topped up with a message of the soak's own, when there is room;
// false when there was none.
bool runner::top_up()
{
	peer::message message = message_of(how_.seed, own_next_);
	if (!peer::try_send(queue_, message, IPC_NOWAIT))
		return false;
	sent_[own_next_++] = message;
	++own_sent_;
	return true;
}

void runner::read_report(rival_process &rival)
{
	char buffer[4096];
	ssize_t n = read(rival.report, buffer, sizeof buffer);
	if (n < 0 && (errno == EAGAIN || errno == EINTR))
		return;
	if (n <= 0) {
		close_fd(rival.report);
		return;
	}
	rival.pending.append(buffer, static_cast<std::size_t>(n));
	std::size_t used = 0;
	for (; used + sizeof(std::uint64_t) <= rival.pending.size();
	     used += sizeof(std::uint64_t)) {
		std::uint64_t id = 0;
		std::memcpy(&id, rival.pending.data() + used, sizeof id);
		sent_[id] = message_of(how_.seed, id);
	}
	rival.pending.erase(0, used);
}

// The fault that was planned for the run's output.
void runner::fault(run &r)
{
	r.fault_done = true;
	switch (r.kind) {
	case output::full_pipe_drained:
		r.reading = true;
		break;
	case output::full_pipe_closed:
	case output::stalled_reader:
		close_fd(r.out);
		break;
	case output::stopped_terminal:
		tcflow(r.slave, TCOON);
		close_fd(r.slave);
		break;
	case output::stopped_terminal_hung:
		// All that reached the terminal is read first: its hanging up
		// throws away what it holds.
		close_fd(r.slave);
		if (r.out >= 0)
			read_into(r.out, r.shown_out);
		close_fd(r.out);
		break;
	default:
		break;
	}
}

void runner::answer(run &r)
{
	write_all(r.in, r.answer.data(), r.answer.size());
	close_fd(r.in);
	r.answered = true;
}

void runner::act(run &r, clock_type::time_point now)
{
	if (r.reaped)
		return;
	if (!r.answered && stopped(r.kind) &&
	    r.shown_out.find(fixtures::prompt) != std::string::npos) {
		// The prompt is out: the terminal's output stops, then the
		// answer comes, so the result line must wait.
		tcflow(r.slave, TCOOFF);
		answer(r);
		r.fault_at = now + r.fault_after;
	}
	if (!r.answered && !stopped(r.kind) && now >= r.started + r.answer_after)
		answer(r);
	if (!r.fault_done && r.answered && now >= r.fault_at)
		fault(r);
	send_signals(r, now);
	if (now >= r.started + run_limit && !r.hung) {
		// It has hung: the one SIGKILL the soak sends, so that it ends.
		r.hung = true;
		kill(r.pid, SIGKILL);
	}
}

void runner::send_signals(run &r, clock_type::time_point now)
{
	while (r.next_signal < r.signals.size() &&
	       now >= r.started + r.signals[r.next_signal].after) {
		int signal = r.signals[r.next_signal++].signal;
		if (kill(r.pid, signal) != 0)
			continue;
		r.sent.push_back(signal);
		r.sent_at.push_back(now);
		r.waited_at.push_back(harness::scheduled_of(r.pid).waiting);
		r.soak_waited_at.push_back(harness::scheduled_of("thread-self").waiting);
		if (signal == SIGSTOP)
			r.stopped_at = now;
		if (signal == SIGCONT && r.long_stop)
			r.continued_at = now;
	}
}

void runner::reap()
{
	for (;;) {
		// Seen ended but not yet reaped, so that what the scheduler gave
		// it can still be read.
		siginfo_t info{};
		if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid <= 0)
			return;
		std::chrono::nanoseconds waited = harness::scheduled_of(info.si_pid).waiting;
		int status = 0;
		pid_t pid = waitpid(info.si_pid, &status, WNOHANG);
		if (pid <= 0)
			return;
		for (int index : active_)
			if (run &r = runs_[static_cast<std::size_t>(index)]; r.pid == pid) {
				r.waited_at_end = waited;
				r.soak_waited_at_end = harness::scheduled_of("thread-self").waiting;
			}
		for (rival_process &rival : rivals_)
			if (rival.pid == pid) {
				rival.reaped = true;
				if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
					told_.violation("a rival sender ended with status " +
							std::to_string(status));
			}
		for (int index : active_)
			if (run &r = runs_[static_cast<std::size_t>(index)]; r.pid == pid)
				reaped(r, status);
	}
}

// What is left to see of a run's output once it has ended: the rest of a
// pipe or a terminal, all of a file.
void runner::reaped(run &r, int status)
{
	r.reaped = true;
	r.status = status;
	r.ended = clock_type::now();
	close_fd(r.in);
	if (r.slave >= 0) {
		tcflow(r.slave, TCOON);
		close_fd(r.slave);
	}
	if (r.kind == output::full_pipe_closed || r.kind == output::stalled_reader)
		close_fd(r.out);
	r.reading = r.out >= 0;
	if (r.file >= 0) {
		char buffer[4096];
		ssize_t n;
		off_t at = file_filled;
		while ((n = pread(r.file, buffer, sizeof buffer, at)) > 0) {
			r.shown_out.append(buffer, static_cast<std::size_t>(n));
			at += n;
		}
		close_fd(r.file);
	}
}

void runner::jam(clock_type::duration since_start)
{
	bool jam = since_start >= first_jam && (since_start - first_jam) % jam_every < jam_length;
	if (jam == jammed_)
		return;
	msqid_ds limits{};
	if (msgctl(queue_, IPC_STAT, &limits) != 0)
		cannot("qfetch_soak: msgctl IPC_STAT");
	limits.msg_qbytes = jam ? 0 : queue_room;
	if (msgctl(queue_, IPC_SET, &limits) != 0)
		cannot("qfetch_soak: msgctl IPC_SET");
	jammed_ = jam;
	jams_ += jam ? 1 : 0;
}

std::vector<peer::message> runner::close_down()
{
	stop_rivals();
	std::vector<peer::message> left = peer::take_all(queue_);
	msgctl(queue_, IPC_RMID, nullptr);
	return left;
}

void runner::stop_rivals()
{
	for (;;) {
		bool all_done = true;
		std::vector<pollfd> fds;
		for (rival_process &rival : rivals_) {
			if (!rival.reaped) {
				kill(rival.pid, SIGTERM);
				all_done = false;
			}
			if (rival.report >= 0) {
				fds.push_back({rival.report, POLLIN, 0});
				all_done = false;
			}
		}
		if (all_done)
			return;
		poll(fds.data(), fds.size(), 10);
		for (rival_process &rival : rivals_)
			if (rival.report >= 0)
				read_report(rival);
		reap();
	}
}

} // namespace soak
