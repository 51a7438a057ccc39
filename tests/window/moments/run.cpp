#include "run.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "harness.h"
#include "tracer.h"

namespace moments {

namespace {

int working_place = -1;

void leave_place()
{
	if (working_place >= 0)
		close(working_place);
	working_place = -1;
}

int raw_mask(int how, const unsigned long *set)
{
	return static_cast<int>(syscall(SYS_rt_sigprocmask, how, set, nullptr, NSIG / 8));
}

std::string read_all(int fd)
{
	std::string text;
	char buffer[4096];
	ssize_t n;
	while ((n = read(fd, buffer, sizeof buffer)) > 0)
		text.append(buffer, static_cast<std::size_t>(n));
	return text;
}

// The bytes that a file at its size limit holds before qfetch writes: a
// limit this large still lets a coverage build write its counts at the end.
constexpr std::size_t limit_bytes = 1 << 20;

// A stop as the trace of a replayed run shows it.
std::string trace_line(long stops, const std::string &label, const tracer::call_stop &stop)
{
	char line[200];
	if (stop.entry)
		std::snprintf(line,
			      sizeof line,
			      "%5ld  %-26s(%#llx, %#llx, %#llx)\n",
			      stops,
			      label.c_str(),
			      static_cast<unsigned long long>(stop.args[0]),
			      static_cast<unsigned long long>(stop.args[1]),
			      static_cast<unsigned long long>(stop.args[2]));
	else
		std::snprintf(line,
			      sizeof line,
			      "%5ld  %-26s= %lld%s\n",
			      stops,
			      label.c_str(),
			      static_cast<long long>(stop.result),
			      stop.failed ? " (failed)" : "");
	return line;
}

// In qfetch's process before the exec: its input, output and standard
// error, its limits and what its parent left blocked or ignored.
void prepare_child(const kase &c, int in, int err, int target, const std::string &sanitizer)
{
	harness::default_signals();
	harness::put_on(0, in);
	harness::put_on(2, err);
	if (c.out->kind == output::hung_up)
		harness::on_a_hung_up_terminal();
	else
		harness::put_on(1, target);
	if (c.out->kind == output::size_limit) {
		rlimit at_size = {limit_bytes, limit_bytes};
		if (setrlimit(RLIMIT_FSIZE, &at_size) != 0)
			_exit(125);
	}
	// A sanitized build's leak checker cannot run in a traced process.
	putenv(const_cast<char *>(sanitizer.c_str()));
	switch (c.par->kind) {
	case parent::nothing:
		break;
	case parent::alarm_blocked: {
		unsigned long set[NSIG / 8 / sizeof(unsigned long)] = {};
		set[0] = 1UL << (SIGALRM - 1);
		raw_mask(SIG_BLOCK, set);
		break;
	}
	case parent::all_blocked: {
		unsigned long set[NSIG / 8 / sizeof(unsigned long)];
		std::fill(std::begin(set), std::end(set), ~0UL);
		raw_mask(SIG_BLOCK, set);
		break;
	}
	case parent::hang_up_ignored:
		signal(SIGHUP, SIG_IGN);
		break;
	}
}

// One run: made, traced and read, a step each.
class traced_run {
public:
	traced_run(const kase &c, std::string moment, second_signal second, bool replay)
	    : c_(c), moment_(std::move(moment)), second_(second), replay_(replay)
	{}
	observed go();

private:
	const kase &c_;
	const std::string moment_;
	const second_signal second_;
	const bool replay_;
	observed seen_;

	// What the run is made of.
	int q_ = -1;
	pid_t rival_ = -1;
	int in_[2] = {-1, -1}, err_[2] = {-1, -1}, out_[2] = {-1, -1};
	std::optional<fixtures::stalled_pipe> stalled_, stalled_err_;
	int target_ = -1; // what becomes standard output
	int err_target_ = -1;
	std::string sanitizer_ = harness::asan_options("detect_leaks=0");

