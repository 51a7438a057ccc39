#include "window.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <stdio_ext.h>
#include <sys/msg.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "qfetch_signals.h"
#include "qfetch_times.h"

#ifdef UNIXDEMOS_COVERAGE
extern "C" void __gcov_dump(); // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#endif

namespace {

// A run that leaves without the exit's work, or that a signal ends, writes
// no coverage counts of its own: a coverage build writes them first, and
// cannot count the lines after, which end the process.
void write_coverage_counts()
{
#ifdef UNIXDEMOS_COVERAGE
	__gcov_dump();
#endif
}

// The put-back's bound, and the ticks' period (qfetch_times.h), in the
// units of the calls that take them. A signal that comes just before a call
// begins to wait is spent before it; the next tick is not.
constexpr time_t put_back_wait = qfetch_put_back_seconds;
constexpr long long put_back_wait_ns = put_back_wait * 1'000'000'000LL;
constexpr long tick_every = qfetch_tick_milliseconds * 1'000'000L;

// How the kernel keeps a signal's action, as rt_sigaction reads and writes
// it: 32 bytes or fewer on every 64-bit architecture. Its layout is the
// architecture's; nothing here looks inside but to tell the action that exec
// leaves to a signal at its default, all zeros, from the others.
struct action {
	unsigned long words[4] = {};
	bool at_default() const { return (words[0] | words[1] | words[2] | words[3]) == 0; }
};

// The kernel's signal set: 64 signals, 128 on MIPS; signal n is bit n - 1.
constexpr std::size_t kernel_set_size = NSIG / 8;
struct signal_set {
	static constexpr std::size_t bits = 8 * sizeof(unsigned long);
	unsigned long words[kernel_set_size / sizeof(unsigned long)] = {};

