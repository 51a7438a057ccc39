/*
 * A yardstick for bench/instructions.sh, not a program of the package: it is
 * never installed or shipped, and no test runs it. It does qfetch's job with
 * qfetch's promises, as a careful C programmer would write it in plain C11,
 * with the same calls to the C library and the kernel, so that the script
 * can tell what qfetch's C++ costs over C for the same work: the same
 * prompt, answer, receive and result line; the same put-back, bounded by the
 * same five seconds and ticks; the same catching of every signal that would
 * end the run while a message is held, and the same end by that signal; the
 * same lost line with the same quoting; the same exit statuses, 0 to 4.
 *
 * The script builds it with the flags that the build folder used for
 * qfetch, mapped to C.
 */

/* For ferror_unlocked, the GNU strerror_r, syscall and the signal
 * information codes; g++ defines it for every C++ compile, qfetch's too. */
#define _GNU_SOURCE

#include <errno.h>
#include <signal.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

/* The record that msgsnd and msgrcv are handed: the type, then the text
 * directly behind it, as the kernel's struct msgbuf lays them out. */
#define TEXT_SIZE 152

struct message {
	long mtype;
	char mtext[TEXT_SIZE];
};

_Static_assert(sizeof(long) == 8, "mtype is a signed 64-bit integer");
_Static_assert(offsetof(struct message, mtext) == 8, "the text follows the type");
_Static_assert(sizeof(struct message) == 160, "no padding after the text");

/* How long a message that could not be shown may wait for room on a full
 * queue, in seconds; how often the timer ticks once a signal is to end the
 * run, or once that time is up, in nanoseconds; and the timer's signal. */
#define PUT_BACK_WAIT 5
#define TICK_EVERY 10000000L
#define TICK_SIGNAL SIGALRM

/* A signal's action as the kernel's rt_sigaction reads and writes it: 32
 * bytes or fewer on every 64-bit architecture. Only the action that exec
 * leaves at the default, all zeros, is told from the others. */
struct action {
	unsigned long words[4];
};

static bool at_default(const struct action *action)
{
	unsigned long any = 0;
	for (size_t i = 0; i < sizeof action->words / sizeof action->words[0]; ++i)
		any |= action->words[i];
	return any == 0;
}

/* The kernel's signal set: 64 signals, 128 on MIPS. glibc's sigaction()
 * refuses 32 and 33, which it sends between the threads of one process; a
 * process of one thread that cancels none gets them only from another
 * process, and the kernel's call catches them like the rest. */
static void set_action(int signo, const struct action *now, struct action *before)
{
	syscall(SYS_rt_sigaction, signo, now, before, (size_t)(NSIG / 8));
}

static volatile sig_atomic_t arrived;        /* the signal that ends the run */
static volatile sig_atomic_t ticks_by_alarm; /* no timer: ITIMER_REAL ticks */
static volatile sig_atomic_t alarm_ignored;  /* SIGALRM was ignored at start */
static timer_t timer;

/* Ticks after the given time, then every `every` nanoseconds; all zeros
 * stop it. Safe in a signal handler. */
static void tick(time_t seconds, long nanoseconds, long every)
{
	if (ticks_by_alarm) {
		struct itimerval when = {{0, every / 1000}, {seconds, nanoseconds / 1000}};
		setitimer(ITIMER_REAL, &when, NULL);
		return;
	}
	struct itimerspec when = {{0, every}, {seconds, nanoseconds}};
	timer_settime(timer, 0, &when, NULL);
}

/* Records the signal for the end of the run and starts the ticks, so that
 * no call goes on waiting; a tick, or a SIGALRM that the run was started to
 * ignore, only cuts short the call that waits. A fault of the program's own
 * goes back to its default action, to come again and end it. */
static void caught(int signo, siginfo_t *info, void *context)
{
	(void)context;
	bool ticked = info->si_code == SI_TIMER || (ticks_by_alarm && info->si_code == SI_KERNEL);
	if (signo == TICK_SIGNAL && (ticked || alarm_ignored))
		return;
	if (info->si_code > 0 && (signo == SIGSEGV || signo == SIGBUS || signo == SIGILL ||
				  signo == SIGFPE || signo == SIGTRAP)) {
		struct action default_action = {{0}};
		set_action(signo, &default_action, NULL);
		return;
	}
	arrived = signo;
	tick(0, TICK_EVERY, TICK_EVERY);
}

/* Not caught: SIGKILL cannot be, the stop signals stop the run without
 * losing anything, the others do not end it, and the tick is caught apart. */
static const bool left_alone[NSIG] = {
	[SIGKILL] = true, [SIGSTOP] = true, [SIGTSTP] = true,  [SIGTTIN] = true,
	[SIGTTOU] = true, [SIGCHLD] = true, [SIGCONT] = true,  [SIGURG] = true,
	[SIGWINCH] = true, [TICK_SIGNAL] = true,
};

static long long monotonic_now(void)
{
	struct timespec now = {0, 0};
	clock_gettime(CLOCK_MONOTONIC, &now);
	return now.tv_sec * 1000000000LL + now.tv_nsec;
}

/* From here on, every signal that would end the run is caught: the action
 * that glibc's sigaction() makes for SIGALRM goes to each of the others that
 * is at its default, with every signal held while the actions change. */
