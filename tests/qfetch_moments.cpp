// qfetch stopped at every moment of its window, by construction: at each
// system call from the one that gives it its answer to the end of the run,
// at the call's entry and at its exit, a tracer of the test's own sends it
// one signal, and the run's end is checked against what the page promises.
// The cases are every signal, output, queue and parent's state of the tables
// below; each run has a private IPC namespace of its own.
//
//   qfetch_moments [--signal NAME] [--queue NAME] [--jobs N] [--every N]
//                                               every case of that signal and
//                                               that queue; with --every, one
//                                               moment in N of them all, the
//                                               same ones each time
//   qfetch_moments --case NAME [--moment N]     one case, or one run of it,
//                                               with its calls as it made them
//
// It prints each run whose end breaks a promise, then how many cases and
// moments it tried. Status 0: none broke; 1: some did; 77: this system
// cannot trace or give a private IPC namespace (the reason is printed).

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "qfetch_fixtures.h"
#include "queue_peer.h"
#include "tracer.h"

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

// ---- The cases

enum class output { reads, stalls, closed, full_device, size_limit, hung_up };
struct output_row {
	const char *name;
	output kind;
	const char *reason; // what the failed result line gives as its reason
};
const output_row outputs[] = {
	{"Reads", output::reads, ""},
	// A pipe that is full, whose reader goes once qfetch has waited in its
	// write for a moment, unless a signal that ends the run came first:
	// that one must cut the write short by itself.
	{"Stalls", output::stalls, "Broken pipe"},
	{"Closed", output::closed, "Broken pipe"},
	{"FullDevice", output::full_device, "No space left on device"},
	{"SizeLimit", output::size_limit, "File too large"},
	// Standard output a terminal that has hung up: the prompt fails, so
	// nothing is asked and nothing taken.
	{"HungUpTerminal", output::hung_up, "Input/output error"},
};

enum class queue { room, full, removed };
struct queue_row {
	const char *name;
	queue kind;
	const char *reason; // why a put-back fails
};
const queue_row queues[] = {
	{"Room", queue::room, ""},
	// Five fills a queue of 13 bytes, and a rival waits to send 13 more:
	// the room that the receive frees is the rival's, and none comes back.
	{"FullWithARival", queue::full, "Resource temporarily unavailable"},
	// Removed while qfetch holds the message, just after the receive.
	{"Removed", queue::removed, "Invalid argument"},
};

enum class parent { nothing, alarm_blocked, all_blocked, hang_up_ignored };
struct parent_row {
	const char *name;
	parent kind;
};
const parent_row parents[] = {
	{"NothingBlocked", parent::nothing},
	{"AlarmBlocked", parent::alarm_blocked},
	{"EverySignalBlocked", parent::all_blocked},
	{"HangUpIgnored", parent::hang_up_ignored},
};

enum class effect { ends, nothing, stops };
struct signal_row {
	const char *name;
	effect kind;
	int signal;
	int second = 0;                 // sent at the next stop after the first
	steady::duration stopped_for{}; // for a stop: until SIGCONT
};
// Longer than the put-back's bound.
constexpr steady::duration long_stop = fixtures::put_back_bound + 500ms;
// The longest a run may take from its answer on, stops aside: the put-back's
// five seconds, and what a loaded machine adds to them and to the run's own
// work, each of whose calls waits for the tracer (up to three seconds seen
// with the whole suite running).
constexpr double longest_run = 9.0;
// The longest from a signal that ends the run to its end, stops aside: the
// faults wait out the put-back's five seconds, and a loaded machine takes
// seconds where an idle one takes milliseconds (2.9 seen, with five
// mutation runs of the suite on fifteen cores).
constexpr double longest_after_signal = 4.0;
const signal_row signals[] = {
	{"Term", effect::ends, SIGTERM},
	{"Signal33", effect::ends, 33},
	{"Winch", effect::nothing, SIGWINCH},
	{"StopSoon", effect::stops, SIGSTOP, 0, 20ms},
	{"StopLong", effect::stops, SIGSTOP, 0, long_stop},
	// Two that end the run: the first that came is the one that ends it.
	{"TermThen33", effect::ends, SIGTERM, 33},
};

// The runs that name the moments: no signal.
const signal_row no_signal = {"None", effect::nothing, 0};

struct kase {
	const signal_row *sig;
	const output_row *out;
	const queue_row *q;
	const parent_row *par;
	std::string name() const
	{
		return std::string(sig->name) + "_" + out->name + "_" + q->name + "_" + par->name;
	}
	// The same output, queue and parent, with no signal: the run whose calls
	// name the moments.
	std::string plain_name() const
	{
		return std::string(out->name) + "_" + q->name + "_" + par->name;
	}
};

