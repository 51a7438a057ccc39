#include "window.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <sys/msg.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#ifdef UNIXDEMOS_COVERAGE
extern "C" void __gcov_dump(); // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#endif

namespace {

// How long a message that could not be shown may wait for room on a full
// queue before it is given up.
constexpr time_t put_back_wait = 5;

// While a caught signal waits to end the run, and once the put-back's time
// is up, a timer ticks this often, in nanoseconds, and each tick cuts short
// the call that waits. A signal that comes just before a call begins to wait
// is spent before it; the next tick is not.
constexpr long tick_every = 10'000'000;

// The timer's signal. A tick carries SI_TIMER, which a signal that a process
// sends does not.
constexpr int tick_signal = SIGALRM;

// How the kernel keeps a signal's action, as rt_sigaction reads and writes
// it: 32 bytes or fewer on every 64-bit architecture. Its layout is the
// architecture's; nothing here looks inside but to tell the action that exec
// leaves to a signal at its default, all zeros, from the others.
struct action {
	unsigned long words[4] = {};
	bool at_default() const { return (words[0] | words[1] | words[2] | words[3]) == 0; }
};

// The kernel's signal set: 64 signals, 128 on MIPS.
constexpr std::size_t kernel_set_size = NSIG / 8;

// Alpha and SPARC hand the kernel the handler's way back as an argument of
// rt_sigaction of its own, which the call below does not give.
#if defined(__alpha__) || defined(__sparc__)
#error "qfetch sets signal actions with the kernel's rt_sigaction as most 64-bit Linux architectures take it"
#endif

// glibc keeps signals 32 and 33 for itself and will not let its
// sigaction() touch them: it sends them between the threads of one
// process, to cancel a thread or to change every thread's ids. This program
// has one thread and does neither, so a 32 or a 33 can only come from
// another process, and the kernel's own call catches it like the rest.
void set_action(int signal, const action *now, action *before)
{
	syscall(SYS_rt_sigaction, signal, now, before, kernel_set_size);
}

// What the handler shares with the run.
volatile sig_atomic_t arrived = 0;        // the caught signal, 0 while none has come
volatile sig_atomic_t ticks_by_alarm = 0; // no timer could be made: the alarm ticks
volatile sig_atomic_t alarm_ignored = 0;  // the run was started with SIGALRM ignored
timer_t timer;

// Ticks first after the given time, then every `every` nanoseconds; all
// zeros stop the ticks. Safe in a signal handler.
void tick(time_t seconds, long nanoseconds, long every)
{
	if (ticks_by_alarm != 0) {
		itimerval when = {{0, every / 1000}, {seconds, nanoseconds / 1000}};
		setitimer(ITIMER_REAL, &when, nullptr);
		return;
	}
	itimerspec when = {{0, every}, {seconds, nanoseconds}};
	timer_settime(timer, 0, &when, nullptr);
}

// Keeps the signal for the end of the run, and from now on ticks, so that
// no call that waits goes on waiting. A tick only cuts short the call that
// waits, and so does a SIGALRM that the run was started to ignore.
void caught(int signal, siginfo_t *info, void * /*context*/)
{
	bool ticked =
		info->si_code == SI_TIMER || (ticks_by_alarm != 0 && info->si_code == SI_KERNEL);
	if (signal == tick_signal && (ticked || alarm_ignored != 0))
		return;
	// GCOVR_EXCL_START: a fault of this program's own would come back as
	// soon as the handler returned, and no other process can make one.
	if (info->si_code > 0 &&
	    (signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE ||
	     signal == SIGTRAP)) {
		action default_action;
		set_action(signal, &default_action, nullptr);
		return;
	}
	// GCOVR_EXCL_STOP
	arrived = signal;
	tick(0, tick_every, tick_every);
}

// The signals that at their default action do not end the process, and
// SIGKILL, which cannot be caught. The stop signals are left to stop it, so
// that ^Z still works: stopping it loses nothing.
struct signal_table {
	bool marked[NSIG] = {};
};
constexpr signal_table left_alone = [] {
	signal_table table;
	const int signals[] = {SIGKILL,
			       SIGSTOP,
			       SIGTSTP,
			       SIGTTIN,
			       SIGTTOU,
			       SIGCHLD,
			       SIGCONT,
			       SIGURG,
			       SIGWINCH,
			       tick_signal};
	for (int signal : signals)
		table.marked[signal] = true;
	return table;
}();

long long monotonic_now()
{
	timespec now = {};
	clock_gettime(CLOCK_MONOTONIC, &now);
	return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

} // namespace

void hold_signals()
{
	sigevent expiry = {};
	expiry.sigev_notify = SIGEV_SIGNAL;
	expiry.sigev_signo = tick_signal;
	// Where no signal may be queued for a timer (RLIMIT_SIGPENDING 0), the
	// process's alarm ticks in its place.
	if (timer_create(CLOCK_MONOTONIC, &expiry, &timer) != 0)
		ticks_by_alarm = 1;

	// The C library fills in the kernel's action for the handler once; that
	// action then goes to every other signal that would end the run, unless
	// it was ignored when the run began (SIGPIPE and SIGXFSZ among them), or
	// a run-time of the build's own handles it. Signals wait while the
	// actions change, so that none finds one it was not meant to.
	struct sigaction catcher = {};
	catcher.sa_sigaction = caught;
	catcher.sa_flags = SA_SIGINFO;
	sigfillset(&catcher.sa_mask);
	sigset_t mask;
	sigprocmask(SIG_BLOCK, &catcher.sa_mask, &mask);
	struct sigaction alarm_before = {};
	sigaction(tick_signal, &catcher, &alarm_before);
	alarm_ignored = alarm_before.sa_handler == SIG_IGN ? 1 : 0;
	action catching, before;
	set_action(tick_signal, nullptr, &catching);
	for (int signal = 1; signal < NSIG; ++signal) {
		if (left_alone.marked[signal])
			continue;
		set_action(signal, &catching, &before);
		if (!before.at_default())
			set_action(signal, &before, nullptr);
	}
	sigprocmask(SIG_SETMASK, &mask, nullptr);
}

int put_back(int queue, const queue_message &message, std::size_t size)
{
	// The first tick comes when the time is up: the loop goes on through
	// every other wake-up until then, and a tick that came just before a
	// send began to wait is followed by another.
	long long deadline = monotonic_now() + put_back_wait * 1'000'000'000LL;
	tick(put_back_wait, 0, tick_every);
	int reason = 0;
	do {
		reason = msgsnd(queue, &message, size, 0) == 0 ? 0 : errno;
		if (reason == EINTR && monotonic_now() >= deadline)
			reason = EAGAIN;
	} while (reason == EINTR);
	// The ticks go on only for a signal that is to end the run.
	tick(0, 0, 0);
	if (arrived != 0)
		tick(0, tick_every, tick_every);
	return reason;
}

int end_run(int status)
{
	// The signal, at its default action again, ends the process before
	// kill() returns.
	if (int signal = arrived; signal != 0) {
		action default_action;
		set_action(signal, &default_action, nullptr);
		// A run that a signal ends writes no counts of its own: a
		// coverage build writes them here, and cannot count the line
		// after, which ends the process.
#ifdef UNIXDEMOS_COVERAGE
		__gcov_dump();
#endif
		kill(getpid(), signal); // GCOVR_EXCL_LINE
	}
	return status;
}
