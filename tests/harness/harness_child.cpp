// The set-up of a launched program's child between fork and exec: its
// process group, descriptors, user, environment and what the test adds.

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <grp.h>
#include <pty.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "harness_internal.h"

namespace harness {

void become(const launch &how, char *const argv[], int in, int out, int err)
{
	// Its own process group, so that a test can signal every process that
	// the program makes.
	setpgid(0, 0);
	if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
		_exit(126);
	if (how.user != 0) {
		if (setgroups(0, nullptr) != 0 || setgid(how.user) != 0 || setuid(how.user) != 0) {
			perror("harness: cannot switch user");
			_exit(126);
		}
	}
	for (const std::string &setting : how.env)
		putenv(const_cast<char *>(setting.c_str()));
	if (how.in_child)
		how.in_child();
	execvp(argv[0], argv);
	perror("harness: cannot run the program");
	_exit(127);
}

void put_on(int target, int fd)
{
	if (fd < 0 || dup2(fd, target) != target)
		_exit(125);
	if (fd != target)
		close(fd);
}

// Through the kernel's own calls: the C library will not touch signals 32
// and 33, which a parent may leave ignored (GNU make does) or blocked. An
// action of all zeros is the default.
void default_actions()
{
	unsigned long at_default[4] = {};
	for (int signal = 1; signal < NSIG; ++signal)
		if (signal != SIGKILL && signal != SIGSTOP)
			syscall(SYS_rt_sigaction, signal, at_default, nullptr, NSIG / 8);
}

void default_signals()
{
	default_actions();
	unsigned long none[2] = {};
	syscall(SYS_rt_sigprocmask, SIG_SETMASK, none, nullptr, NSIG / 8);
}

void on_a_live_terminal()
{
	int master, slave;
	if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
		_exit(125);
	put_on(1, slave);
}

void on_a_hung_up_terminal()
{
	int master, slave;
	if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
		_exit(125);
	close(master);
	put_on(1, slave);
}

} // namespace harness
