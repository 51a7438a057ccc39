#include <cstdio>

#include <sys/msg.h>

#include "program_options.h"
#include "queue_message.h"

namespace {

// What the program does, as --help says it.
constexpr char what_it_does[] =
	"Puts one message of type 21 on the System V message queue whose key ftok\n"
	"derives from /usr/bin and 8, and says on standard error how the send went.";

} // namespace

int main(int argc, char *argv[])
{
	if (int status = answer_option(argc, argv, {.name = "qpost", .what = what_it_does});
	    status >= 0)
		return status;

	int queue = open_queue(sender_path, sender_project);

	// The text is zero-padded to the end of mtext: every local user may
	// read the queue, so nothing of this stack may travel with the message.
	queue_message message = {21, "not your birthday"};

	int sent = msgsnd(queue, &message, queue_text_size, 0);

	// errno still holds the last failure of the run, the key derivation's
	// included, so the line names it even when the send went through.
	perror("sending ");
	return sent == 0 ? 0 : 1;
}
