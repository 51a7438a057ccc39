/*
 * A yardstick for bench/instructions.sh, not a program of the package: it is
 * never installed or shipped, and no test runs it. It does qfetch's job with
 * qfetch's promises, as a careful C programmer would write it in plain C11,
 * with the same calls to the C library and the kernel, so that the script
 * can tell what qfetch's C++ costs over C for the same work: the same
 * prompt, answer, receive and result line; the same put-back, bounded by the
 * same five seconds and ticks; the same catching of every signal that would
 * end the run while a message is held, whatever the parent blocked, and the
 * same end by the first such signal; the same lost line with the same
 * quoting; the same text shown on a terminal; the same exit statuses, 0 to
 * 4; the same answers to --help and --version.
 *
 * The script builds it with the flags that the build folder used for
 * qfetch, mapped to C.
 */

/* For ferror_unlocked, the GNU strerror_r, syscall and the signal
 * information codes; g++ defines it for every C++ compile, qfetch's too. */
#define _GNU_SOURCE

#include <errno.h>
#include <signal.h>
#include <stdatomic.h>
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

#include "../common/qfetch_signals.h"
#include "../common/qfetch_times.h"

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

/* qfetch's bound and ticks (qfetch_times.h), in seconds and nanoseconds. */
#define PUT_BACK_WAIT ((time_t)qfetch_put_back_seconds)
#define TICK_EVERY (qfetch_tick_milliseconds * 1000000L)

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

/* The kernel's signal set: 64 signals, 128 on MIPS; signal n is bit n - 1. */
#define KERNEL_SET_SIZE ((size_t)(NSIG / 8))
#define WORD_BITS (8 * sizeof(unsigned long))

struct signal_set {
	unsigned long words[KERNEL_SET_SIZE / sizeof(unsigned long)];
};

static void set_add(struct signal_set *set, int signo)
{
	size_t bit = (size_t)(signo - 1);
	set->words[bit / WORD_BITS] |= 1UL << (bit % WORD_BITS);
}

static bool set_has(const struct signal_set *set, int signo)
{
	size_t bit = (size_t)(signo - 1);
	return (set->words[bit / WORD_BITS] >> (bit % WORD_BITS) & 1) != 0;
}

/* glibc's sigaction() and sigprocmask() refuse 32 and 33, which it sends
 * between the threads of one process; a process of one thread that cancels
 * none gets them only from another process, and the kernel's calls catch
 * and block them like the rest. */
static void set_action(int signo, const struct action *now, struct action *before)
{
	syscall(SYS_rt_sigaction, signo, now, before, KERNEL_SET_SIZE);
}

static void set_mask(int how, const struct signal_set *now, struct signal_set *before)
{
	syscall(SYS_rt_sigprocmask, how, now, before, KERNEL_SET_SIZE);
}

static volatile sig_atomic_t arrived;        /* the first signal to end the run */
static _Atomic long long arrived_at;         /* when it came, on the monotonic clock */
static volatile sig_atomic_t spare_seconds;  /* before a caught signal's first tick */
static volatile sig_atomic_t tick_signal;    /* the ticks' signal */
static volatile sig_atomic_t tick_code;      /* and the code that marks a tick */
static volatile sig_atomic_t tick_ignored;   /* it was ignored at start */
static volatile sig_atomic_t ticks_by_alarm; /* no timer: ITIMER_REAL ticks */
static timer_t timer;
static struct signal_set parent_mask, caught_signals;
static struct action tick_action_before, catching;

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

static void cut_short_after(time_t seconds)
{
	tick(seconds, seconds == 0 ? TICK_EVERY : 0, TICK_EVERY);
}

static long long monotonic_now(void)
{
	struct timespec now = {0, 0};
	clock_gettime(CLOCK_MONOTONIC, &now);
	return now.tv_sec * 1000000000LL + now.tv_nsec;
}

/* Keeps the first signal that is to end the run, and when it came, and starts the ticks, so
 * that no call goes on waiting; a tick, or the tick signal sent to a run
 * that was started to ignore it, only cuts short the call that waits. A
 * fault of the program's own goes back to its default action, to come
 * again and end it. */
