// A soak of qfetch: thousands of runs, many at once, each with its line aimed
// at an output that fails in its own way, with signals sent at random moments
// and rival senders that keep the queue nearly full, so that put-backs wait
// in line. At the end every message that was sent must be in exactly one
// place: shown by one run, back on the queue byte for byte, or written out in
// one run's lost line. Only a run that ended with status 4 (its standard
// error refused the lost line) may leave one message nowhere. Each run is
// also held to what its status and its standard error say, and a signal that
// ends qfetch must end it within the put-back's bound; a run that has not
// ended after 20 s is named, and killed.
//
//   qfetch_soak [--runs N] [--seconds S] [--seed N] [--parallel N] [--qfetch PATH]
//
// The seed replays the same choices; their timing is the machine's.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "harness.h"
#include "qfetch_fixtures.h"
#include "queue_peer.h"

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr std::size_t text_limit = 152; // what qfetch receives at most
const std::string prompt = "which mtype do you want to read \n";
const std::string line_head = "message rcvd is ";
const std::string error_head = "qfetch: standard output: ";
const std::string back_tail = "; the message is back on the queue\n";
const std::string lost_mark = "; the message is lost: ";

// A run that takes longer than this has hung: the put-back waits 5 s at most.
constexpr auto run_limit = 20s;

// The queue's room in bytes: some thirty messages.
constexpr unsigned long queue_room = 3000;

// Now and then the queue jams: its room is set to nothing for longer than a
// put-back may wait, so that the put-backs then waiting run out of time and
// their messages stand in lost lines. The runs that start in a jam refuse
// standard error more often, so that some lost lines have nowhere to go.
constexpr auto first_jam = 5s;
constexpr auto jam_every = 12s;
constexpr auto jam_length = 6s;

struct options {
	long runs = 6000;
	double seconds = 60;
	std::uint64_t seed = 0;
	bool seeded = false;
	int parallel = 12;
	int rivals = 3;
	std::string qfetch = QFETCH;
};

std::uint64_t mixed(std::uint64_t x)
{
	x += 0x9e3779b97f4a7c15ULL;
	x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
	x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
	return x ^ (x >> 31);
}

// Every message is made from the seed and its number alone, so that the
// rivals and the checks at the end agree on it. Its text starts "m<id>." and
// runs without a zero byte or a newline for a while, which is what a run
// shows of it; behind a zero byte come bytes of every kind, trailing zeros
// among them, which only the queue and a lost line keep.
peer::message message_of(std::uint64_t seed, std::uint64_t id)
{
	std::mt19937_64 bits(mixed(seed ^ mixed(id)));
	auto below = [&bits](std::uint64_t n) { return bits() % n; };
	peer::message message{static_cast<long>(1 + below(8)), "m" + std::to_string(id) + "."};
	std::size_t total = message.text.size() + below(text_limit - message.text.size() + 1);
	std::size_t shown = message.text.size() + below(total - message.text.size() + 1);
	while (message.text.size() < shown) {
		auto byte = static_cast<char>(1 + below(255));
		if (byte != '\n')
			message.text += byte;
	}
	if (message.text.size() < total)
		message.text += '\0';
	bool zeros_at_the_end = below(3) == 0;
	while (message.text.size() < total)
		message.text += zeros_at_the_end ? '\0' : static_cast<char>(below(256));
	return message;
}

// The number a text starts with, or 0 when it does not start as every
// message sent does.
std::uint64_t id_in(const std::string &text)
{
	if (text.size() < 3 || text[0] != 'm')
		return 0;
	std::size_t dot = text.find('.');
	if (dot == std::string::npos || dot == 1 || text.find_first_not_of("0123456789", 1) != dot)
		return 0;
	return std::stoull(text.substr(1, dot - 1));
}

std::string shown_part(const std::string &text)
{
	return text.substr(0, text.find('\0'));
}

