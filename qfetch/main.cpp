#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/msg.h>
#include <sys/types.h>

#include "queue_message.h"

int main()
{
	// How long a message that could not be shown may wait for room on a
	// full queue before it is given up.
	constexpr time_t put_back_wait = 5;

	// A reader that has gone, and a file that may grow no more, must show
	// as failed writes below, not end the run between the receive and the
	// put-back.
	signal(SIGPIPE, SIG_IGN);
	signal(SIGXFSZ, SIG_IGN);

	int queue = open_queue("/home", 100);

	// On a terminal the prompt is written at once. A question that could
	// not be asked gets no answer, and nothing is taken.
	puts("which mtype do you want to read ");
	int output_error = ferror_unlocked(stdout) != 0 ? errno : 0;

	// scanf converts with strtol, which clamps a number out of range and
	// says so only through errno; such an answer selects nothing, and so
	// does one whose reading was cut short by an input error.
	long type = 0;
	bool answered = false;
	if (output_error == 0) {
		errno = 0;
		answered = scanf("%ld", &type) == 1 && errno != ERANGE && // NOLINT(cert-err34-c)
			ferror_unlocked(stdin) == 0;
	}

	// From the receive until the message has been shown or is back on the
	// queue, this process holds the only copy: the signals that would end
	// it wait until then, and then take their usual course. A fault ends
	// it all the same; stopping it loses nothing, so ^Z still works.
	sigset_t held, before;
	sigfillset(&held);
	sigdelset(&held, SIGTSTP);
	sigdelset(&held, SIGTTIN);
	sigdelset(&held, SIGTTOU);
	sigprocmask(SIG_BLOCK, &held, &before);

	// A cleared record, and a text bounded by what the receive placed, so
	// nothing past the message and nothing past mtext is ever printed.
	queue_message message{};
	ssize_t received = -1;
	if (answered)
		received = msgrcv(queue, &message, queue_text_size, type, IPC_NOWAIT);

	int shown = received > 0 ? static_cast<int>(received) : 0;
	printf("message rcvd is %.*s\n", shown, message.mtext);
	if ((fflush(stdout) != 0 || ferror_unlocked(stdout) != 0) && output_error == 0)
		output_error = errno;

	if (output_error == 0 || received < 0) {
		sigprocmask(SIG_SETMASK, &before, nullptr);
		if (output_error == 0)
			return received >= 0 ? 0 : 1;
		fprintf(stderr, "qfetch: standard output: %s\n", strerror(output_error));
		return 1;
	}

	// The line did not reach its reader, so the message goes back,
	// unchanged, to the tail of the queue. On a full queue it waits for
	// room in line with the senders, for a while: a timer cuts the wait
	// short. Its signal is SIGURG, whose default is to be ignored, so that
	// one that comes late does no harm; it is let through and caught only
	// while the send waits.
	signal(SIGURG, [](int) {});
	sigset_t waiting = held;
	sigdelset(&waiting, SIGURG);
	sigprocmask(SIG_SETMASK, &waiting, nullptr);
	sigevent expiry = {};
	expiry.sigev_notify = SIGEV_SIGNAL;
	expiry.sigev_signo = SIGURG;
	timer_t timer = {};
	bool bounded = timer_create(CLOCK_MONOTONIC, &expiry, &timer) == 0;
	itimerspec bound = {}, stopped = {};
	bound.it_value.tv_sec = put_back_wait;
	if (bounded)
		timer_settime(timer, 0, &bound, nullptr);

	auto size = static_cast<size_t>(received);
	int put = msgsnd(queue, &message, size, bounded ? 0 : IPC_NOWAIT);
	int put_error = errno;
	// A wake-up that is not the timer's goes back to waiting, for the time
	// the timer had left; when the time is up the queue has stayed full,
	// as a send that may not wait would have said at once.
	while (put != 0 && put_error == EINTR) {
		timer_settime(timer, 0, &stopped, &bound);
		if (bound.it_value.tv_sec == 0 && bound.it_value.tv_nsec == 0) {
			put_error = EAGAIN;
			break;
		}
		timer_settime(timer, 0, &bound, nullptr);
		put = msgsnd(queue, &message, size, 0);
		put_error = errno;
	}
	// Stopped, the timer waits for the end of the process, which is near.
	if (bounded)
		timer_settime(timer, 0, &stopped, nullptr);
	sigprocmask(SIG_BLOCK, &held, nullptr);
	signal(SIGURG, SIG_DFL);

	if (put == 0) {
		sigprocmask(SIG_SETMASK, &before, nullptr);
		fprintf(stderr,
			"qfetch: standard output: %s; the message is back on the queue\n",
			strerror(output_error));
		return 2;
	}

	// The message is lost, so this line is its one copy: its type, its
	// length and its bytes up to the last that is not zero, each
	// non-printing byte, backslash and double quote as a backslash and
	// three octal digits.
	size_t kept = size;
	while (kept > 0 && message.mtext[kept - 1] == '\0')
		--kept;
	char text[queue_text_size * 4 + 1];
	size_t end = 0;
	for (size_t i = 0; i < kept; ++i) {
		auto byte = static_cast<unsigned char>(message.mtext[i]);
		if (byte >= ' ' && byte <= '~' && byte != '\\' && byte != '"') {
			text[end++] = static_cast<char>(byte);
			continue;
		}
		text[end++] = '\\';
		text[end++] = static_cast<char>('0' + (byte >> 6));
		text[end++] = static_cast<char>('0' + ((byte >> 3) & 7));
		text[end++] = static_cast<char>('0' + (byte & 7));
	}
	text[end] = '\0';
	// Each reason in a buffer of its own: the text of an error number that
	// the C library does not know is made in one that strerror reuses.
	char output_reason[128], put_reason[128];
	fprintf(stderr,
		"qfetch: standard output: %s; the message is lost: %s; type %ld, %zu bytes: "
		"\"%s\"\n",
		strerror_r(output_error, output_reason, sizeof output_reason),
		strerror_r(put_error, put_reason, sizeof put_reason),
		message.mtype,
		size,
		text);
	sigprocmask(SIG_SETMASK, &before, nullptr);
	return 3;
}
