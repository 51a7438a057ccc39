// qpost as it would be if it did not clear its record: the bytes behind the
// text are whatever the stack held. The padding test runs this beside qpost
// to show that the stack it runs on is not clean.

#include <cstdio>
#include <cstring>

#include <sys/msg.h>

#include "queue_message.h"

int main()
{
	int queue = open_queue(sender_path, sender_project);
	queue_message message; // NOLINT(cppcoreguidelines-pro-type-member-init)
	message.mtype = 21;
	std::memcpy(message.mtext, "not your birthday", 18);
	int sent = msgsnd(queue, &message, queue_text_size, 0);
	perror("sending ");
	return sent == 0 ? 0 : 1;
}