bool send_record(int queue, const peer::message &message, int flags)
{
	std::string record(sizeof message.type, '\0');
	std::memcpy(record.data(), &message.type, sizeof message.type);
	record += message.text;
	return msgsnd(queue, record.data(), message.text.size(), flags) == 0;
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
		if (!send_record(queue, message_of(seed, id), 0)) {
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

// Where a run's standard output goes, and what happens to it.
enum class output {
	pipe,                  // read as it comes
	full_pipe_drained,     // a full pipe, read later
	full_pipe_closed,      // a full pipe whose reader goes later
	full_device,           // /dev/full
	file_at_limit,         // a file at its RLIMIT_FSIZE
	file_near_limit,       // a file with a few bytes left below its limit
	hung_up_terminal,      // a terminal that hung up before the run
	terminal,              // a terminal, read as it comes
	stopped_terminal,      // output stopped (as by ^S), started again later
	stopped_terminal_hung, // output stopped, then the terminal hangs up
	stalled_reader,        // a full pipe never read, whose reader goes after 8 s
	kinds
};

const char *const output_names[] = {"pipe",
				    "full pipe drained",
				    "full pipe closed",
				    "/dev/full",
				    "file at its size limit",
				    "file near its size limit",
				    "hung-up terminal",
				    "terminal",
				    "stopped terminal started",
				    "stopped terminal hung up",
				    "full pipe never read"};
const int output_weights[] = {10, 14, 14, 9, 8, 7, 5, 8, 12, 13, 3};

// How long a run may go on after a signal that ends it: the put-back's
// bound, and some time for a busy machine.
constexpr auto ending_within = 6500ms;

bool stopped(output kind)
{
	return kind == output::stopped_terminal || kind == output::stopped_terminal_hung;
}

// The signals a run may be sent. Those of 1 to 31 that end qfetch (the
// real-time ones are drawn apart); SIGPIPE and SIGXFSZ qfetch ignores from
// its first step on, so they end it only before.
const std::vector<int> ending_signals = [] {
	std::vector<int> signals;
	for (int signal = 1; signal <= SIGSYS; ++signal)
		if (fixtures::ends_qfetch(signal))
			signals.push_back(signal);
	return signals;
}();
const int harmless_signals[] = {SIGURG, SIGWINCH, SIGCHLD, SIGCONT};

// What a run's parent left blocked when it started it.
enum class blocked { none, alarm, every };
const char *const blocked_names[] = {
	"", ", started with SIGALRM blocked", ", started with every signal blocked"};

// A supervisor's TERM, then its KILL after a grace: the KILL must find
// nothing left of the run. A stop longer than the put-back's bound comes
// around the output's fault, and the run is continued after it.
constexpr auto least_grace = 300ms, most_grace = 1500ms;
constexpr auto least_stop = 5500ms, most_stop = 7000ms;

bool harmless(int signal)
{
	return std::find(std::begin(harmless_signals), std::end(harmless_signals), signal) !=
		std::end(harmless_signals);
}

std::string signal_name(int signal)
{
	if (const char *name = sigabbrev_np(signal); name != nullptr)
		return std::string("SIG") + name;
	return "signal " + std::to_string(signal);
}

struct planned_signal {
	clock_type::duration after; // from the start of the run
	int signal;
};

// What a lost line says of the message it holds.
struct lost_line {
	long type = 0;
	std::size_t size = 0;
	std::string written; // the quoted text
};

struct run {
	// The plan.
	int index = 0;
	output kind = output::pipe;
	std::string answer;
	bool stderr_refused = false;
	bool no_pending_signals = false; // RLIMIT_SIGPENDING 0: no timer for qfetch
	bool stop_early = false;         // a stopped terminal's prompt waits too
	std::vector<int> ignored;        // signals ignored when it starts, as a shell's & does
	blocked mask = blocked::none;    // what its parent left blocked
	bool supervised = false;         // TERM, then KILL after a grace
	bool long_stop = false;          // stopped past the put-back's bound
	std::vector<planned_signal> signals;
	clock_type::duration answer_after{}; // from the start; negative: given at once
	clock_type::duration fault_after{};  // from the start, or from the answer when stopped
	std::size_t room_in_file = 0;

	// The run.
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
	clock_type::time_point stopped_at, continued_at; // a long stop's, when sent
	std::string shown_out, shown_err;

	// What it did, once it has ended.
	std::vector<std::string> shown; // the texts of its whole result lines
	bool lost = false;
	lost_line lost_message;
	bool silent = false; // it showed no message and said none was taken
};

std::vector<std::string> violations;

// A line that names the run or the message, and what went wrong.
void violation(const std::string &line)
{
	violations.push_back(line);
}

std::string printable(const std::string &bytes)
{
	std::string text;
	for (char c : bytes) {
		auto byte = static_cast<unsigned char>(c);
		if (byte >= ' ' && byte <= '~' && byte != '\\' && byte != '"') {
			text += c;
			continue;
		}
		char octal[5];
		std::snprintf(octal, sizeof octal, "\\%03o", byte);
		text += octal;
	}
	return text;
}

std::string describe(const run &r)
{
	std::string signals;
	for (int signal : r.sent)
		signals += (signals.empty() ? "" : ",") + signal_name(signal);
	std::string started;
	for (int signal : r.ignored)
		started += (started.empty() ? ", started ignoring " : ",") + signal_name(signal);
	if (r.no_pending_signals)
		started += ", RLIMIT_SIGPENDING 0";
	started += blocked_names[static_cast<int>(r.mask)];
	if (r.supervised)
		started += ", supervised";
	std::string answer = r.answer;
	if (!answer.empty() && answer.back() == '\n')
		answer.pop_back();
	std::string ended;
	if (WIFSIGNALED(r.status))
		ended = "ended by " + signal_name(WTERMSIG(r.status));
	else
		ended = "status " + std::to_string(WEXITSTATUS(r.status));
	return "run " + std::to_string(r.index) + " (" + output_names[static_cast<int>(r.kind)] +
		(r.stderr_refused ? ", standard error refused" : "") + started + ", answer \"" +
		answer + "\", signals [" + signals + "], " + ended + ")";
}

// Whether the answer selects a message of that type, as msgrcv's type does.
bool selects(const std::string &answer, long type)
{
	char *end = nullptr;
	errno = 0;
	long wanted = std::strtol(answer.c_str(), &end, 10);
	if (end == answer.c_str() || errno != 0)
		return false;
	if (wanted == 0)
		return true;
	return wanted > 0 ? type == wanted : type <= -wanted;
}

// Reads a lost line's quoted text back into bytes; false when it is not the
// one way of writing them.
bool decode(const std::string &written, std::string &bytes)
{
	bytes.clear();
	for (std::size_t i = 0; i < written.size(); ++i) {
		if (written[i] != '\\') {
			bytes += written[i];
			continue;
		}
		if (i + 3 >= written.size())
			return false;
		std::string digits = written.substr(i + 1, 3);
		if (digits.find_first_not_of("01234567") != std::string::npos || digits[0] > '3')
			return false;
		bytes += static_cast<char>(std::stoi(digits, nullptr, 8));
		i += 3;
	}
	return printable(bytes) == written;
}

class soak {
public:
	explicit soak(const options &how) : how_(how), choices_(how.seed) {}
	int go();

private:
	options how_;
	std::mt19937_64 choices_;
	int queue_ = -1;
	int full_device_ = -1;
	std::vector<run> runs_;
	std::vector<int> active_;
	std::map<std::uint64_t, peer::message> sent_;
	std::uint64_t own_next_ = 1;
	long own_sent_ = 0;
	bool jammed_ = false;
	long jams_ = 0;

	struct rival_process {
		pid_t pid = -1;
		int report = -1;
		bool reaped = false;
		std::string pending; // part of an id read so far
	};
	std::vector<rival_process> rivals_;

	std::uint64_t below(std::uint64_t n) { return choices_() % n; }
	bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }
	clock_type::duration between(clock_type::duration from, clock_type::duration to)
	{
		auto span = std::chrono::duration_cast<microseconds>(to - from).count();
		return from + microseconds(below(static_cast<std::uint64_t>(span) + 1));
	}

	run plan(int index);
	void start(run &r);
	void top_up();
	void read_out(run &r);
	void read_err(run &r);
	void read_report(rival_process &rival);
	void act(run &r, clock_type::time_point now);
	void fault(run &r);
	void reap();
	bool finished(const run &r) const;
	void judge(run &r);
	void jam(clock_type::duration since_start);
	void stop_rivals();
	void account(const std::vector<peer::message> &left);
};

run soak::plan(int index)
{
	run r;
	r.index = index;
	int total = 0;
	for (int weight : output_weights)
		total += weight;
	auto pick = static_cast<int>(below(static_cast<std::uint64_t>(total)));
	int kind = 0;
	while (pick >= output_weights[kind])
		pick -= output_weights[kind++];
	r.kind = static_cast<output>(kind);

	// Mostly a type that is waiting, sometimes the first of any, or the
	// lowest up to a bound; now and then one that selects nothing.
	int form = static_cast<int>(below(100));
	if (form < 60)
		r.answer = std::to_string(1 + below(8));
	else if (form < 70)
		r.answer = "0";
	else if (form < 82)
		r.answer = "-" + std::to_string(1 + below(8));
	else if (form < 94)
		r.answer = std::to_string(9 + below(4));
	else
		r.answer = "x";
	r.answer += "\n";

	r.stderr_refused = below(100) < (jammed_ ? 40U : 8U);
	// A reader that never reads leaves only a signal to end the run; its
	// standard error must show what became of the message.
	if (r.kind == output::stalled_reader)
		r.stderr_refused = false;
	r.no_pending_signals = chance(5);
	if (chance(8))
		r.ignored = {SIGINT, SIGQUIT};
	else if (chance(4))
		r.ignored = {SIGALRM};
	else if (chance(4))
		r.ignored = {SIGHUP};
	else if (chance(4))
		r.ignored = {SIGRTMIN};
	int mask = static_cast<int>(below(100));
	r.mask = mask < 6 ? blocked::alarm : mask < 12 ? blocked::every : blocked::none;

	r.answer_after = chance(30) ? between(0ms, 20ms) : -1ms;
	r.fault_after = chance(40) ? between(0ms, 5ms) : between(5ms, 200ms);
	if (r.kind == output::stalled_reader)
		r.fault_after = 8s;
	r.room_in_file = below(80);
	r.stop_early = chance(25);

	// A run whose standard error refuses its lines is sent no signal: one
	// that ended it would hide what the refused line held.
	int count = 0;
	if (!r.stderr_refused) {
		int draw = static_cast<int>(below(100));
		count = draw < 35 ? 0 : draw < 75 ? 1 : 2 + static_cast<int>(below(2));
	}
	for (int i = 0; i < count; ++i) {
		planned_signal s{};
		int which = static_cast<int>(below(100));
		if (which < 50)
			s.signal = ending_signals[below(std::size(ending_signals))];
		else if (which < 65)
			s.signal = 32 + static_cast<int>(below(2));
		else if (which < 75)
			s.signal = 34 + static_cast<int>(below(31));
		else if (which < 90)
			s.signal = harmless_signals[below(std::size(harmless_signals))];
		else
			s.signal = chance(50) ? SIGPIPE : SIGXFSZ;
		// At start-up, around the fault, or while the put-back waits.
		int when = static_cast<int>(below(100));
		if (when < 25)
			s.after = between(0ms, 3ms);
		else if (when < 75)
			s.after = between(0ms, r.fault_after + 20ms);
		else
			s.after = r.fault_after + between(0ms, 300ms);
		r.signals.push_back(s);
	}
	// A supervisor's TERM and KILL, mostly on a reader that never reads;
	// or a stop past the bound, which a supervisor's KILL would not wait for.
	r.supervised = !r.stderr_refused && chance(r.kind == output::stalled_reader ? 50 : 8);
	r.long_stop = !r.supervised && r.kind != output::stalled_reader && chance(3);
	if (r.supervised) {
		planned_signal term{
			between(0ms,
				r.kind == output::stalled_reader ? 300ms : r.fault_after + 300ms),
			SIGTERM};
		r.signals.push_back(term);
		r.signals.push_back({term.after + between(least_grace, most_grace), SIGKILL});
	} else if (r.kind == output::stalled_reader) {
		// One signal that ends it, soon: the run must end by it long
		// before its reader goes.
		planned_signal s{between(0ms, 300ms), 0};
		do {
			int which = static_cast<int>(below(3));
			s.signal = which == 0 ? ending_signals[below(std::size(ending_signals))]
				: which == 1  ? 32 + static_cast<int>(below(2))
					      : 34 + static_cast<int>(below(31));
		} while (std::find(r.ignored.begin(), r.ignored.end(), s.signal) !=
			 r.ignored.end());
		r.signals.push_back(s);
	}
	if (r.long_stop) {
		planned_signal stop{r.fault_after + between(0ms, 300ms), SIGSTOP};
		r.signals.push_back(stop);
		r.signals.push_back({stop.after + between(least_stop, most_stop), SIGCONT});
	}
	std::sort(
		r.signals.begin(),
		r.signals.end(),
		[](const planned_signal &a, const planned_signal &b) { return a.after < b.after; });
	return r;
}

void make_pipe(int ends[2])
{
	if (pipe2(ends, O_CLOEXEC) != 0) {
		std::perror("qfetch_soak: pipe2");
		std::exit(2);
	}
}

// A pipe of one page whose buffer is full, so that a write to it waits.
void make_full_pipe(int ends[2])
{
	make_pipe(ends);
	fcntl(ends[1], F_SETPIPE_SZ, 4096);
	fcntl(ends[1], F_SETFL, O_NONBLOCK);
	std::string filler(4096, 'x');
	while (write(ends[1], filler.data(), filler.size()) > 0)
		;
	while (write(ends[1], "x", 1) == 1)
		;
	fcntl(ends[1], F_SETFL, 0);
}

[[noreturn]] void become_qfetch(const run &r, const std::string &qfetch, int in, int out, int err,
				rlim_t file_limit)
{
	// In the child: every signal at its default, but those the run was
	// started to ignore; no core files. Signals wait from before the fork
	// until here, so that one sent to the run cannot find the soak's own
	// actions.
	unsigned long at_default[4] = {};
	for (int signal = 1; signal < NSIG; ++signal)
		if (signal != SIGKILL && signal != SIGSTOP)
			syscall(SYS_rt_sigaction, signal, at_default, nullptr, NSIG / 8);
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
		setrlimit(RLIMIT_SIGPENDING, &zero);
	if (dup2(in, 0) != 0 || dup2(err, 2) != 2)
		_exit(125);
	if (r.kind == output::hung_up_terminal)
		harness::on_a_hung_up_terminal();
	else if (dup2(out, 1) != 1)
		_exit(125);
	if (file_limit > 0) {
		rlimit limit = {file_limit, file_limit};
		if (lseek(1, 0, SEEK_END) < 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0)
			_exit(125);
	}
	execl(qfetch.c_str(), "qfetch", static_cast<char *>(nullptr));
	_exit(127);
}

void soak::start(run &r)
{
	int in[2], err[2] = {-1, full_device_};
	make_pipe(in);
	if (!r.stderr_refused)
		make_pipe(err);
	int out[2] = {-1, -1}; // the parent's end, the child's end
	rlim_t file_limit = 0;
	switch (r.kind) {
	case output::pipe:
	case output::full_pipe_drained:
	case output::full_pipe_closed:
	case output::stalled_reader: {
		int ends[2];
		if (r.kind == output::pipe)
			make_pipe(ends);
		else
			make_full_pipe(ends);
		out[0] = ends[0];
		out[1] = ends[1];
		break;
	}
	case output::full_device:
		out[1] = full_device_;
		break;
	case output::file_at_limit:
	case output::file_near_limit: {
		constexpr off_t filled = 1 << 16;
		r.file = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
		if (r.file < 0 || ftruncate(r.file, filled) != 0) {
			std::perror("qfetch_soak: a file for standard output");
			std::exit(2);
		}
		out[1] = r.file;
		file_limit = filled + (r.kind == output::file_near_limit ? r.room_in_file : 0);
		break;
	}
	case output::hung_up_terminal:
		break;
	case output::terminal:
	case output::stopped_terminal:
	case output::stopped_terminal_hung: {
		int master = -1, slave = -1;
		if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
			std::perror("qfetch_soak: openpty");
			std::exit(2);
		}
		fcntl(master, F_SETFD, FD_CLOEXEC);
		fcntl(slave, F_SETFD, FD_CLOEXEC);
		termios mode{};
		tcgetattr(slave, &mode);
		cfmakeraw(&mode);
		tcsetattr(slave, TCSANOW, &mode);
		out[0] = master;
		out[1] = slave;
		break;
	}
	case output::kinds:
		break;
	}
	// A stopped terminal's prompt goes out; its output stops once the
	// prompt has been read, and only then comes the answer. Or it stops
	// before the run, and the prompt waits.
	bool answer_now = stopped(r.kind) ? r.stop_early : r.answer_after < 0ms;
	if (stopped(r.kind) && r.stop_early)
		tcflow(out[1], TCOOFF);
	if (answer_now)
		write_all(in[1], r.answer.data(), r.answer.size());

	r.started = clock_type::now();
	r.fault_at = r.started + r.fault_after;
	sigset_t all, mask;
	sigfillset(&all);
	sigprocmask(SIG_BLOCK, &all, &mask);
	r.pid = fork();
	if (r.pid < 0) {
		std::perror("qfetch_soak: fork");
		std::exit(2);
	}
	if (r.pid == 0)
		become_qfetch(r, how_.qfetch, in[0], out[1], err[1], file_limit);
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
	switch (r.kind) {
	case output::pipe:
	case output::terminal:
		close(out[1]);
		r.out = out[0];
		r.reading = true;
		break;
	case output::full_pipe_drained:
	case output::full_pipe_closed:
	case output::stalled_reader:
		close(out[1]);
		r.out = out[0];
		break;
	case output::stopped_terminal:
	case output::stopped_terminal_hung:
		r.out = out[0];
		r.slave = out[1];
		r.reading = true;
		break;
	default:
		break;
	}
	if (r.out >= 0)
		fcntl(r.out, F_SETFL, O_NONBLOCK);
}