	// What the tracer keeps of the run.
	pid_t child_ = -1;
	long stops_ = 0;
	std::map<std::string, int> made_; // calls made so far, by name
	bool window_open_ = false, read_answer_ = false;
	bool ending_sent_ = false, second_due_ = false;
	long second_in_ = 0; // stops left before the second signal
	steady::time_point started_ = steady::now(), sent_time_{}, opened_ = started_;
	steady::duration stopped_{};
	// How long the machine had held the run up (tracer::held_up), in
	// nanoseconds, as each point above came, and at its last reading.
	long long held_at_start_ = 0, held_at_signal_ = 0, held_at_open_ = 0, held_now_ = 0;
	stop_seen in_call_{};
	bool in_a_call_ = false;
	bool following_ = true, received_ = false;
	std::optional<steady::time_point> err_waits_since_; // a stalled error's write
	bool err_read_ = false;
	std::string err_text_;

	bool make_queue();
	bool make_input();
	bool make_output();
	bool make_error();
	long long held();
	double given_since(steady::time_point from, long long held_then);
	tracer::hooks hooks();
	bool at_call(const tracer::call_stop &stop);
	stop_seen note(const tracer::call_stop &stop);
	void open_window(const tracer::call_stop &stop);
	void queue_reacts(const tracer::call_stop &stop);
	void send_signals(const tracer::call_stop &stop, const stop_seen &here);
	void stopped();
	bool idle();
	void tend_the_readers();
	void read_the_end(const tracer::ending &end);
};

bool traced_run::make_queue()
{
	q_ = peer::make_queue(peer::receiver_key(), 0666);
	if (q_ < 0) {
		seen_.error = "cannot make the queue";
		return false;
	}
	if (c_.q->kind != queue::full) {
		if (!peer::try_send(q_, five(), IPC_NOWAIT) ||
		    !peer::try_send(q_, three(), IPC_NOWAIT)) {
			seen_.error = "cannot fill the queue";
			return false;
		}
		return true;
	}
	msqid_ds limits{};
	msgctl(q_, IPC_STAT, &limits);
	limits.msg_qbytes = five().text.size();
	if (msgctl(q_, IPC_SET, &limits) != 0 || !peer::try_send(q_, five(), IPC_NOWAIT)) {
		seen_.error = std::string("cannot fill the queue: ") + std::strerror(errno);
		return false;
	}
	rival_ = fork();
	if (rival_ == 0)
		_exit(peer::try_send(q_, six(), 0) ? 0 : 1);
	if (!harness::waits_in(rival_, harness::call::send)) {
		seen_.error = "the rival does not wait to send";
		kill(rival_, SIGKILL);
		waitpid(rival_, nullptr, 0);
		return false;
	}
	return true;
}

bool traced_run::make_input()
{
	if (pipe2(in_, O_CLOEXEC) != 0) {
		seen_.error = "pipe2";
		return false;
	}
	if (write(in_[1], "5\n", 2) != 2)
		seen_.error = "write";
	close(in_[1]);
	in_[1] = -1;
	return seen_.error.empty();
}

bool traced_run::make_output()
{
	switch (c_.out->kind) {
	case output::reads:
	case output::closed:
		if (pipe2(out_, O_CLOEXEC) != 0)
			seen_.error = "pipe2";
		target_ = out_[1];
		if (c_.out->kind == output::closed) {
			close(out_[0]);
			out_[0] = -1;
		}
		break;
	case output::stalls:
		stalled_.emplace();
		target_ = stalled_->ends[1];
		break;
	case output::full_device:
		target_ = open("/dev/full", O_WRONLY | O_CLOEXEC);
		break;
	case output::size_limit: {
		char name[] = "/tmp/unixdemos-moments-XXXXXX";
		target_ = mkostemp(name, O_CLOEXEC);
		if (target_ >= 0) {
			unlink(name);
			if (ftruncate(target_, static_cast<off_t>(limit_bytes)) != 0 ||
			    lseek(target_, 0, SEEK_END) < 0)
				seen_.error = "ftruncate";
		}
		break;
	}
	case output::hung_up:
		break;
	}
	if (c_.out->kind != output::hung_up && target_ < 0)
		seen_.error = "cannot make the output";
	return seen_.error.empty();
}

bool traced_run::make_error()
{
	switch (c_.err->kind) {
	case error::reads:
		if (pipe2(err_, O_CLOEXEC) != 0)
			seen_.error = "pipe2";
		err_target_ = err_[1];
		break;
	case error::refuses:
		err_target_ = open("/dev/full", O_WRONLY | O_CLOEXEC);
		break;
	case error::stalls:
		stalled_err_.emplace();
		err_target_ = stalled_err_->ends[1];
		fcntl(stalled_err_->ends[0], F_SETFL, O_NONBLOCK);
		break;
	}
	if (err_target_ < 0 && seen_.error.empty())
		seen_.error = "cannot make standard error";
	return seen_.error.empty();
}

// The machine's hold on the run so far, and kept for after the run, whose
// count goes with it.
long long traced_run::held()
{
	if (long long now = tracer::held_up(child_); now >= 0)
		held_now_ = now;
	return held_now_;
}

// Seconds of the time the run was given since then: the wall clock's, but
// for its stops and what the machine held it up (tracer::held_up). A run
// that no processor takes up is not a run that waits.
double traced_run::given_since(steady::time_point from, long long held_then)
{
	double wall = std::chrono::duration<double>(steady::now() - from - stopped_).count();
	return wall - static_cast<double>(held() - held_then) / 1e9;
}

stop_seen traced_run::note(const tracer::call_stop &stop)
{
	++stops_;
	std::string name = tracer::name_of(stop.number);
	if (stop.entry)
		++made_[name];
	std::string label =
		name + "#" + std::to_string(made_[name]) + (stop.entry ? " entry" : " exit");
	stop_seen here{label,
		       stop.number,
		       stop.entry,
		       stop.args[0],
		       stop.failed,
		       stop.result,
		       std::chrono::duration<double>(steady::now() - started_ - stopped_).count(),
		       stop.args[3]};
	in_call_ = here;
	in_a_call_ = stop.entry;
	// A line to a stalled standard error waits from its write's entry on.
	if (stalled_err_ && !err_waits_since_ && stop.entry && stop.number == SYS_write &&
	    stop.args[0] == 2)
		err_waits_since_ = steady::now();
	if (replay_)
		seen_.trace += trace_line(stops_, label, stop);
	return here;
}

// The window opens with the answer: at the exit of the read that gives it,
// or, where the prompt failed and nothing is asked, at the exit of that
// write.
void traced_run::open_window(const tracer::call_stop &stop)
{
	if (stop.entry && stop.number == SYS_read && stop.args[0] == 0)
		read_answer_ = true;
	if (!window_open_ && !stop.entry &&
	    ((stop.number == SYS_read && stop.args[0] == 0 && stop.result > 0) ||
	     (stop.number == SYS_write && stop.args[0] == 1 && stop.failed && !read_answer_))) {
		window_open_ = true;
		opened_ = steady::now();
		held_at_open_ = held();
	}
}

// What the queue's case does once the message is taken.
void traced_run::queue_reacts(const tracer::call_stop &stop)
{
	if (stop.entry || !tracer::is_receive(stop) || stop.result <= 0)
		return;
	if (c_.q->kind == queue::full) {
		// qfetch stands at the receive's exit meanwhile: a stop of the
		// test's own, as long as the machine takes to run the rival.
		steady::time_point from = steady::now();
		int status = 0;
		if (!harness::eventually(
			    [&] { return waitpid(rival_, &status, WNOHANG) == rival_; }, 60s))
			seen_.error = "the rival did not send once the message was taken";
		rival_ = -1;
		stopped_ += steady::now() - from;
	} else if (c_.q->kind == queue::removed) {
		msgctl(q_, IPC_RMID, nullptr);
	}
}

// The first signal at the moment, and a second, where the case has one, at
// its stop after. A signal the tracer sends is pending when the call goes
// on: at an entry it meets the call before it begins, at an exit on the way
// back from it.
void traced_run::send_signals(const tracer::call_stop &stop, const stop_seen &here)
{
	bool handler_returns = false;
#ifdef SYS_rt_sigreturn
	handler_returns = stop.number == SYS_rt_sigreturn;
#endif
	if (second_due_ && (second_.later == 1 || !handler_returns) && --second_in_ <= 0) {
		second_due_ = false;
		kill(child_, c_.sig->second);
	}
	// The answer's own exit is the first moment; a handler's return is
	// none: how many there are depends on when ticks land, and a signal
	// sent there waits behind the handler's mask for the same place as at
	// the stop after it.
	if (handler_returns || !window_open_)
		return;
	// Only the run with no signal names the moments.
	if (moment_.empty())
		seen_.window.push_back(here);
	if (!seen_.sent && !moment_.empty() && here.label == moment_) {
		seen_.sent = true;
		sent_time_ = steady::now();
		stopped_ = {};
		held_at_signal_ = held();
		kill(child_, c_.sig->signal);
		ending_sent_ = c_.sig->kind == effect::ends;
		second_due_ = c_.sig->second != 0;
		second_in_ = second_.later;
	}
}

bool traced_run::at_call(const tracer::call_stop &stop)
{
	stop_seen here = note(stop);
	open_window(stop);
	queue_reacts(stop);
	send_signals(stop, here);
	tend_the_readers();
	// Once the signals are sent and the queue's case has done what it does
	// at the receive, the calls after need no stops: the run goes on
	// faster, and is seen from /proc.
	if (!stop.entry && tracer::is_receive(stop))
		received_ = true;
	following_ =
		replay_ || !seen_.sent || second_due_ || (c_.q->kind != queue::room && !received_);
	return following_;
}

void traced_run::stopped()
{
	leave_place();
	steady::time_point from = steady::now();
	// A stop past the bound on a full queue: the rival's message is taken
	// while qfetch is stopped, so that room is there when it goes on.
	peer::message taken;
	if (c_.q->kind == queue::full && c_.sig->stopped_for >= long_stop && rival_ < 0 &&
	    !peer::take(q_, six().type, taken))
		seen_.error = "the rival's message is not on the queue";
	std::this_thread::sleep_for(c_.sig->stopped_for);
	stopped_ += steady::now() - from;
}

// The readers of a stalled output and a stalled standard error, as qfetch
// waits to write to them.
void traced_run::tend_the_readers()
{
	auto waits_to_write = [&](std::uint64_t fd) {
		return following_ ? in_a_call_ && in_call_.number == SYS_write &&
				in_call_.first_arg == fd && harness::state_of(child_) == 'S'
				  : harness::asleep_in(child_, harness::call::write);
	};
	// The stalled reader goes once the write waits for it, unless a signal
	// that ends the run has come: that must cut it short.
	if (stalled_ && stalled_->ends[0] >= 0 && !ending_sent_ && waits_to_write(1))
		stalled_->close_end(0);
	// Standard error's reader reads once a line has waited a while.
	if (!stalled_err_ || err_read_)
		return;
	if (!err_waits_since_ && !following_ && waits_to_write(2))
		err_waits_since_ = steady::now();
	if (err_waits_since_ && steady::now() - *err_waits_since_ >= error_stall) {
		err_read_ = true;
		char buffer[4096];
		ssize_t n;
		while ((n = read(stalled_err_->ends[0], buffer, sizeof buffer)) > 0)
			err_text_.append(buffer, static_cast<std::size_t>(n));
	}
}

// A run is given up once it has had, of the machine's time, far more than
// the page allows it: from its start, or from a signal that ends it. What
// the machine held back does not count, however long; but a run that no
// processor took up for ten minutes is given up all the same.
bool traced_run::idle()
{
	tend_the_readers();
	if (working_place >= 0 && harness::state_of(child_) == 'S')
		leave_place();
	// The time given is never more than the wall clock's, which is read
	// first: the machine's hold only once that is past a bound.
	steady::time_point now = steady::now();
	auto past = [&](steady::time_point from, long long held_then, double bound) {
		return std::chrono::duration<double>(now - from - stopped_).count() > bound &&
			given_since(from, held_then) > bound;
	};
	bool late = past(started_, held_at_start_, 12.0) ||
		(ending_sent_ && past(sent_time_, held_at_signal_, 6.0)) ||
		now - started_ - stopped_ > 10min;
	if (!late)
		return true;
	if (following_)
		seen_.asleep_in =
			in_a_call_ ? in_call_.label : "user space, after " + in_call_.label;
	else
		seen_.asleep_in = waiting_in(child_);
	return false;
}

tracer::hooks traced_run::hooks()
{
	tracer::hooks what;
	what.started = [this](pid_t pid) {
		child_ = pid;
		started_ = steady::now();
		held_at_start_ = held();
	};
	what.exiting = [this] { held(); };
	what.at_call = [this](const tracer::call_stop &stop) { return at_call(stop); };
	what.stopped = [this](int) { stopped(); };
	what.idle = [this] { return idle(); };
	return what;
}

// What the run left: its status, its lines, and the queue.
void traced_run::read_the_end(const tracer::ending &end)
{
	steady::time_point ended = steady::now();
	// The hold as the run ended; the time since, reading what it left, is
	// none of the run's.
	long long held_at_end = held_now_;
	auto given = [&](steady::time_point from, long long held_then) {
		return std::chrono::duration<double>(ended - from - stopped_).count() -
			static_cast<double>(held_at_end - held_then) / 1e9;
	};
	auto held_for = [&](long long held_then) {
		return static_cast<double>(held_at_end - held_then) / 1e9;
	};
	close(in_[0]);
	if (err_[1] >= 0)
		close(err_[1]);
	if (c_.err->kind == error::refuses)
		close(err_target_);
	if (target_ >= 0 && c_.out->kind != output::stalls)
		close(target_);
	if (out_[1] >= 0 && out_[1] != target_)
		close(out_[1]);
	if (stalled_)
		stalled_->close_end(1);
	if (!end.error.empty())
		seen_.error = end.error;
	seen_.status = end.status;
	seen_.killed = end.killed;
	seen_.whole = given(opened_, held_at_open_);
	seen_.held_whole = held_for(held_at_open_);
	if (seen_.sent) {
		seen_.after_signal = given(sent_time_, held_at_signal_);
		seen_.held_after_signal = held_for(held_at_signal_);
	}

	switch (c_.err->kind) {
	case error::reads:
		seen_.err = read_all(err_[0]);
		close(err_[0]);
		break;
	case error::refuses:
		break;
	case error::stalls:
		// Past the bytes that filled it.
		stalled_err_->close_end(1);
		fcntl(stalled_err_->ends[0], F_SETFL, 0);
		err_text_ += read_all(stalled_err_->ends[0]);
		seen_.err = err_text_.substr(std::min<std::size_t>(err_text_.size(), 4096));
		break;
	}
	switch (c_.out->kind) {
	case output::reads:
		seen_.out = read_all(out_[0]);
		close(out_[0]);
		break;
	case output::stalls:
		if (stalled_->ends[0] >= 0)
			seen_.out = stalled_->drain();
		break;
	case output::size_limit: {
		std::string past(4096, '\0');
		ssize_t n =
			pread(target_, past.data(), past.size(), static_cast<off_t>(limit_bytes));
		if (n >= 0)
			seen_.out = past.substr(0, static_cast<std::size_t>(n));
		close(target_);
		break;
	}
	default:
		break;
	}
	if (rival_ > 0) {
		kill(rival_, SIGKILL);
		waitpid(rival_, nullptr, 0);
	}
	int now = peer::find_queue(peer::receiver_key());
	seen_.queue_gone = now < 0;
	if (now >= 0)
		seen_.left = peer::take_all(now);
}

observed traced_run::go()
{
	if (!make_queue() || !make_input() || !make_output() || !make_error())
		return seen_;
	auto prepare = [this] { prepare_child(c_, in_[0], err_target_, target_, sanitizer_); };
	std::string program = QFETCH;
	char *argv[] = {program.data(), nullptr};
	tracer::ending end = tracer::run(prepare, argv, hooks());
	read_the_end(end);
	return seen_;
}

} // namespace

void hold_place(int fd)
{
	working_place = fd;
}

std::string waiting_in(pid_t pid)
{
	std::FILE *file = std::fopen(("/proc/" + std::to_string(pid) + "/syscall").c_str(), "r");
	if (file == nullptr)
		return "no process";
	char first[32] = {};
	int got = std::fscanf(file, "%31s", first);
	std::fclose(file);
	if (got != 1 || std::strcmp(first, "running") == 0)
		return "user space";
	return tracer::name_of(std::strtol(first, nullptr, 10));
}

observed run_once(const kase &c, const std::string &moment, second_signal second, bool replay)
{
	return traced_run(c, moment, second, replay).go();
}

} // namespace moments