static void caught(int signo, siginfo_t *info, void *context)
{
	(void)context;
	int saved = errno;
	bool ticked = signo == tick_signal && (info->si_code == tick_code || tick_ignored);
	if (!ticked && info->si_code > 0 &&
	    (signo == SIGSEGV || signo == SIGBUS || signo == SIGILL || signo == SIGFPE ||
	     signo == SIGTRAP)) {
		struct action default_action = {{0}};
		set_action(signo, &default_action, NULL);
		errno = saved;
		return;
	}
	if (!ticked && arrived == 0) {
		arrived_at = monotonic_now();
		arrived = signo;
		cut_short_after(spare_seconds);
	}
	errno = saved;
}

/* Not caught (qfetch_signals.h). */
#define MARK(signo) [signo] = true,
static const bool left_alone[NSIG] = {QFETCH_LEFT_ALONE(MARK)};
#undef MARK

/* With every signal held back: the timer, on SIGRTMIN (the alarm where none
 * can be made), and every signal that would end the run caught, by the
 * action that glibc's sigaction() makes for the tick signal; false when
 * such a signal has come already. */
static bool hold_signals(void)
{
	struct signal_set every;
	memset(&every, 0xff, sizeof every);
	set_mask(SIG_BLOCK, &every, &parent_mask);

	tick_signal = SIGRTMIN;
	tick_code = SI_TIMER;
	struct sigevent expiry;
	memset(&expiry, 0, sizeof expiry);
	expiry.sigev_notify = SIGEV_SIGNAL;
	expiry.sigev_signo = tick_signal;
	if (timer_create(CLOCK_MONOTONIC, &expiry, &timer) != 0) {
		ticks_by_alarm = 1;
		tick_signal = SIGALRM;
		tick_code = SI_KERNEL;
	}

	struct sigaction catcher;
	memset(&catcher, 0, sizeof catcher);
	catcher.sa_sigaction = caught;
	catcher.sa_flags = SA_SIGINFO;
	/* Every signal, 32 and 33 too, which sigfillset leaves out: no caught
	 * signal may run the handler inside another's. */
	memset(&catcher.sa_mask, 0xff, sizeof catcher.sa_mask);
	struct sigaction tick_before;
	memset(&tick_before, 0, sizeof tick_before);
	set_action(tick_signal, NULL, &tick_action_before);
	sigaction(tick_signal, &catcher, &tick_before);
	tick_ignored = tick_before.sa_handler == SIG_IGN;
	if (!tick_ignored)
		set_add(&caught_signals, tick_signal);
	struct action before = {{0}};
	set_action(tick_signal, NULL, &catching);
	for (int signo = 1; signo < NSIG; ++signo) {
		if (left_alone[signo] || signo == tick_signal)
			continue;
		set_action(signo, &catching, &before);
		if (at_default(&before))
			set_add(&caught_signals, signo);
		else
			set_action(signo, &before, NULL);
	}

	sigset_t waiting;
	sigpending(&waiting);
	struct signal_set pending;
	memcpy(&pending, &waiting, sizeof pending);
	for (int signo = 1; signo < NSIG; ++signo)
		if (set_has(&caught_signals, signo) && set_has(&pending, signo)) {
			arrived = signo;
			return false;
		}
	return true;
}

/* After the receive: the caught signals and the ticks let in, whatever the
 * parent blocked. */
static void let_signals_in(void)
{
	struct signal_set open = parent_mask;
	for (size_t i = 0; i < sizeof open.words / sizeof open.words[0]; ++i)
		open.words[i] &= ~caught_signals.words[i];
	size_t bit = (size_t)(tick_signal - 1);
	open.words[bit / WORD_BITS] &= ~(1UL << (bit % WORD_BITS));
	set_mask(SIG_SETMASK, &open, NULL);
}

/* Puts the message back at the tail of its queue, waiting for room for five
 * seconds at most, through any wake-up, and not at all once a signal has
 * come; once the time is up, one last send that does not wait. Gives 0 or
 * the reason, EAGAIN for a queue that stayed full. */
static int put_back(int queue, const struct message *message, size_t size)
{
	long long deadline = monotonic_now() + PUT_BACK_WAIT * 1000000000LL;
	cut_short_after(PUT_BACK_WAIT);
	int reason = EINTR;
	while (reason == EINTR && !arrived && monotonic_now() < deadline)
		reason = msgsnd(queue, message, size, 0) == 0 ? 0 : errno;
	if (reason == EINTR)
		reason = msgsnd(queue, message, size, IPC_NOWAIT) == 0 ? 0 : errno;
	tick(0, 0, 0);
	if (arrived)
		cut_short_after(0);
	return reason;
}

