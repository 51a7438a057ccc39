// Runs a command of the suite that uses the programs' queues (the tour on a
// terminal) as a test among the others: where no private IPC namespace can
// be made and the tests share the build's own instead, it takes its turn
// there as every test does, and removes the queues left when the command
// ends; elsewhere it runs the command as it is, which sees to its own.
//
// usage: ipc_share COMMAND [ARGUMENT...]

#include <cstdio>
#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

int main(int argc, char *argv[])
{
	if (argc < 2) {
		std::fputs("usage: ipc_share COMMAND [ARGUMENT...]\n", stderr);
		return 2;
	}
	if (harness::private_ipc_refused().empty() || !harness::enter_private_ipc().empty()) {
		execvp(argv[1], argv + 1);
		std::perror(argv[1]);
		return 127;
	}
	pid_t child = fork();
	if (child < 0) {
		std::perror("ipc_share: fork");
		return 2;
	}
	if (child == 0) {
		execvp(argv[1], argv + 1);
		std::perror(argv[1]);
		_exit(127);
	}
	int status = 0;
	while (waitpid(child, &status, 0) < 0)
		;
	// The queues go at exit.
	std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}