// The queue topped up with a message of the soak's own, when there is room.
void soak::top_up()
{
	peer::message message = message_of(how_.seed, own_next_);
	if (send_record(queue_, message, IPC_NOWAIT)) {
		sent_[own_next_++] = message;
		++own_sent_;
	}
}

void soak::read_out(run &r)
{
	char buffer[8192];
	for (;;) {
		ssize_t n = read(r.out, buffer, sizeof buffer);
		if (n > 0) {
			r.shown_out.append(buffer, static_cast<std::size_t>(n));
			continue;
		}
		// A terminal that no process holds any more reads as EIO.
		if (n < 0 && (errno == EAGAIN || errno == EINTR))
			return;
		close(r.out);
		r.out = -1;
		return;
	}
}

void soak::read_err(run &r)
{
	char buffer[4096];
	for (;;) {
		ssize_t n = read(r.err, buffer, sizeof buffer);
		if (n > 0) {
			r.shown_err.append(buffer, static_cast<std::size_t>(n));
			continue;
		}
		if (n < 0 && (errno == EAGAIN || errno == EINTR))
			return;
		close(r.err);
		r.err = -1;
		return;
	}
}

void soak::read_report(rival_process &rival)
{
	char buffer[4096];
	ssize_t n = read(rival.report, buffer, sizeof buffer);
	if (n < 0 && (errno == EAGAIN || errno == EINTR))
		return;
	if (n <= 0) {
		close(rival.report);
		rival.report = -1;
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
void soak::fault(run &r)
{
	r.fault_done = true;
	switch (r.kind) {
	case output::full_pipe_drained:
		r.reading = true;
		break;
	case output::full_pipe_closed:
	case output::stalled_reader:
		close(r.out);
		r.out = -1;
		break;
	case output::stopped_terminal:
		tcflow(r.slave, TCOON);
		close(r.slave);
		r.slave = -1;
		break;
	case output::stopped_terminal_hung:
		// All that reached the terminal is read first: its hanging up
		// throws away what it holds.
		close(r.slave);
		r.slave = -1;
		read_out(r);
		if (r.out >= 0)
			close(r.out);
		r.out = -1;
		break;
	default:
		break;
	}
}

void soak::act(run &r, clock_type::time_point now)
{
	if (r.reaped)
		return;
	if (!r.answered && stopped(r.kind) && r.shown_out.find(prompt) != std::string::npos) {
		// The prompt is out: the terminal's output stops, then the
		// answer comes, so the result line must wait.
		tcflow(r.slave, TCOOFF);
		write_all(r.in, r.answer.data(), r.answer.size());
		close(r.in);
		r.in = -1;
		r.answered = true;
		r.fault_at = now + r.fault_after;
	}
	if (!r.answered && !stopped(r.kind) && now >= r.started + r.answer_after) {
		write_all(r.in, r.answer.data(), r.answer.size());
		close(r.in);
		r.in = -1;
		r.answered = true;
	}
	if (!r.fault_done && r.answered && now >= r.fault_at)
		fault(r);
	while (r.next_signal < r.signals.size() &&
	       now >= r.started + r.signals[r.next_signal].after) {
		int signal = r.signals[r.next_signal++].signal;
		if (kill(r.pid, signal) == 0) {
			r.sent.push_back(signal);
			r.sent_at.push_back(now);
			if (signal == SIGSTOP)
				r.stopped_at = now;
			if (signal == SIGCONT && r.long_stop)
				r.continued_at = now;
		}
	}
	if (now >= r.started + run_limit && !r.hung) {
		// It has hung: the one SIGKILL the soak sends, so that it ends.
		r.hung = true;
		kill(r.pid, SIGKILL);
	}
}

void soak::reap()
{
	for (;;) {
		int status = 0;
		pid_t pid = waitpid(-1, &status, WNOHANG);
		if (pid <= 0)
			return;
		for (rival_process &rival : rivals_)
			if (rival.pid == pid) {
				rival.reaped = true;
				if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
					violation("a rival sender ended with status " +
						  std::to_string(status));
			}
		for (int index : active_) {
			run &r = runs_[static_cast<std::size_t>(index)];
			if (r.pid != pid)
				continue;
			r.reaped = true;
			r.status = status;
			r.ended = clock_type::now();
			// What is left to see of the output: the rest of a pipe
			// or a terminal, all of a file.
			if (r.in >= 0)
				close(r.in);
			r.in = -1;
			if (r.slave >= 0) {
				tcflow(r.slave, TCOON);
				close(r.slave);
				r.slave = -1;
			}
			if ((r.kind == output::full_pipe_closed ||
			     r.kind == output::stalled_reader) &&
			    r.out >= 0) {
				close(r.out);
				r.out = -1;
			}
			r.reading = r.out >= 0;
			if (r.file >= 0) {
				char buffer[4096];
				ssize_t n;
				off_t at = 1 << 16;
				while ((n = pread(r.file, buffer, sizeof buffer, at)) > 0) {
					r.shown_out.append(buffer, static_cast<std::size_t>(n));
					at += n;
				}
				close(r.file);
				r.file = -1;
			}
		}
	}
}

bool soak::finished(const run &r) const
{
	return r.reaped && r.out < 0 && r.err < 0;
}

// What one run did, against what its status says it did.
void soak::judge(run &r)
{
	// The whole result lines it showed, the filler of a full pipe aside.
	std::size_t empty_lines = 0;
	for (std::size_t at = r.shown_out.find(line_head); at != std::string::npos;
	     at = r.shown_out.find(line_head, at + 1)) {
		std::size_t end = r.shown_out.find('\n', at);
		if (end == std::string::npos)
			break;
		std::string text =
			r.shown_out.substr(at + line_head.size(), end - at - line_head.size());
		if (text.empty())
			++empty_lines;
		else
			r.shown.push_back(text);
	}

	// Its standard error: nothing, or one line of one of three forms.
	enum { nothing, plain, back, lost, unknown } said = nothing;
	const std::string &err = r.shown_err;
	if (!err.empty()) {
		said = unknown;
		bool one_line = err.back() == '\n' && err.find('\n') == err.size() - 1;
		if (one_line && err.rfind(error_head, 0) == 0) {
			std::size_t mark = err.find(lost_mark);
			if (mark != std::string::npos)
				said = lost;
			else if (err.size() > back_tail.size() &&
				 err.compare(err.size() - back_tail.size(),
					     back_tail.size(),
					     back_tail) == 0)
				said = back;
			else if (err.find(';') == std::string::npos)
				said = plain;
		}
	}
	r.silent = r.shown.empty() && (said == nothing || said == plain);
	if (said == unknown)
		violation(describe(r) + " wrote an unknown line on standard error: \"" +
			  printable(err) + "\"");
	if (said == lost) {
		// "...; type T, N bytes: "TEXT"\n"
		std::size_t type_at = err.find("; type ", err.find(lost_mark) + lost_mark.size());
		std::size_t bytes_at = err.find(" bytes: \"", type_at);
		if (type_at == std::string::npos || bytes_at == std::string::npos ||
		    err.compare(err.size() - 2, 2, "\"\n") != 0) {
			violation(describe(r) + " wrote a lost line of an unknown form: \"" +
				  printable(err) + "\"");
		} else {
			std::string numbers = err.substr(type_at + 7, bytes_at - type_at - 7);
			char *end = nullptr;
			errno = 0;
			long type = std::strtol(numbers.c_str(), &end, 10);
			bool read = end != numbers.c_str() && std::strncmp(end, ", ", 2) == 0;
			unsigned long size = read ? std::strtoul(end + 2, &end, 10) : 0;
			if (!read || *end != '\0' || errno != 0) {
				violation(describe(r) +
					  " wrote a lost line of an unknown form: \"" +
					  printable(err) + "\"");
			} else {
				r.lost = true;
				r.lost_message.type = type;
				r.lost_message.size = size;
				std::size_t from = bytes_at + 9;
				r.lost_message.written = err.substr(from, err.size() - 2 - from);
			}
		}
	}

	if (r.hung) {
		violation(describe(r) + " had not ended after " +
			  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(run_limit)
						 .count()) +
			  " s");
		return;
	}
	if (r.shown.size() > 1)
		violation(describe(r) + " showed " + std::to_string(r.shown.size()) + " lines");
	// A signal that ends qfetch ends it promptly, whatever waits and
	// whatever its parent blocked, a long stop's own time aside; with a
	// reader that never reads, nothing else can.
	for (std::size_t i = 0; i < r.sent.size(); ++i) {
		int signal = r.sent[i];
		if (harmless(signal) || signal == SIGPIPE || signal == SIGXFSZ ||
		    signal == SIGSTOP || signal == SIGKILL ||
		    std::find(r.ignored.begin(), r.ignored.end(), signal) != r.ignored.end())
			continue;
		clock_type::duration took = r.ended - r.sent_at[i];
		if (r.long_stop && r.continued_at > r.sent_at[i])
			took -= r.continued_at - std::max(r.stopped_at, r.sent_at[i]);
		if (took > ending_within)
			violation(describe(r) + " was still running " +
				  std::to_string(
					  std::chrono::duration_cast<milliseconds>(took).count()) +
				  " ms after " + signal_name(signal));
		break;
	}
	if (r.kind == output::stalled_reader && !WIFSIGNALED(r.status))
		violation(describe(r) +
			  " went on after its signal and exited, while its reader "
			  "had not read");
	if (WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL) {
		// Only a supervisor's KILL, after its TERM and a grace: the TERM
		// should have ended the run, its message safe, long before.
		violation(describe(r) + " was still running when its supervisor's KILL came, " +
			  "after its TERM");
		return;
	}
	if (WIFSIGNALED(r.status)) {
		int signal = WTERMSIG(r.status);
		bool was_sent = std::find(r.sent.begin(), r.sent.end(), signal) != r.sent.end();
		bool was_ignored =
			std::find(r.ignored.begin(), r.ignored.end(), signal) != r.ignored.end();
		if (!was_sent || harmless(signal) || was_ignored)
			violation(describe(r) + " ended by a signal that should not end it");
		if ((said == back || said == lost) && !r.shown.empty())
			violation(describe(r) + " showed its line and also said it did not");
		return;
	}
	if (!WIFEXITED(r.status)) {
		violation(describe(r) + " ended in an unknown way: " + std::to_string(r.status));
		return;
	}
	switch (WEXITSTATUS(r.status)) {
	case 0:
		if (r.shown.size() != 1 || said != nothing)
			violation(describe(r) + " exited 0 but its line did not show a message (" +
				  std::to_string(r.shown.size()) + " shown, " +
				  std::to_string(empty_lines) + " empty)");
		break;
	case 1:
		if (!r.shown.empty() || (said != nothing && said != plain))
			violation(describe(r) + " exited 1 but did not show that it took nothing");
		break;
	case 2:
		if (!r.shown.empty() || (said != back && !r.stderr_refused))
			violation(describe(r) +
				  " exited 2 but did not say that the message is back");
		break;
	case 3:
		if (!r.shown.empty() || said != lost || r.stderr_refused)
			violation(describe(r) + " exited 3 but did not write its lost line");
		break;
	case 4:
		if (!r.shown.empty() || !r.stderr_refused)
			violation(describe(r) + " exited 4 but its standard error took every line");
		break;
	default:
		violation(describe(r) + " exited with an unknown status");
	}
}

void soak::jam(clock_type::duration since_start)
{
	bool jam = since_start >= first_jam && (since_start - first_jam) % jam_every < jam_length;
	if (jam == jammed_)
		return;
	msqid_ds limits{};
	if (msgctl(queue_, IPC_STAT, &limits) != 0) {
		std::perror("qfetch_soak: msgctl IPC_STAT");
		std::exit(2);
	}
	limits.msg_qbytes = jam ? 0 : queue_room;
	if (msgctl(queue_, IPC_SET, &limits) != 0) {
		std::perror("qfetch_soak: msgctl IPC_SET");
		std::exit(2);
	}
	jammed_ = jam;
	jams_ += jam ? 1 : 0;
}

void soak::stop_rivals()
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

// Kuhn's matching: can each status-4 run be given one missing message of a
// type its answer selects, each message to one run?
bool assign(const std::vector<std::vector<std::size_t>> &can, std::size_t run_index,
	    std::vector<bool> &seen, std::vector<long> &owner)
{
	for (std::size_t message : can[run_index]) {
		if (seen[message])
			continue;
		seen[message] = true;
		if (owner[message] < 0 ||
		    assign(can, static_cast<std::size_t>(owner[message]), seen, owner)) {
			owner[message] = static_cast<long>(run_index);
			return true;
		}
	}
	return false;
}

void soak::account(const std::vector<peer::message> &left)
{
	struct place {
		std::vector<int> shown_by, lost_by;
		int back = 0;
	};
	std::map<std::uint64_t, place> places;

	for (const run &r : runs_) {
		for (const std::string &text : r.shown) {
			std::uint64_t id = id_in(text);
			auto found = sent_.find(id);
			if (found == sent_.end()) {
				violation(describe(r) + " showed a text no message has: \"" +
					  printable(text) + "\"");
				continue;
			}
			const peer::message &message = found->second;
			std::string name = "message m" + std::to_string(id) + " (type " +
				std::to_string(message.type) + ")";
			if (text != shown_part(message.text))
				violation(describe(r) + " showed " + name + " altered: \"" +
					  printable(text) + "\"");
			if (!selects(r.answer, message.type))
				violation(describe(r) + " showed " + name +
					  ", which its answer does not select");
			places[id].shown_by.push_back(r.index);
		}
		if (!r.lost)
			continue;
		std::string bytes;
		if (!decode(r.lost_message.written, bytes)) {
			violation(describe(r) +
				  " wrote a lost text that is not quoted the one way: \"" +
				  r.lost_message.written + "\"");
			continue;
		}
		std::uint64_t id = id_in(bytes);
		auto found = sent_.find(id);
		if (found == sent_.end() || bytes.size() > r.lost_message.size) {
			violation(describe(r) + " wrote a lost line no message has: \"" +
				  r.lost_message.written + "\"");
			continue;
		}
		bytes.append(r.lost_message.size - bytes.size(), '\0');
		const peer::message &message = found->second;
		std::string name = "message m" + std::to_string(id);
		if (bytes != message.text || r.lost_message.type != message.type)
			violation(describe(r) + " wrote " + name +
				  " altered in its lost line: type " +
				  std::to_string(r.lost_message.type) + ", \"" +
				  r.lost_message.written + "\"");
		if (!selects(r.answer, message.type))
			violation(describe(r) + " lost " + name +
				  ", which its answer does not select");
		places[id].lost_by.push_back(r.index);
	}
	for (const peer::message &message : left) {
		std::uint64_t id = id_in(message.text);
		auto found = sent_.find(id);
		if (found == sent_.end()) {
			violation("the queue holds a message no one sent: type " +
				  std::to_string(message.type) + ", \"" + printable(message.text) +
				  "\"");
			continue;
		}
		if (message != found->second)
			violation("message m" + std::to_string(id) +
				  " is back on the queue altered: type " +
				  std::to_string(message.type) + ", \"" + printable(message.text) +
				  "\"");
		++places[id].back;
	}

	long shown = 0, back = 0, lost = 0;
	std::vector<std::uint64_t> missing;
	for (const auto &[id, message] : sent_) {
		const place &p = places[id];
		std::size_t copies =
			p.shown_by.size() + p.lost_by.size() + static_cast<std::size_t>(p.back);
		if (copies == 0) {
			missing.push_back(id);
			continue;
		}
		if (copies > 1) {
			std::string where;
			for (int index : p.shown_by)
				where += " shown by run " + std::to_string(index) + ";";
			for (int index : p.lost_by)
				where += " in the lost line of run " + std::to_string(index) + ";";
			if (p.back > 0)
				where += " on the queue " + std::to_string(p.back) + " time(s);";
			where.pop_back();
			violation("message m" + std::to_string(id) + " (type " +
				  std::to_string(message.type) + ") is in " +
				  std::to_string(copies) + " places:" + where);
		}
		shown += p.shown_by.empty() ? 0 : 1;
		lost += p.lost_by.empty() ? 0 : 1;
		back += p.back > 0 ? 1 : 0;
	}

	// Each status-4 run took one message that nothing holds any more.
	std::vector<const run *> refused;
	for (const run &r : runs_)
		if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 4 && !r.hung)
			refused.push_back(&r);
	std::vector<std::vector<std::size_t>> can(refused.size());
	for (std::size_t i = 0; i < refused.size(); ++i)
		for (std::size_t m = 0; m < missing.size(); ++m)
			if (selects(refused[i]->answer, sent_[missing[m]].type))
				can[i].push_back(m);
	std::vector<long> owner(missing.size(), -1);
	std::size_t matched = 0;
	for (std::size_t i = 0; i < refused.size(); ++i) {
		std::vector<bool> seen(missing.size(), false);
		if (assign(can, i, seen, owner))
			++matched;
	}
	if (matched != missing.size() || matched != refused.size()) {
		for (std::size_t m = 0; m < missing.size(); ++m) {
			if (owner[m] >= 0)
				continue;
			const peer::message &message = sent_[missing[m]];
			// A run that a signal ended must have left what it took
			// somewhere: those that left nothing and could have taken
			// it are named.
			std::string suspects;
			for (const run &r : runs_)
				if (WIFSIGNALED(r.status) && r.silent &&
				    selects(r.answer, message.type))
					suspects +=
						(suspects.empty() ? "; ended by a signal, silent, "
								    "and could have taken it: "
								  : ", ") +
						std::to_string(r.index);
			violation(
				"message m" + std::to_string(missing[m]) + " (type " +
				std::to_string(message.type) + ", " +
				std::to_string(message.text.size()) +
				" bytes) is nowhere: not shown, not on the queue, in no lost line, "
				"and no run of status 4 can have taken it" +
				suspects);
		}
		if (refused.size() > matched)
			violation(std::to_string(refused.size()) +
				  " runs ended with status 4 but only " + std::to_string(matched) +
				  " messages are missing that they can have taken");
	}

	std::printf("messages: %zu sent (%ld by the soak, %zu by %d rivals); %ld shown once, "
		    "%ld back on the queue, %ld in a lost line, %zu missing with %zu runs of "
		    "status 4\n",
		    sent_.size(),
		    own_sent_,
		    sent_.size() - static_cast<std::size_t>(own_sent_),
		    how_.rivals,
		    shown,
		    back,
		    lost,
		    missing.size(),
		    refused.size());
}

