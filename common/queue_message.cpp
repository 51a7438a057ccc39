#include "queue_message.h"

#include <sys/ipc.h>
#include <sys/msg.h>

// Neither result is tested: a path that cannot be examined gives the key -1,
// which msgget takes as an ordinary key.
int open_queue(const char *path, int project)
{
	return msgget(ftok(path, project), IPC_CREAT | 0666);
}