	void add(int signal)
	{
		auto bit = static_cast<std::size_t>(signal - 1);
		words[bit / bits] |= 1UL << (bit % bits);
	}
	bool has(int signal) const
	{
		auto bit = static_cast<std::size_t>(signal - 1);
		return (words[bit / bits] >> (bit % bits) & 1) != 0;
	}
	void fill()
	{
		for (unsigned long &word : words)
			word = ~0UL;
	}
	// This set without the signals of other.
	signal_set without(const signal_set &other) const
	{
		signal_set left = *this;
		for (std::size_t i = 0; i < sizeof words / sizeof words[0]; ++i)
			left.words[i] &= ~other.words[i];
		return left;
	}
};

// Alpha and SPARC hand the kernel the handler's way back as an argument of
// rt_sigaction of its own, which the call below does not give.
#if defined(__alpha__) || defined(__sparc__)
#error "qfetch sets signal actions with the kernel's rt_sigaction as most 64-bit Linux architectures take it"
#endif

static_assert(sizeof(sigset_t) >= sizeof(signal_set), "the C library's set holds the kernel's");

// glibc keeps signals 32 and 33 for itself: it sends them between the
// threads of one process, to cancel a thread or to change every thread's
// ids, and its sigaction() and sigprocmask() will not touch them. This
// program has one thread and does neither, so a 32 or a 33 can only come
// from another process, and the kernel's own calls catch and block it like
// the rest.
// Each gives whether the kernel took the call.
bool set_action(int signal, const action *now, action *before)
{
	return syscall(SYS_rt_sigaction, signal, now, before, kernel_set_size) == 0;
}

bool set_mask(int how, const signal_set *now, signal_set *before)
{
	return syscall(SYS_rt_sigprocmask, how, now, before, kernel_set_size) == 0;
}

// How the run ticks.
struct tick_source {
	int signal = 0;        // the signal that the ticks send
	int code = 0;          // and the code that marks one as a tick
	bool ignored = false;  // the run was started with that signal ignored
	bool by_alarm = false; // no timer could be made: the alarm ticks
	timer_t timer = {};    // the timer, where one was made
	action before;         // that signal's action when the run began
};

// The window's one state, which the handler and the run share. Set once,
// before any signal is caught: how the run ticks, the parent's signal mask
// and the signals that the handler catches. Changed as the run goes: the
// first caught signal, when it came, and the time from then to its first
// tick.
struct window_state {
	tick_source ticks;
	signal_set parent_mask;
	signal_set caught;
	volatile sig_atomic_t arrived = 0;       // 0 while none has come
	std::atomic<long long> arrived_at{0};    // on the monotonic clock
	volatile sig_atomic_t spare_seconds = 0; // from then to the first tick
} window;

// Ticks first after the given time, then every `every` nanoseconds; all
// zeros stop the ticks. Safe in a signal handler.
void tick(time_t seconds, long nanoseconds, long every)
{
	if (window.ticks.by_alarm) {
		itimerval when = {{0, every / 1000}, {seconds, nanoseconds / 1000}};
		setitimer(ITIMER_REAL, &when, nullptr);
		return;
	}
	itimerspec when = {{0, every}, {seconds, nanoseconds}};
	timer_settime(window.ticks.timer, 0, &when, nullptr);
}

// From the given number of seconds on (a tick's time when none), no call
// goes on waiting.
void cut_short_after(time_t seconds)
{
	tick(seconds, seconds == 0 ? tick_every : 0, tick_every);
}

static_assert(std::atomic<long long>::is_always_lock_free, "the handler may store the time");

long long monotonic_now()
{
	timespec now = {};
	clock_gettime(CLOCK_MONOTONIC, &now);
	return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

// Keeps the first signal that is to end the run, and when it came, and from
// then on ticks, so that no call that waits goes on waiting. A tick only cuts
// short the call that waits, and so does the tick signal when another
// process sends it to a run that was started with it ignored; one that a
// process sends with a timer's code passes for a tick.
void caught(int signal, siginfo_t *info, void * /*context*/)
{
	int saved = errno;
	bool ticked = signal == window.ticks.signal &&
		(info->si_code == window.ticks.code || window.ticks.ignored);
	// GCOVR_EXCL_START: a fault of this program's own, which only the
	// kernel can send (or a tracer, as if the kernel had): back at its
	// default, a real one comes again as the handler returns and ends the
	// process; one that a tracer made does nothing more.
	if (!ticked && info->si_code > 0 &&
	    (signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE ||
	     signal == SIGTRAP)) {
		action default_action;
		set_action(signal, &default_action, nullptr);
		errno = saved;
		return;
	}
	// GCOVR_EXCL_STOP
	if (!ticked && window.arrived == 0) {
		window.arrived_at = monotonic_now();
		window.arrived = signal;
		cut_short_after(window.spare_seconds);
	}
	errno = saved;
}

// The signals left to their own actions (qfetch_signals.h).
struct signal_table {
	bool marked[NSIG] = {};
};
constexpr signal_table left_alone = [] {
	signal_table table;
#define MARK(signal) table.marked[signal] = true;
	QFETCH_LEFT_ALONE(MARK)
#undef MARK
	return table;
}();

// The handler's mask: every signal, 32 and 33 too, which the C library's
// sigfillset leaves out. A caught signal must not run the handler inside
// another's: the one that came first would find a later one kept already.
// The C library hands the mask to the kernel as it stands.
void hold_every_signal(sigset_t &mask)
{
	std::memset(&mask, 0xff, sizeof mask);
}

// The ticks come by a real-time signal of their own, so that a SIGALRM that
// another process sends, or an alarm that the parent left set, ends the run
// like any other signal. Where no signal may be queued for a timer
// (RLIMIT_SIGPENDING 0), the process's alarm ticks in its place.
void make_ticks()
{
	window.ticks.signal = SIGRTMIN;
	window.ticks.code = SI_TIMER;
	sigevent expiry = {};
	expiry.sigev_notify = SIGEV_SIGNAL;
	expiry.sigev_signo = window.ticks.signal;
	if (timer_create(CLOCK_MONOTONIC, &expiry, &window.ticks.timer) != 0) {
		window.ticks.by_alarm = true;
		window.ticks.signal = SIGALRM;
		window.ticks.code = SI_KERNEL;
	}
}

// Catches every signal that would end the run. The C library fills in the
// kernel's action for the handler once, on the tick signal, which is caught
// whatever its action was; that action then goes to every other signal
// that would end the run, unless it was ignored when the run began (SIGPIPE
// and SIGXFSZ among them), or a run-time of the build's own handles it.
// Gives 0, or the signal whose action the kernel would not set, errno
// saying why: the catching action, or the parent's put back.
int catch_ending_signals()
{
	struct sigaction catcher = {};
	catcher.sa_sigaction = caught;
	catcher.sa_flags = SA_SIGINFO;
	hold_every_signal(catcher.sa_mask);
	struct sigaction tick_before = {};
	// A read of an action, here and below, cannot fail where the set of the
	// same signal's does not.
	set_action(window.ticks.signal, nullptr, &window.ticks.before);
	if (sigaction(window.ticks.signal, &catcher, &tick_before) != 0)
		return window.ticks.signal;
	window.ticks.ignored = tick_before.sa_handler == SIG_IGN;
	if (!window.ticks.ignored)
		window.caught.add(window.ticks.signal);
	action catching, before;
	set_action(window.ticks.signal, nullptr, &catching);
	for (int signal = 1; signal < NSIG; ++signal) {
		if (left_alone.marked[signal] || signal == window.ticks.signal)
			continue;
		if (!set_action(signal, &catching, &before))
			return signal;
		if (before.at_default())
			window.caught.add(signal);
		else if (!set_action(signal, &before, nullptr))
			return signal;
	}
	return 0;
}

// The signals that the kernel hands on first of those that wait together,
// the lowest-numbered first: those that a fault sends.
constexpr int synchronous_signals[] = {SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};

// Whether a signal that ends the run came before this point, the parent's
// blocked ones included; it is then the run's first. Of several, the first is
// the one that the kernel would hand on first, as it does to the handler at
// the receive: a synchronous signal, then the lowest-numbered. The C
// library's set begins with the kernel's.
bool came_already()
{
	sigset_t waiting;
	sigpending(&waiting);
	signal_set pending;
	std::memcpy(pending.words, &waiting, sizeof pending.words);
	for (int signal : synchronous_signals)
		if (window.caught.has(signal) && pending.has(signal)) {
			window.arrived = signal; // the kernel's first
			return true;
		}
	for (int signal = 1; signal < NSIG; ++signal)
		if (window.caught.has(signal) && pending.has(signal)) {
			window.arrived = signal;
			return true;
		}
	return false;
}

// Leaves at once with the status, every signal held back.
[[noreturn]] void leave_at_once(int status)
{
	write_coverage_counts();
	_exit(status); // GCOVR_EXCL_LINE
}

// Ends the process by the signal, at its default action again, as soon as
// it is let in.
void end_by(int signal)
{
	write_coverage_counts();
	// GCOVR_EXCL_START
	signal_set first;
	first.add(signal);
	kill(getpid(), signal);
	set_mask(SIG_UNBLOCK, &first, nullptr);
	// GCOVR_EXCL_STOP
}

} // namespace

hold hold_signals()
{
	// Nothing may come in between the look at what is pending and the
	// receive. The run sets its mask in two more ways after the receive:
	// each is tried here, on sets that let nothing in, so that a kernel
	// that would refuse one refuses before anything is taken.
	make_ticks();
	signal_set every, none;
	every.fill();
	if (!set_mask(SIG_BLOCK, &every, &window.parent_mask) ||
	    !set_mask(SIG_SETMASK, &every, nullptr) || !set_mask(SIG_UNBLOCK, &none, nullptr)) {
		fprintf(stderr, "qfetch: cannot hold signals back: %s\n", strerror(errno));
		return hold::refused;
	}
	if (int signal = catch_ending_signals(); signal != 0) {
		fprintf(stderr,
			"qfetch: cannot set the action of signal %d: %s\n",
			signal,
			strerror(errno));
		return hold::refused;
	}
	return came_already() ? hold::signal_came : hold::ready;
}

void let_signals_in()
{
	// What the parent blocked stays blocked, but for the signals caught
	// here: held back, they would leave the run deaf while it holds a
	// message, and the bound of the put-back would wait on the ticks.
	signal_set ticks;
	ticks.add(window.ticks.signal);
	// The kernel takes it: hold_signals set a mask in the same way before
	// the receive.
	signal_set open = window.parent_mask.without(window.caught).without(ticks);
	set_mask(SIG_SETMASK, &open, nullptr);
}

int put_back(int queue, const queue_message &message, std::size_t size)
{
	// The first tick comes when the time is up: the loop goes on through
	// every other wake-up until then, and a tick that came just before a
	// send began to wait is followed by another. A wait cut short by a
	// signal that has come, or by the time being up however late (a stop
	// longer than the wait, say), ends in one last send that does not
	// wait; so does a put-back that a signal came before.
	long long deadline = monotonic_now() + put_back_wait_ns;
	cut_short_after(put_back_wait);
	int reason = EINTR;
	while (reason == EINTR && window.arrived == 0 && monotonic_now() < deadline)
		reason = msgsnd(queue, &message, size, 0) == 0 ? 0 : errno;
	if (reason == EINTR)
		reason = msgsnd(queue, &message, size, IPC_NOWAIT) == 0 ? 0 : errno;
	// The ticks go on only for a signal that is to end the run.
	tick(0, 0, 0);
	if (window.arrived != 0)
		cut_short_after(0);
	return reason;
}

namespace {

// Writes the bytes whole to the file descriptor, each write taking what it
// can, and gives 0, or the reason it could not. Where the parent left the
// file description non-blocking and it takes no more, the bytes wait in
// poll instead of the write, with no time limit of their own; the kernel's
// poll, as for the signal actions, since the C library's would be one more
// symbol for the loader to find at every start. Any signal cuts either wait
// short. A write that is not patient gives up there, as a stream's write
// does; a patient one goes on with what is left until a signal has come
// that is to end the run, and from then on, or from the start when one came
// before, for as long as the put-back may wait, and no longer: only the
// ticks, which begin there, wake it after.
int write_whole(int fd, const char *bytes, std::size_t size, bool patient)
{
	long long began = monotonic_now();
	std::size_t written = 0;
	while (written < size) {
		ssize_t wrote = write(fd, bytes + written, size - written);
		if (wrote >= 0) {
			written += static_cast<std::size_t>(wrote);
			continue;
		}
		int reason = errno;
		if (reason == EAGAIN) {
			pollfd taker = {.fd = fd, .events = POLLOUT, .revents = 0};
			if (syscall(SYS_ppoll, &taker, 1, nullptr, nullptr, kernel_set_size) >= 0)
				continue;
			reason = errno;
		}
		if (reason != EINTR || !patient)
			return reason;
		long long from = std::max(began, window.arrived_at.load());
		if (window.arrived != 0 && monotonic_now() - from >= put_back_wait_ns)
			return reason;
	}
	return 0;
}

// Standard output's buffer: room for the question and the longest line
// that shows a message, so that the stream itself never writes.
char output_buffer[1024];

} // namespace

void buffer_output()
{
	setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
}

int flush_output()
{
	// The stream fills its buffer from the start, and is emptied with it.
	std::size_t pending = __fpending(stdout);
	int reason = write_whole(STDOUT_FILENO, output_buffer, pending, false);
	__fpurge(stdout);
	return reason;
}

bool write_lost_line(const char *line, std::size_t size)
{
	// The line waits for its reader for as long as it takes, until a signal
	// comes that is to end the run, and from then on for as long as the
	// put-back may wait. Standard error is unbuffered: the line goes to its
	// file descriptor as it is.
	window.spare_seconds = put_back_wait;
	if (window.arrived != 0)
		cut_short_after(put_back_wait);
	return write_whole(STDERR_FILENO, line, size, true) == 0;
}

int end_run(int status)
{
	// Every signal waits while the ticks stop and each caught signal goes
	// back to its default action; one that comes after that ends the
	// process by its default, as it would have without this program's
	// handling. The kernel took each kind of call made here before the
	// receive: hold_signals set the mask in each of these ways, and each of
	// these actions. Where it refused one there, nothing was taken, and a
	// call refused here again changes nothing that matters.
	signal_set every;
	every.fill();
	set_mask(SIG_BLOCK, &every, nullptr);

	// Status 4 is the one sign that nothing holds the message: no signal
	// may take its place, so every signal stays held back to the end, and
	// the run leaves at once, without the exit's work on its streams,
	// which have failed and may wait on a reader who does not read.
	if (status == 4)
		leave_at_once(4);
	tick(0, 0, 0);
	// Ticks already sent wait, queued: the handler takes them here, so that
	// none is left to end the run once the tick signal's action is back. A
	// tick signal that a process sent is kept as any signal that ends the
	// run, unless the run was started with it ignored.
	signal_set ticks;
	ticks.add(window.ticks.signal);
	set_mask(SIG_UNBLOCK, &ticks, nullptr);
	set_mask(SIG_BLOCK, &ticks, nullptr);
	action default_action;
	for (int signal = 1; signal < NSIG; ++signal)
		if (window.caught.has(signal) && signal != window.ticks.signal)
			set_action(signal, &default_action, nullptr);
	set_action(window.ticks.signal, &window.ticks.before, nullptr);

	// The first signal, at its default action again, ends the process as
	// soon as it is let in.
	if (int signal = window.arrived; signal != 0)
		end_by(signal);
	set_mask(SIG_SETMASK, &window.parent_mask, nullptr);
	return status;
}