int soak::go()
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
	while (send_record(queue_, message_of(how_.seed, own_next_), IPC_NOWAIT)) {
		sent_[own_next_] = message_of(how_.seed, own_next_);
		++own_next_;
		++own_sent_;
	}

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

	clock_type::time_point began = clock_type::now();
	auto end = began +
		std::chrono::duration_cast<clock_type::duration>(
			   std::chrono::duration<double>(how_.seconds));
	runs_.reserve(static_cast<std::size_t>(how_.runs));
	clock_type::time_point topped_up = began;
	for (;;) {
		clock_type::time_point now = clock_type::now();
		jam(now - began);
		bool launching = static_cast<long>(runs_.size()) < how_.runs && now < end;
		while (launching && static_cast<int>(active_.size()) < how_.parallel) {
			runs_.push_back(plan(static_cast<int>(runs_.size())));
			start(runs_.back());
			active_.push_back(runs_.back().index);
			launching = static_cast<long>(runs_.size()) < how_.runs;
		}
		if (active_.empty() && !launching)
			break;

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

		now = clock_type::now();
		for (rival_process &rival : rivals_)
			if (rival.report >= 0)
				read_report(rival);
		for (int index : active_) {
			run &r = runs_[static_cast<std::size_t>(index)];
			if (r.out >= 0 && r.reading)
				read_out(r);
			if (r.err >= 0)
				read_err(r);
			act(r, now);
		}
		reap();
		for (auto it = active_.begin(); it != active_.end();) {
			run &r = runs_[static_cast<std::size_t>(*it)];
			if (r.reaped && r.out >= 0 && r.reading)
				read_out(r);
			if (r.reaped && r.err >= 0)
				read_err(r);
			if (!finished(r)) {
				++it;
				continue;
			}
			judge(r);
			it = active_.erase(it);
		}
		if (now - topped_up >= 5ms) {
			top_up();
			topped_up = now;
		}
	}
	double took = std::chrono::duration<double>(clock_type::now() - began).count();
	jam(0s);

	stop_rivals();
	std::vector<peer::message> left = peer::take_all(queue_);
	msgctl(queue_, IPC_RMID, nullptr);

	std::map<int, long> statuses, endings;
	std::vector<std::pair<double, long>> time_of(static_cast<std::size_t>(output::kinds));
	std::vector<std::map<std::string, long>> by_output(static_cast<std::size_t>(output::kinds));
	for (const run &r : runs_) {
		std::string ended;
		if (WIFSIGNALED(r.status)) {
			++endings[WTERMSIG(r.status)];
			ended = "signal";
		} else {
			++statuses[WEXITSTATUS(r.status)];
			ended = std::to_string(WEXITSTATUS(r.status));
		}
		++by_output[static_cast<std::size_t>(r.kind)][ended];
		auto &time = time_of[static_cast<std::size_t>(r.kind)];
		time.first += std::chrono::duration<double>(r.ended - r.started).count();
		++time.second;
	}
	std::printf("runs: %zu in %.1f s, %d at once, the queue jammed %ld times\n",
		    runs_.size(),
		    took,
		    how_.parallel,
		    jams_);
	long alarm_blocked = 0, all_blocked = 0, supervised = 0, long_stops = 0;
	for (const run &r : runs_) {
		alarm_blocked += r.mask == blocked::alarm ? 1 : 0;
		all_blocked += r.mask == blocked::every ? 1 : 0;
		supervised += r.supervised ? 1 : 0;
		long_stops += r.long_stop ? 1 : 0;
	}
	std::printf("started with SIGALRM blocked: %ld, with every signal blocked: %ld; "
		    "supervised (TERM, then KILL): %ld; stopped past the bound: %ld\n",
		    alarm_blocked,
		    all_blocked,
		    supervised,
		    long_stops);
	std::printf("by status:");
	for (const auto &[status, count] : statuses)
		std::printf(" %d: %ld;", status, count);
	long signalled = 0;
	for (const auto &[signal, count] : endings)
		signalled += count;
	std::printf("\nended by a signal: %ld:", signalled);
	for (const auto &[signal, count] : endings)
		std::printf(" %s %ld;", signal_name(signal).c_str(), count);
	std::printf("\nby output:\n");
	for (std::size_t kind = 0; kind < by_output.size(); ++kind) {
		std::printf("  %-26s", output_names[kind]);
		for (const auto &[ended, count] : by_output[kind])
			std::printf(" %s: %ld;", ended.c_str(), count);
		if (time_of[kind].second > 0)
			std::printf(" %.0f ms a run",
				    1000 * time_of[kind].first /
					    static_cast<double>(time_of[kind].second));
		std::printf("\n");
	}
	account(left);
	for (const std::string &line : violations)
		std::printf("violation: %s\n", line.c_str());
	if (!violations.empty()) {
		std::printf(
			"qfetch_soak: %zu violations; replay the same choices with --seed %llu\n",
			violations.size(),
			static_cast<unsigned long long>(how_.seed));
		return 1;
	}
	std::printf("qfetch_soak: every message is in exactly one place (seed %llu)\n",
		    static_cast<unsigned long long>(how_.seed));
	return 0;
}

