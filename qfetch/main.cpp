#include <cerrno>
#include <cstdio>

#include <sys/msg.h>
#include <sys/types.h>

#include "queue_message.h"

int main()
{
	int queue = open_queue("/home", 100);

	puts("which mtype do you want to read ");

	// scanf converts with strtol, which clamps a number out of range and
	// says so only through errno; such an answer selects nothing.
	long type = 0;
	errno = 0;
	bool answered = scanf("%ld", &type) == 1 && errno != ERANGE; // NOLINT(cert-err34-c)

	// A cleared record, and a text bounded by what the receive placed, so
	// nothing past the message and nothing past mtext is ever printed.
	queue_message message{};
	ssize_t received = -1;
	if (answered)
		received = msgrcv(queue, &message, queue_text_size, type, IPC_NOWAIT);

	int shown = received > 0 ? static_cast<int>(received) : 0;
	printf("message rcvd is %.*s\n", shown, message.mtext);
	return received >= 0 ? 0 : 1;
}
