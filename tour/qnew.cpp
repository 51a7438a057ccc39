// Makes one of the package's two queues for the tour, with IPC_CREAT and
// IPC_EXCL, so that the tour knows the queue is its own, and writes its
// identifier; its mode is 0666, as qpost and qfetch make it. Where a queue
// stands at the key already, it makes none and ends with status 3.
//
// usage: qnew qpost|qfetch

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/ipc.h>
#include <sys/msg.h>

#include "queue_message.h"

int main(int argc, char *argv[])
{
	bool qpost = argc == 2 && std::strcmp(argv[1], "qpost") == 0;
	bool qfetch = argc == 2 && std::strcmp(argv[1], "qfetch") == 0;
	if (!qpost && !qfetch) {
		std::fputs("usage: qnew qpost|qfetch\n", stderr);
		return 2;
	}
	key_t key =
		qpost ? ftok(sender_path, sender_project) : ftok(receiver_path, receiver_project);
	int queue = msgget(key, IPC_CREAT | IPC_EXCL | 0666);
	if (queue < 0) {
		if (errno == EEXIST)
			return 3;
		std::fprintf(stderr,
			     "qnew: %s's queue (key 0x%08x): %s\n",
			     argv[1],
			     static_cast<unsigned>(key),
			     std::strerror(errno));
		return 1;
	}
	std::printf("%d\n", queue);
	if (std::fflush(stdout) == 0 && ferror_unlocked(stdout) == 0)
		return 0;
	// The tour cannot know a queue whose identifier it did not get.
	int write_error = errno;
	msgctl(queue, IPC_RMID, nullptr);
	std::fprintf(stderr, "qnew: standard output: %s\n", std::strerror(write_error));
	return 1;
}