[[noreturn]] void usage(const char *problem)
{
	std::fprintf(stderr,
		     "qfetch_soak: %s\nusage: qfetch_soak [--runs N] [--seconds S] [--seed N] "
		     "[--parallel N] [--qfetch PATH]\n",
		     problem);
	std::exit(2);
}

options parse(int argc, char **argv)
{
	options how;
	for (int i = 1; i < argc; ++i) {
		std::string name = argv[i];
		if (i + 1 >= argc)
			usage(("no value for " + name).c_str());
		std::string value = argv[++i];
		char *end = nullptr;
		errno = 0;
		if (name == "--qfetch") {
			how.qfetch = value;
			continue;
		}
		if (name == "--seconds") {
			how.seconds = std::strtod(value.c_str(), &end);
		} else if (name == "--runs" || name == "--parallel" || name == "--seed") {
			unsigned long long number = std::strtoull(value.c_str(), &end, 10);
			if (name == "--runs")
				how.runs = static_cast<long>(number);
			else if (name == "--parallel")
				how.parallel = static_cast<int>(number);
			else {
				how.seed = number;
				how.seeded = true;
			}
		} else {
			usage(("unknown option " + name).c_str());
		}
		if (end == value.c_str() || *end != '\0' || errno != 0 || value[0] == '-')
			usage(("not a number for " + name + ": " + value).c_str());
	}
	if (how.parallel < 1 || how.parallel > 64)
		usage("--parallel must be from 1 to 64");
	if (!how.seeded)
		how.seed = std::random_device{}();
	return how;
}

} // namespace

int main(int argc, char **argv)
{
	options how = parse(argc, argv);
	std::printf("qfetch_soak: seed %llu, up to %ld runs in %g s, %d at once, %d rivals, %s\n",
		    static_cast<unsigned long long>(how.seed),
		    how.runs,
		    how.seconds,
		    how.parallel,
		    how.rivals,
		    how.qfetch.c_str());
	std::fflush(stdout);
	return soak(how).go();
}
