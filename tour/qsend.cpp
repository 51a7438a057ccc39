// Puts messages on qfetch's queue for the guided tour: each pair of
// arguments is a type and a text. A tool of the tour, installed with it
// among the package's private programs.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/msg.h>

#include "queue_message.h"

int main(int argc, char *argv[])
{
	if (argc < 3 || argc % 2 == 0) {
		std::fputs("usage: qsend type text [type text ...]\n", stderr);
		return 2;
	}
	int queue = open_queue(receiver_path, receiver_project);
	for (int i = 1; i + 1 < argc; i += 2) {
		queue_message message{};
		message.mtype = std::strtol(argv[i], nullptr, 10);
		std::strncpy(message.mtext, argv[i + 1], queue_text_size - 1);
		if (msgsnd(queue, &message, queue_text_size, IPC_NOWAIT) != 0) {
			std::perror("qsend");
			return 1;
		}
	}
	return 0;
}
