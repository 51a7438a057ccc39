#include <cstdio>

#include <sys/msg.h>

#include "queue_message.h"

int main()
{
	int queue = open_queue("/usr/bin", 8);

	// The text is zero-padded to the end of mtext: every local user may
	// read the queue, so nothing of this stack may travel with the message.
	queue_message message = {21, "not your birthday"};

	int sent = msgsnd(queue, &message, queue_text_size, 0);

	// errno still holds the last failure of the run, the key derivation's
	// included, so the line names it even when the send went through.
	perror("sending ");
	return sent == 0 ? 0 : 1;
}