static void hold_signals(void)
{
	struct sigevent expiry;
	memset(&expiry, 0, sizeof expiry);
	expiry.sigev_notify = SIGEV_SIGNAL;
	expiry.sigev_signo = TICK_SIGNAL;
	if (timer_create(CLOCK_MONOTONIC, &expiry, &timer) != 0)
		ticks_by_alarm = 1;

	struct sigaction catcher;
	memset(&catcher, 0, sizeof catcher);
	catcher.sa_sigaction = caught;
	catcher.sa_flags = SA_SIGINFO;
	sigfillset(&catcher.sa_mask);
	sigset_t mask;
	sigprocmask(SIG_BLOCK, &catcher.sa_mask, &mask);
	struct sigaction alarm_before;
	memset(&alarm_before, 0, sizeof alarm_before);
	sigaction(TICK_SIGNAL, &catcher, &alarm_before);
	alarm_ignored = alarm_before.sa_handler == SIG_IGN;
	struct action catching = {{0}}, before = {{0}};
	set_action(TICK_SIGNAL, NULL, &catching);
	for (int signo = 1; signo < NSIG; ++signo) {
		if (left_alone[signo])
			continue;
		set_action(signo, &catching, &before);
		if (!at_default(&before))
			set_action(signo, &before, NULL);
	}
	sigprocmask(SIG_SETMASK, &mask, NULL);
}

/* Puts the message back at the tail of its queue, waiting for room for five
 * seconds at most, through any wake-up: the first tick comes when the time
 * is up, and another follows it. Gives 0 or the reason, EAGAIN for a queue
 * that stayed full. */
static int put_back(int queue, const struct message *message, size_t size)
{
	long long deadline = monotonic_now() + PUT_BACK_WAIT * 1000000000LL;
	tick(PUT_BACK_WAIT, 0, TICK_EVERY);
	int reason;
	do {
		reason = msgsnd(queue, message, size, 0) == 0 ? 0 : errno;
		if (reason == EINTR && monotonic_now() >= deadline)
			reason = EAGAIN;
	} while (reason == EINTR);
	tick(0, 0, 0);
	if (arrived)
		tick(0, TICK_EVERY, TICK_EVERY);
	return reason;
}

/* The status to exit with, unless a caught signal is to end the run: then
 * it ends here, by that signal at its default action. */
static int end_run(int status)
{
	int signo = arrived;
	if (signo != 0) {
		struct action default_action = {{0}};
		set_action(signo, &default_action, NULL);
		kill(getpid(), signo);
	}
	return status;
}

/* The lost message's bytes up to the last that is not zero: a printing byte
 * as itself, any other, and a backslash or a double quote, as a backslash
 * and three octal digits. */
static void quote(const struct message *message, size_t size, char *text)
{
	size_t kept = size;
	while (kept > 0 && message->mtext[kept - 1] == '\0')
		--kept;
	size_t end = 0;
	for (size_t i = 0; i < kept; ++i) {
		unsigned char byte = (unsigned char)message->mtext[i];
		if (byte >= ' ' && byte <= '~' && byte != '\\' && byte != '"') {
			text[end++] = (char)byte;
			continue;
		}
		text[end++] = '\\';
		text[end++] = (char)('0' + (byte >> 6));
		text[end++] = (char)('0' + ((byte >> 3) & 7));
		text[end++] = (char)('0' + (byte & 7));
	}
	text[end] = '\0';
}

int main(void)
{
	signal(SIGPIPE, SIG_IGN);
	signal(SIGXFSZ, SIG_IGN);

	int queue = msgget(ftok("/home", 100), IPC_CREAT | 0666);

	puts("which mtype do you want to read ");
	int output_error = ferror_unlocked(stdout) ? errno : 0;

	long type = 0;
	bool answered = false;
	if (output_error == 0) {
		errno = 0;
		answered = scanf("%ld", &type) == 1 && errno != ERANGE && !ferror_unlocked(stdin);
	}

	hold_signals();
	struct message message;
	memset(&message, 0, sizeof message);
	ssize_t received = -1;
	if (answered)
		received = msgrcv(queue, &message, TEXT_SIZE, type, IPC_NOWAIT);

	int shown = received > 0 ? (int)received : 0;
	printf("message rcvd is %.*s\n", shown, message.mtext);
	if ((fflush(stdout) != 0 || ferror_unlocked(stdout)) && output_error == 0)
		output_error = errno;
	if (output_error == 0)
		return end_run(received >= 0 ? 0 : 1);
	if (received < 0) {
		fprintf(stderr, "qfetch: standard output: %s\n", strerror(output_error));
		return end_run(1);
	}

	size_t size = (size_t)received;
	int put_error = put_back(queue, &message, size);
	if (put_error == 0) {
		fprintf(stderr, "qfetch: standard output: %s; the message is back on the queue\n",
			strerror(output_error));
		return end_run(2);
	}

	char text[TEXT_SIZE * 4 + 1];
	quote(&message, size, text);
	char output_reason[128], put_reason[128];
	fprintf(stderr,
		"qfetch: standard output: %s; the message is lost: %s; type %ld, %zu bytes: \"%s\"\n",
		strerror_r(output_error, output_reason, sizeof output_reason),
		strerror_r(put_error, put_reason, sizeof put_reason), message.mtype, size, text);
	bool told = fflush(stderr) == 0 && !ferror_unlocked(stderr);
	return end_run(told ? 3 : 4);
}