/* The lost line, its message's one copy, written whole however often a
 * signal cuts its write short: until a signal comes that is to end the run,
 * and from then on (or from now, when one came before) for five seconds. */
static bool write_lost_line(const char *line, size_t size)
{
	long long began = monotonic_now();
	spare_seconds = PUT_BACK_WAIT;
	if (arrived)
		cut_short_after(PUT_BACK_WAIT);
	size_t written = 0;
	for (;;) {
		written += fwrite_unlocked(line + written, 1, size - written, stderr);
		if (written == size)
			return true;
		if (errno != EINTR)
			return false;
		clearerr_unlocked(stderr);
		long long from = arrived_at > began ? arrived_at : began;
		if (arrived && monotonic_now() - from >= PUT_BACK_WAIT * 1000000000LL)
			return false;
	}
}

/* The status to exit with, unless a caught signal is to end the run: then
 * it ends here, by the first such signal at its default action; status 4
 * outranks it, every signal held back to the end and no stream's work done. */
static int end_run(int status)
{
	struct signal_set every;
	memset(&every, 0xff, sizeof every);
	set_mask(SIG_BLOCK, &every, NULL);
	if (status == 4)
		_exit(4);
	tick(0, 0, 0);
	struct signal_set ticks;
	memset(&ticks, 0, sizeof ticks);
	set_add(&ticks, tick_signal);
	set_mask(SIG_UNBLOCK, &ticks, NULL);
	set_mask(SIG_BLOCK, &ticks, NULL);
	struct action default_action = {{0}};
	for (int signo = 1; signo < NSIG; ++signo)
		if (set_has(&caught_signals, signo) && signo != tick_signal)
			set_action(signo, &default_action, NULL);
	set_action(tick_signal, &tick_action_before, NULL);
	int signo = arrived;
	if (signo != 0) {
		struct signal_set first;
		memset(&first, 0, sizeof first);
		set_add(&first, signo);
		kill(getpid(), signo);
		set_mask(SIG_UNBLOCK, &first, NULL);
	}
	set_mask(SIG_SETMASK, &parent_mask, NULL);
	return status;
}

/* The lost message's bytes up to the last that is not zero: a printing byte
 * as itself, any other, and a backslash or a double quote, as a backslash
 * and three octal digits. */
static size_t escape(unsigned char byte, char *text, size_t end)
{
	text[end++] = '\\';
	text[end++] = (char)('0' + (byte >> 6));
	text[end++] = (char)('0' + ((byte >> 3) & 7));
	text[end++] = (char)('0' + (byte & 7));
	return end;
}

static void quote(const struct message *message, size_t size, char *text)
{
	size_t kept = size;
	while (kept > 0 && message->mtext[kept - 1] == '\0')
		--kept;
	size_t end = 0;
	for (size_t i = 0; i < kept; ++i) {
		unsigned char byte = (unsigned char)message->mtext[i];
		if (byte >= ' ' && byte <= '~' && byte != '\\' && byte != '"')
			text[end++] = (char)byte;
		else
			end = escape(byte, text, end);
	}
	text[end] = '\0';
}

/* The bytes of one character that a terminal shows and does not act on:
 * printing ASCII but the backslash, or valid UTF-8 that is no C1 control
 * and does not turn the direction of the text; 0 for none. */
static size_t shown_as_it_is(const unsigned char *bytes, size_t left)
{
	unsigned char first = bytes[0];
	if (first >= ' ' && first <= '~')
		return first == '\\' ? 0 : 1;
	size_t length = 0;
	unsigned long character = 0;
	unsigned char least = 0x80, most = 0xbf;
	if (first >= 0xc2 && first <= 0xdf) {
		length = 2;
		character = first & 0x1fU;
	} else if (first >= 0xe0 && first <= 0xef) {
		length = 3;
		character = first & 0x0fU;
		if (first == 0xe0)
			least = 0xa0;
		if (first == 0xed)
			most = 0x9f;
	} else if (first >= 0xf0 && first <= 0xf4) {
		length = 4;
		character = first & 0x07U;
		if (first == 0xf0)
			least = 0x90;
		if (first == 0xf4)
			most = 0x8f;
	}
	if (length == 0 || length > left)
		return 0;
	for (size_t i = 1; i < length; ++i) {
		if (bytes[i] < least || bytes[i] > most)
			return 0;
		least = 0x80;
		most = 0xbf;
		character = character << 6 | (bytes[i] & 0x3fU);
	}
	if (character <= 0x9f || (character >= 0x202a && character <= 0x202e) ||
	    (character >= 0x2066 && character <= 0x2069))
		return 0;
	return length;
}