std::vector<kase> every_case()
{
	std::vector<kase> all;
	for (const signal_row &s : signals)
		for (const output_row &o : outputs)
			for (const queue_row &q : queues)
				for (const parent_row &p : parents)
					all.push_back({&s, &o, &q, &p});
	return all;
}

const peer::message &five = fixtures::five;
const peer::message &three = fixtures::three;
const peer::message six = {6, "six is waits."};

// ---- One run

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
	double after_signal = 0; // seconds, from the signal to the end, stops aside
	double whole = 0;        // seconds, from the answer to the end, stops aside
	std::string trace;       // every call, when replaying
};

int raw_mask(int how, const unsigned long *set)
{
	return static_cast<int>(syscall(SYS_rt_sigprocmask, how, set, nullptr, NSIG / 8));
}

bool send_raw(int q, const peer::message &m, int flags)
{
	std::string record(sizeof m.type, '\0');
	std::memcpy(record.data(), &m.type, sizeof m.type);
	record += m.text;
	return msgsnd(q, record.data(), m.text.size(), flags) == 0;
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

// The call a process waits in, from /proc, by name.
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

// The bytes that a file at its size limit holds before qfetch writes: a
// limit this large still lets a coverage build write its counts at the end.
constexpr std::size_t limit_bytes = 1 << 20;

// Runs qfetch once in the case, with the signal at the moment of the given
// label (none: no signal). Must run in a fresh IPC namespace.
observed run_once(const kase &c, const std::string &moment, bool replay)
{
	observed seen;
	int q = peer::make_queue(peer::receiver_key(), 0666);
	if (q < 0) {
		seen.error = "cannot make the queue";
		return seen;
	}
	pid_t rival = -1;
	if (c.q->kind == queue::full) {
		msqid_ds limits{};
		msgctl(q, IPC_STAT, &limits);
		limits.msg_qbytes = five.text.size();
		if (msgctl(q, IPC_SET, &limits) != 0 || !send_raw(q, five, IPC_NOWAIT)) {
			seen.error = std::string("cannot fill the queue: ") + std::strerror(errno);
			return seen;
		}
		rival = fork();
		if (rival == 0)
			_exit(send_raw(q, six, 0) ? 0 : 1);
		if (!harness::waits_in(rival, harness::call::send)) {
			seen.error = "the rival does not wait to send";
			kill(rival, SIGKILL);
			waitpid(rival, nullptr, 0);
			return seen;
		}
	} else if (!send_raw(q, five, IPC_NOWAIT) || !send_raw(q, three, IPC_NOWAIT)) {
		seen.error = "cannot fill the queue";
		return seen;
	}

	int in[2], err[2], out[2] = {-1, -1};
	if (pipe2(in, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
		seen.error = "pipe2";
		return seen;
	}
	if (write(in[1], "5\n", 2) != 2)
		seen.error = "write";
	close(in[1]);
	std::optional<fixtures::stalled_pipe> stalled;
	int target = -1; // what becomes standard output
	switch (c.out->kind) {
	case output::reads:
	case output::closed:
		if (pipe2(out, O_CLOEXEC) != 0)
			seen.error = "pipe2";
		target = out[1];
		if (c.out->kind == output::closed) {
			close(out[0]);
			out[0] = -1;
		}
		break;
	case output::stalls:
		stalled.emplace();
		target = stalled->ends[1];
		break;
	case output::full_device:
		target = open("/dev/full", O_WRONLY | O_CLOEXEC);
		break;
	case output::size_limit: {
		char name[] = "/tmp/unixdemos-moments-XXXXXX";
		target = mkostemp(name, O_CLOEXEC);
		if (target >= 0) {
			unlink(name);
			if (ftruncate(target, static_cast<off_t>(limit_bytes)) != 0 ||
			    lseek(target, 0, SEEK_END) < 0)
				seen.error = "ftruncate";
		}
		break;
	}
	case output::hung_up:
		break;
	}
	if (c.out->kind != output::hung_up && target < 0)
		seen.error = "cannot make the output";
	if (!seen.error.empty())
		return seen;

	const kase *cp = &c;
	std::string sanitizer = harness::asan_options("detect_leaks=0");
	auto prepare = [cp, in0 = in[0], err1 = err[1], target, &sanitizer] {
		harness::default_signals();
		harness::put_on(0, in0);
		harness::put_on(2, err1);
		if (cp->out->kind == output::hung_up) {
			harness::on_a_hung_up_terminal();
		} else {
			harness::put_on(1, target);
		}
		if (cp->out->kind == output::size_limit) {
			rlimit at_size = {limit_bytes, limit_bytes};
			if (setrlimit(RLIMIT_FSIZE, &at_size) != 0)
				_exit(125);
		}
		// A sanitized build's leak checker cannot run in a traced process.
		putenv(const_cast<char *>(sanitizer.c_str()));
		switch (cp->par->kind) {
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
	};

	// What the tracer keeps of the run.
	pid_t child = -1;
	long stops = 0;
	std::map<std::string, int> made; // calls made so far, by name
	bool window_open = false, read_answer = false;
	bool ending_sent = false, second_due = false;
	long sent_at_stop = -1;
	steady::time_point started = steady::now(), sent_time{}, opened = started;
	steady::duration stopped{};
	stop_seen in_call{};
	bool in_a_call = false;
	const bool ends = c.sig->kind == effect::ends;

	tracer::hooks hooks;
	hooks.started = [&](pid_t pid) {
		child = pid;
		started = steady::now();
	};
	bool following = true, received = false;
	hooks.at_call = [&](const tracer::call_stop &stop) {
		++stops;
		std::string name = tracer::name_of(stop.number);
		if (stop.entry)
			++made[name];
		std::string label =
			name + "#" + std::to_string(made[name]) + (stop.entry ? " entry" : " exit");
		stop_seen here{
			label,
			stop.number,
			stop.entry,
			stop.args[0],
			stop.failed,
			stop.result,
			std::chrono::duration<double>(steady::now() - started - stopped).count(),
			stop.args[3]};
		in_call = here;
		in_a_call = stop.entry;
		if (replay) {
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
			seen.trace += line;
		}

		// The window opens with the answer: at the exit of the read that
		// gives it, or, where the prompt failed and nothing is asked, at
		// the exit of that write.
		if (stop.entry && stop.number == SYS_read && stop.args[0] == 0)
			read_answer = true;
		if (!window_open && !stop.entry &&
		    ((stop.number == SYS_read && stop.args[0] == 0 && stop.result > 0) ||
		     (stop.number == SYS_write && stop.args[0] == 1 && stop.failed &&
		      !read_answer))) {
			window_open = true;
			opened = steady::now();
		}

		// What the queue's case does once the message is taken.
		if (!stop.entry && tracer::is_receive(stop) && stop.result > 0) {
			if (c.q->kind == queue::full) {
				int status = 0;
				if (!harness::eventually(
					    [&] {
						    return waitpid(rival, &status, WNOHANG) ==
							    rival;
					    },
					    2s))
					seen.error =
						"the rival did not send once the message was taken";
				rival = -1;
			} else if (c.q->kind == queue::removed) {
				msgctl(q, IPC_RMID, nullptr);
			}
		}

		// A signal the tracer sends is pending when the call goes on: at an
		// entry it meets the call before it begins, at an exit on the way
		// back from it.
		if (second_due) {
			second_due = false;
			kill(child, c.sig->second);
		}
		// The answer's own exit is the first moment; a handler's return
		// is none: how many there are depends on when ticks land, and a
		// signal sent there waits behind the handler's mask for the same
		// place as at the stop after it.
#ifdef SYS_rt_sigreturn
		if (stop.number == SYS_rt_sigreturn)
			return true;
#endif
		if (!window_open)
			return true;
		// Only the run with no signal names the moments.
		if (moment.empty())
			seen.window.push_back(here);
		if (!seen.sent && !moment.empty() && label == moment) {
			seen.sent = true;
			sent_at_stop = stops;
			sent_time = steady::now();
			stopped = {};
			kill(child, c.sig->signal);
			ending_sent = ends;
			second_due = c.sig->second != 0;
		}
		// Once the signals are sent and the queue's case has done what it
		// does at the receive, the calls after need no stops: the run
		// goes on faster, and is seen from /proc.
		if (!stop.entry && tracer::is_receive(stop))
			received = true;
		following = replay || !seen.sent || second_due ||
			(c.q->kind != queue::room && !received);
		return following;
	};
	hooks.stopped = [&](int) {
		steady::time_point from = steady::now();
		// A stop past the bound on a full queue: the rival's message is
		// taken while qfetch is stopped, so that room is there when it
		// goes on.
		peer::message taken;
		if (c.q->kind == queue::full && c.sig->stopped_for >= long_stop && rival < 0 &&
		    !peer::take(q, six.type, taken))
			seen.error = "the rival's message is not on the queue";
		std::this_thread::sleep_for(c.sig->stopped_for);
		stopped += steady::now() - from;
	};
	steady::duration limit = 12s;
	hooks.idle = [&] {
		steady::time_point now = steady::now();
		// The stalled reader goes once the write waits for it, unless a
		// signal that ends the run has come: that must cut it short.
		bool in_write = following ? in_a_call && in_call.number == SYS_write &&
				in_call.first_arg == 1 && harness::state_of(child) == 'S'
					  : harness::asleep_in(child, harness::call::write);
		if (stalled && stalled->ends[0] >= 0 && !ending_sent && in_write)
			stalled->close_end(0);
		bool late = now - started - stopped > limit ||
			(ending_sent && now - sent_time - stopped > 6s);
		if (late) {
			if (following)
				seen.asleep_in = in_a_call ? in_call.label
							   : "user space, after " + in_call.label;
			else
				seen.asleep_in = waiting_in(child);
			return false;
		}
		return true;
	};

	std::string program = QFETCH;
	char *argv[] = {program.data(), nullptr};
	tracer::ending end = tracer::run(prepare, argv, hooks);
	steady::time_point ended = steady::now();
	close(in[0]);
	close(err[1]);
	if (target >= 0 && c.out->kind != output::stalls)
		close(target);
	if (out[1] >= 0 && out[1] != target)
		close(out[1]);
	if (stalled)
		stalled->close_end(1);
	if (!end.error.empty())
		seen.error = end.error;
	seen.status = end.status;
	seen.killed = end.killed;
	seen.whole = std::chrono::duration<double>(ended - opened - stopped).count();
	if (seen.sent)
		seen.after_signal =
			std::chrono::duration<double>(ended - sent_time - stopped).count();
	(void)sent_at_stop;

	seen.err = read_all(err[0]);
	close(err[0]);
	switch (c.out->kind) {
	case output::reads:
		seen.out = read_all(out[0]);
		close(out[0]);
		break;
	case output::stalls:
		if (stalled->ends[0] >= 0)
			seen.out = stalled->drain();
		break;
	case output::size_limit: {
		std::string past(4096, '\0');
		ssize_t n =
			pread(target, past.data(), past.size(), static_cast<off_t>(limit_bytes));
		if (n >= 0)
			seen.out = past.substr(0, static_cast<std::size_t>(n));
		close(target);
		break;
	}
	default:
		break;
	}
	if (rival > 0) {
		kill(rival, SIGKILL);
		waitpid(rival, nullptr, 0);
	}
	int now = peer::find_queue(peer::receiver_key());
	seen.queue_gone = now < 0;
	if (now >= 0)
		seen.left = peer::take_all(now);
	return seen;
}

// ---- What the page says

std::string in_quotes(const std::string &text)
{
	std::string shown = "\"";
	for (char c : text) {
		auto byte = static_cast<unsigned char>(c);
		if (byte == '\n') {
			shown += "\\n";
		} else if (byte == '"' || byte == '\\') {
			shown += '\\';
			shown += static_cast<char>(byte);
		} else if (byte < ' ' || byte > '~') {
			char octal[8];
			std::snprintf(octal, sizeof octal, "\\%03o", byte);
			shown += octal;
		} else {
			shown += static_cast<char>(byte);
		}
	}
	return shown + "\"";
}

std::string list_of(const observed &seen)
{
	if (seen.queue_gone)
		return "queue removed";
	std::string text = "queue [";
	for (std::size_t i = 0; i < seen.left.size(); ++i)
		text += (i == 0 ? "" : " ") + std::to_string(seen.left[i].type) +
			(seen.left[i].text.empty() ? "" : ":" + in_quotes(seen.left[i].text));
	return text + "]";
}

// SIGTERM as "15 (TERM)"; 33, which has no name, as "33".
std::string signal_name(int signal)
{
	const char *name = sigabbrev_np(signal);
	return std::to_string(signal) + (name != nullptr ? std::string(" (") + name + ")" : "");
}

std::string ending_of(const observed &seen)
{
	char text[160];
	if (seen.killed)
		std::snprintf(text,
			      sizeof text,
			      "still running after %.1f s%s, waiting in %s",
			      seen.sent ? seen.after_signal : seen.whole,
			      seen.sent ? " from the signal" : "",
			      seen.asleep_in.c_str());
	else if (WIFSIGNALED(seen.status))
		std::snprintf(text,
			      sizeof text,
			      "ended by signal %s",
			      signal_name(WTERMSIG(seen.status)).c_str());
	else
		std::snprintf(text, sizeof text, "exit %d", WEXITSTATUS(seen.status));
	return text;
}

// The moment's place in the run that no signal reached: whether every line
// had been written by then, and whether it is the entry of the call that
// ends the process.
struct moment_place {
	bool after_last_write = false;
	bool at_exit_group = false;
	// Before the put-back's last send is made: before the entry of one
	// that does not wait, which is made before a stop sent there takes
	// hold, or up to the exit of one that waits, which a last attempt must
	// follow once the time is up.
	bool before_last_send = false;
	// Before qfetch gets ready to take: up to the entry of the first call
	// that changes its signal mask, or, with none, before the receive.
	bool before_the_hold = false;
};

// Where the message can be at the end of a run of the case, and the line and
// status that go with each place.
struct outcome {
	const char *place; // shown, not taken, back, lost
	int status;
	std::string out;
	std::vector<std::string> err; // any of these
	std::optional<std::vector<peer::message>> left;
};

std::vector<peer::message> untouched(const kase &c)
{
	if (c.q->kind == queue::full)
		return {five};
	return {five, three};
}

// Every outcome that the page allows in the case; the first is the one of a
// run that no signal reached.
std::vector<outcome> allowed(const kase &c, bool interrupted, const moment_place &place)
{
	const std::string reason = c.out->reason;
	std::vector<std::string> output_reasons = {reason};
	if (interrupted)
		output_reasons.push_back("Interrupted system call");
	std::vector<outcome> all;
	if (c.out->kind == output::hung_up) {
		outcome not_taken{"not taken", 1, "", {}, untouched(c)};
		for (const std::string &r : output_reasons)
			not_taken.err.push_back("qfetch: standard output: " + r + "\n");
		all.push_back(not_taken);
		if (interrupted)
			all.push_back({"not taken", 1, "", {""}, untouched(c)});
		return all;
	}
	outcome shown{"shown", 0, fixtures::result_line("five"), {""}, std::nullopt};
	if (c.q->kind == queue::room)
		shown.left = std::vector<peer::message>{three};
	else if (c.q->kind == queue::full)
		shown.left = std::vector<peer::message>{six};
	if (c.out->kind == output::reads) {
		all.push_back(shown);
	} else if (c.q->kind == queue::room) {
		outcome back{"back", 2, "", {}, std::vector<peer::message>{three, five}};
		for (const std::string &r : output_reasons)
			back.err.push_back(fixtures::five_back(r));
		all.push_back(back);
	} else if (c.q->kind == queue::full && c.sig->stopped_for >= long_stop) {
		// The room that came back during the stop: the put-back's last
		// attempt, or the one it was making, finds it.
		if (place.before_last_send) {
			outcome back{"back", 2, "", {}, std::vector<peer::message>{five}};
			back.err.push_back(fixtures::five_back(reason));
			all.push_back(back);
		} else {
			outcome lost{"lost", 3, "", {}, std::vector<peer::message>{}};
			lost.err.push_back(fixtures::five_lost(reason, c.q->reason));
			all.push_back(lost);
		}
	} else {
		outcome lost{"lost", 3, "", {}, shown.left};
		for (const std::string &r : output_reasons)
			lost.err.push_back(fixtures::five_lost(r, c.q->reason));
		all.push_back(lost);
	}
	if (interrupted)
		all.push_back({"not taken", 1, "", {""}, untouched(c)});
	return all;
}

bool matches(const outcome &o, const observed &seen)
{
	if (seen.out != o.out)
		return false;
	if (std::find(o.err.begin(), o.err.end(), seen.err) == o.err.end())
		return false;
	if (o.left.has_value())
		return !seen.queue_gone && seen.left == *o.left;
	return seen.queue_gone;
}

// How many copies of five the run left: shown, on the queue, in lost lines.
int copies_of_five(const observed &seen)
{
	int copies = 0;
	for (std::size_t at = 0;
	     (at = seen.out.find("message rcvd is five\n", at)) != std::string::npos;
	     ++at)
		++copies;
	for (const peer::message &m : seen.left)
		copies += m == five ? 1 : 0;
	const std::string lost = "; " + fixtures::five_as_written + "\n";
	for (std::size_t at = 0; (at = seen.err.find(lost, at)) != std::string::npos; ++at)
		++copies;
	return copies;
}

// The problems of a run, each a sentence: what was seen, and what the page
// says.
std::vector<std::string> verdict(const kase &c, const observed &seen, const moment_place &place)
{
	std::vector<std::string> problems;
	const std::string end = ending_of(seen);
	const std::string shown_as = end + ", stderr " + in_quotes(seen.err) +
		(seen.out.empty() ? "" : ", stdout " + in_quotes(seen.out)) + ", " + list_of(seen);
	if (!seen.error.empty()) {
		problems.push_back("the run could not be made: " + seen.error);
		return problems;
	}
	// A run given up was killed by the tracer, which lost what it held.
	int copies = seen.killed ? 1 : copies_of_five(seen);
	bool refused = WIFEXITED(seen.status) && WEXITSTATUS(seen.status) == 4 && !seen.killed;
	if (copies != 1 && !(copies == 0 && refused))
		problems.push_back(
			"the message is in " + std::to_string(copies) + " places (" + shown_as +
			"); the page: shown once, back on the queue, or in one lost line, "
			"and missing only with status 4");

	const bool ends = seen.sent && c.sig->kind == effect::ends;
	if (seen.killed) {
		problems.push_back(end + "; the page: " +
				   (ends ? "a signal that ends the run cuts short the write or the "
					   "put-back that "
					   "waits, and ends the run once the message is safe"
					 : "the put-back waits for room for at most five seconds"));
		return problems;
	}
	std::vector<outcome> may = allowed(c, ends, place);
	if (!ends) {
		if (!matches(may.front(), seen) || !WIFEXITED(seen.status) ||
		    WEXITSTATUS(seen.status) != may.front().status) {
			std::string expected = "exit " + std::to_string(may.front().status) +
				", stderr " + in_quotes(may.front().err.front());
			problems.push_back(
				shown_as + "; the page" +
				(seen.sent ? " (a signal that does nothing, or a stop)" : "") +
				": " + expected + ", the message " + may.front().place);
		}
		if (seen.whole > longest_run)
			problems.push_back("the run took, from its answer, " +
					   std::to_string(seen.whole) +
					   " s, stops aside; the page: the put-back waits at most "
					   "five seconds");
		return problems;
	}
	const outcome *found = nullptr;
	for (const outcome &o : may)
		if (matches(o, seen))
			found = &o;
	if (found == nullptr) {
		problems.push_back(
			shown_as +
			"; the page: the message shown, back on the queue (its line says "
			"so), in the lost line, or not taken, with nothing else written");
		return problems;
	}
	if (place.before_the_hold && std::string(found->place) != "not taken")
		problems.push_back(shown_as +
				   "; the page: a signal that comes as qfetch gets ready to "
				   "take ends the run just before the receive, with nothing "
				   "taken");
	int signal = c.sig->signal;
	if (WIFSIGNALED(seen.status)) {
		if (WTERMSIG(seen.status) != signal)
			problems.push_back(shown_as +
					   "; the page: the first signal that came ends "
					   "the run: " +
					   signal_name(signal));
	} else {
		// A signal sent as exit_group begins meets a process that is
		// ending already; one that the parent blocked, sent once every
		// line is written, finds the parent's mask back and waits.
		bool may_exit = place.at_exit_group ||
			(c.par->kind == parent::all_blocked && place.after_last_write);
		if (!may_exit || WEXITSTATUS(seen.status) != may.front().status ||
		    !matches(may.front(), seen))
			problems.push_back(shown_as + "; the page: the run ends by the signal, " +
					   signal_name(signal) + ", with its message " +
					   found->place);
	}
	if (seen.after_signal > longest_after_signal) {
		char text[200];
		std::snprintf(text,
			      sizeof text,
			      "%s %.2f s after the signal; the page: once a signal that ends "
			      "the run has come nothing waits but a lost line that standard "
			      "error does not take",
			      end.c_str(),
			      seen.after_signal);
		problems.emplace_back(text);
	}
	return problems;
}

// ---- Many runs at once

[[noreturn]] void die(const char *what)
{
	std::perror(what);
	std::exit(2);
}

// A run's record, passed from the process that made it.
std::string packed(const observed &seen)
{
	std::string text;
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
	put(seen.trace);
	return text;
}

observed unpacked(const std::string &text)
{
	observed seen;
	std::size_t at = 0;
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
	seen.trace = get();
	return seen;
}

struct job {
	kase c;
	std::string moment; // empty: the run with no signal
	bool slow;
	observed seen;
};

// Runs each job in a process of its own, in an IPC namespace of its own, the
// slow first, but in three places of four at most. At most `busy` runs at
// once are working: a run that has gone on for a second waits (for room, or
// for its time to be up) and leaves its place to another, within `most`
// runs in all.
void run_all(std::vector<job> &jobs, int busy, int most, bool replay)
{
	std::vector<std::size_t> slow_ones, fast_ones;
	for (std::size_t i = 0; i < jobs.size(); ++i)
		(jobs[i].slow ? slow_ones : fast_ones).push_back(i);
	std::size_t next_slow = 0, next_fast = 0;
	const long slow_places = std::max(1, most * 3 / 4);
	struct running {
		std::size_t job;
		pid_t pid;
		int fd;
		steady::time_point started;
		std::string record;
	};
	std::vector<running> now;
	while (next_slow < slow_ones.size() || next_fast < fast_ones.size() || !now.empty()) {
		for (;;) {
			steady::time_point t = steady::now();
			long working = std::count_if(now.begin(), now.end(), [&](const running &r) {
				return t - r.started < 1s;
			});
			long slow_now =
				std::count_if(now.begin(), now.end(), [&](const running &r) {
					return jobs[r.job].slow;
				});
			if (working >= busy || now.size() >= static_cast<std::size_t>(most))
				break;
			std::size_t which;
			if (next_slow < slow_ones.size() && slow_now < slow_places)
				which = slow_ones[next_slow++];
			else if (next_fast < fast_ones.size())
				which = fast_ones[next_fast++];
			else
				break;
			job &j = jobs[which];
			int ends[2];
			if (pipe2(ends, O_CLOEXEC) != 0)
				die("pipe2");
			pid_t pid = fork();
			if (pid < 0)
				die("fork");
			if (pid == 0) {
				close(ends[0]);
				observed seen;
				if (unshare(CLONE_NEWIPC) != 0)
					seen.error =
						std::string(
							"cannot make a private IPC namespace: ") +
						std::strerror(errno);
				else
					seen = run_once(j.c, j.moment, replay);
				std::string record = packed(seen);
				const char *p = record.data();
				std::size_t left = record.size();
				while (left > 0) {
					ssize_t n = write(ends[1], p, left);
					if (n <= 0)
						break;
					p += n;
					left -= static_cast<std::size_t>(n);
				}
				_exit(0);
			}
			close(ends[1]);
			now.push_back({which, pid, ends[0], t, {}});
		}
		std::vector<pollfd> fds;
		for (const running &r : now)
			fds.push_back({r.fd, POLLIN, 0});
		if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR)
			die("poll");
		for (std::size_t i = fds.size(); i-- > 0;) {
			if (fds[i].revents == 0)
				continue;
			running &r = now[i];
			char buffer[65536];
			ssize_t n = read(r.fd, buffer, sizeof buffer);
			if (n > 0) {
				r.record.append(buffer, static_cast<std::size_t>(n));
				continue;
			}
			close(r.fd);
			waitpid(r.pid, nullptr, 0);
			job &j = jobs[r.job];
			try {
				j.seen = unpacked(r.record);
			} catch (const std::exception &e) {
				j.seen.error =
					std::string("its process ended without its record: ") +
					e.what();
			}
			now.erase(now.begin() + static_cast<long>(i));
		}
	}
}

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

moment_place place_of(const observed &plain, std::size_t moment)
{
	moment_place place;
	std::size_t last_write = 0;
	for (std::size_t i = 0; i < plain.window.size(); ++i)
		if (plain.window[i].number == SYS_write && !plain.window[i].entry)
			last_write = i;
	place.after_last_write = moment > last_write;
	std::optional<std::size_t> last_entry, last_exit;
	bool last_waits = false;
	for (std::size_t i = 0; i < plain.window.size(); ++i) {
		tracer::call_stop call;
		call.number = plain.window[i].number;
		call.args[0] = plain.window[i].first_arg;
		if (!tracer::is_send(call))
			continue;
		if (plain.window[i].entry) {
			last_entry = i;
			last_waits = (plain.window[i].flags & IPC_NOWAIT) == 0;
		} else {
			last_exit = i;
		}
	}
	std::optional<std::size_t> hold;
	for (std::size_t i = 0; i < plain.window.size() && !hold; ++i) {
		tracer::call_stop call;
		call.number = plain.window[i].number;
		call.args[0] = plain.window[i].first_arg;
		if (plain.window[i].entry && plain.window[i].number == SYS_rt_sigprocmask)
			hold = i;
		else if (plain.window[i].entry && tracer::is_receive(call) && i > 0)
			hold = i - 1;
	}
	place.before_the_hold = hold.has_value() && moment <= *hold;
	if (last_entry && last_exit)
		place.before_last_send = last_waits ? moment <= *last_exit : moment < *last_entry;
	const stop_seen &s = plain.window[moment];
	place.at_exit_group = s.entry && s.number == SYS_exit_group;
	return place;
}

int cpus()
{
	cpu_set_t set;
	if (sched_getaffinity(0, sizeof set, &set) != 0)
		return 2;
	return std::max(1, CPU_COUNT(&set));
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

int usage()
{
	std::fprintf(stderr,
		     "usage: qfetch_moments [--signal NAME] [--queue NAME] [--jobs N] [--every N] "
		     "[--case NAME [--moment N]]\n");
	return 2;
}

} // namespace

int main(int argc, char *argv[])
{
	std::string only_signal, only_queue, only_case;
	std::optional<std::size_t> only_moment;
	// A slower build (sanitized, or counting its coverage) tries one moment
	// in N: what it is there to find, it finds as well.
	std::size_t every = 1;
	// One working at once for each processor, and up to 24 in all, most of
	// them waiting: CTest runs the eighteen parts side by side, up to
	// sixteen at once, and that many keep the processors busy. (Four for
	// each processor and 64 in all, with as many parts at once, made the
	// suite longer on two cores.)
	int fast = std::max(2, cpus()), most = 24;
	for (int i = 1; i < argc; ++i) {
		std::string arg = argv[i];
		if (i + 1 >= argc)
			return usage();
		std::string value = argv[++i];
		if (arg == "--signal")
			only_signal = value;
		else if (arg == "--queue")
			only_queue = value;
		else if (arg == "--case")
			only_case = value;
		else if (arg == "--moment")
			only_moment = std::stoul(value);
		else if (arg == "--jobs")
			fast = std::stoi(value);
		else if (arg == "--every")
			every = std::max<std::size_t>(1, std::stoul(value));
		else
			return usage();
	}
	std::setvbuf(stdout, nullptr, _IOLBF, 0);

	int ctest = ctest_output();
	if (std::string why = harness::enter_private_ipc(); !why.empty())
		return skipped(why, ctest);
	if (std::string why = tracer::cannot_trace(); !why.empty())
		return skipped(why, ctest);
	if (ctest >= 0)
		close(ctest);

	std::vector<kase> cases;
	for (const kase &c : every_case())
		if ((only_signal.empty() || only_signal == c.sig->name) &&
		    (only_queue.empty() || only_queue == c.q->name) &&
		    (only_case.empty() || only_case == c.name()))
			cases.push_back(c);
	if (cases.empty()) {
		std::fprintf(stderr, "qfetch_moments: no such case\n");
		return 2;
	}
	bool replay = only_moment.has_value();

	// First the runs with no signal, one for each output, queue and parent.
	std::vector<job> plain;
	std::map<std::string, std::size_t> plain_of;
	for (const kase &c : cases) {
		if (plain_of.count(c.plain_name()) != 0)
			continue;
		plain_of[c.plain_name()] = plain.size();
		bool waits = c.q->kind == queue::full && c.out->kind != output::reads &&
			c.out->kind != output::hung_up;
		kase quiet = c;
		quiet.sig = &no_signal;
		plain.push_back({quiet, "", waits, {}});
	}
	steady::time_point began = steady::now();
	run_all(plain, fast, most, false);

	std::vector<job> runs;
	std::vector<std::string> failures;
	std::size_t moments = 0, counted = 0;
	std::set<std::string> tried_cases;
	for (const job &p : plain)
		for (const std::string &problem : verdict(p.c, p.seen, {}))
			failures.push_back(p.c.plain_name() + ", with no signal: " + problem);
	for (const kase &c : cases) {
		const observed &base = plain[plain_of[c.plain_name()]].seen;
		if (!base.error.empty())
			continue;
		for (std::size_t m : moments_of(c, base)) {
			if (only_moment && *only_moment != m)
				continue;
			if (!only_moment && counted++ % every != 0)
				continue;
			// Slow: the moment comes after a wait, or the run waits after
			// it, or a stop is long.
			bool waits = c.q->kind == queue::full && c.out->kind != output::reads &&
				c.out->kind != output::hung_up && c.sig->kind != effect::ends;
			bool slow =
				waits || c.sig->stopped_for >= long_stop || base.window[m].at > 1.0;
			runs.push_back({c, base.window[m].label, slow, {}});
			runs.back().seen.status = static_cast<int>(m); // the moment, until run
		}
	}
	std::vector<std::size_t> index_of(runs.size());
	for (std::size_t i = 0; i < runs.size(); ++i)
		index_of[i] = static_cast<std::size_t>(runs[i].seen.status);
	run_all(runs, fast, most, replay);

	for (std::size_t i = 0; i < runs.size(); ++i) {
		const job &r = runs[i];
		const observed &base = plain[plain_of[r.c.plain_name()]].seen;
		++moments;
		tried_cases.insert(r.c.name());
		if (replay) {
			std::printf("%s, moment %zu (%s):\n%s",
				    r.c.name().c_str(),
				    index_of[i],
				    r.moment.c_str(),
				    r.seen.trace.c_str());
			std::printf("%s, stderr %s, stdout %s, %s, %.3f s after the signal\n",
				    ending_of(r.seen).c_str(),
				    in_quotes(r.seen.err).c_str(),
				    in_quotes(r.seen.out).c_str(),
				    list_of(r.seen).c_str(),
				    r.seen.after_signal);
		}
		if (!r.seen.sent && r.seen.error.empty()) {
			failures.push_back(r.c.name() + ", moment " + std::to_string(index_of[i]) +
					   " (" + r.moment + "): the run never came to the moment");
			continue;
		}
		for (const std::string &problem : verdict(r.c, r.seen, place_of(base, index_of[i])))
			failures.push_back(r.c.name() + ", moment " + std::to_string(index_of[i]) +
					   " (" + r.moment + "): " + problem);
	}
	if (!only_case.empty() && !replay) {
		const observed &base = plain.front().seen;
		std::printf("the moments of %s:\n", cases.front().name().c_str());
		for (std::size_t i = 0; i < base.window.size(); ++i)
			std::printf("%5zu  %s\n", i, base.window[i].label.c_str());
	}

	for (const std::string &f : failures)
		std::printf("FAILED %s\n", f.c_str());
	double took = std::chrono::duration<double>(steady::now() - began).count();
	std::printf("%zu cases, %zu moments%s, %zu runs with no signal: %zu failed, in %.0f s\n",
		    tried_cases.size(),
		    moments,
		    every > 1 ? (" (one in " + std::to_string(every) + ")").c_str() : "",
		    plain.size(),
		    failures.size(),
		    took);
	return failures.empty() ? 0 : 1;
}
