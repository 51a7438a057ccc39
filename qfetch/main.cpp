#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/msg.h>
#include <sys/types.h>

#include "queue_message.h"

int main()
{
	// A reader that has gone must show as a failed write below, not end
	// the run between the receive and the put-back.
	signal(SIGPIPE, SIG_IGN);

	int queue = open_queue("/home", 100);

	puts("which mtype do you want to read ");

	// scanf converts with strtol, which clamps a number out of range and
	// says so only through errno; such an answer selects nothing, and so
	// does one whose reading was cut short by an input error.
	long type = 0;
	errno = 0;
	bool answered = scanf("%ld", &type) == 1 && errno != ERANGE && // NOLINT(cert-err34-c)
		ferror_unlocked(stdin) == 0;

	// A cleared record, and a text bounded by what the receive placed, so
	// nothing past the message and nothing past mtext is ever printed.
	queue_message message{};
	ssize_t received = -1;
	if (answered)
		received = msgrcv(queue, &message, queue_text_size, type, IPC_NOWAIT);

	// From here errno can only be a failed write's.
	errno = 0;
	int shown = received > 0 ? static_cast<int>(received) : 0;
	printf("message rcvd is %.*s\n", shown, message.mtext);

	if (fflush(stdout) == 0 && ferror_unlocked(stdout) == 0)
		return received >= 0 ? 0 : 1;

	// The line did not reach its reader, so the message it took goes back,
	// unchanged, to the tail of the queue.
	int write_error = errno;
	const char *why = write_error != 0 ? strerror(write_error) : "write error";
	if (received < 0) {
		fprintf(stderr, "qfetch: standard output: %s\n", why);
		return 1;
	}
	if (msgsnd(queue, &message, static_cast<size_t>(received), IPC_NOWAIT) == 0)
		fprintf(stderr,
			"qfetch: standard output: %s; the message is back on the queue\n",
			why);
	else
		fprintf(stderr,
			"qfetch: standard output: %s; the message is lost: %s\n",
			why,
			strerror(errno));
	return 2;
}