/* The text as a terminal is shown it: every byte it would act on, and each
 * backslash, escaped. */
static void for_a_terminal(const struct message *message, size_t size, char *text)
{
	const unsigned char *bytes = (const unsigned char *)message->mtext;
	size_t kept = 0;
	while (kept < size && bytes[kept] != '\0')
		++kept;
	size_t end = 0;
	for (size_t i = 0; i < kept;) {
		size_t length = shown_as_it_is(bytes + i, kept - i);
		if (length == 0) {
			end = escape(bytes[i++], text, end);
			continue;
		}
		while (length-- > 0)
			text[end++] = (char)bytes[i++];
	}
	text[end] = '\0';
}

#ifndef UNIXDEMOS_VERSION
#define UNIXDEMOS_VERSION "unknown"
#endif

/* --help and --version, answered as the programs of the package answer
 * them: only as the first argument, exactly. */
static int answer_option(int argc, char *argv[])
{
	if (argc < 2)
		return -1;
	bool help = strcmp(argv[1], "--help") == 0;
	if (!help && strcmp(argv[1], "--version") != 0)
		return -1;
	if (help)
		printf("usage: %s [--help | --version]\n%s\nIts manual: man %s\n"
		       "or, in the source tree, man -l %s/%s.1\n",
		       "qfetch",
		       "Asks which message type to read, then takes, without waiting, at most one\n"
		       "message that it selects from the System V message queue whose key ftok\n"
		       "derives from /home and 100, and shows its text.",
		       "qfetch", "qfetch", "qfetch");
	else
		puts("unixdemos " UNIXDEMOS_VERSION);
	if (fflush(stdout) == 0 && !ferror_unlocked(stdout))
		return 0;
	fprintf(stderr, "%s: standard output: %s\n", "qfetch", strerror(errno));
	return 1;
}

int main(int argc, char *argv[])
{
	int status = answer_option(argc, argv);
	if (status >= 0)
		return status;

	signal(SIGPIPE, SIG_IGN);
	signal(SIGXFSZ, SIG_IGN);

	int queue = msgget(ftok("/home", 100), IPC_CREAT | 0666);

	puts("which mtype do you want to read ");
	int output_error = ferror_unlocked(stdout) ? errno : 0;
	bool terminal = isatty(STDOUT_FILENO) != 0;

	long type = 0;
	bool answered = false;
	if (output_error == 0) {
		errno = 0;
		answered = scanf("%ld", &type) == 1 && errno != ERANGE && !ferror_unlocked(stdin);
	}

	bool taking = hold_signals();
	struct message message;
	memset(&message, 0, sizeof message);
	ssize_t received = -1;
	if (answered && taking)
		received = msgrcv(queue, &message, TEXT_SIZE, type, IPC_NOWAIT);
	let_signals_in();
	if (!taking)
		return end_run(1);

	int shown = received > 0 ? (int)received : 0;
	if (terminal) {
		char text[TEXT_SIZE * 4 + 1];
		for_a_terminal(&message, (size_t)shown, text);
		printf("message rcvd is %s\n", text);
	} else {
		printf("message rcvd is %.*s\n", shown, message.mtext);
	}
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
	char line[160 + 2 * 127 + sizeof text];
	int length = snprintf(line, sizeof line,
		"qfetch: standard output: %s; the message is lost: %s; type %ld, %zu bytes: \"%s\"\n",
		strerror_r(output_error, output_reason, sizeof output_reason),
		strerror_r(put_error, put_reason, sizeof put_reason), message.mtype, size, text);
	bool told = write_lost_line(line, (size_t)length);
	return end_run(told ? 3 : 4);
}
