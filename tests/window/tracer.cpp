#include "tracer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tracer {

namespace {

struct named {
	long number;
	const char *name;
};

// The calls that qfetch, the C library and a sanitizer's run-time make, by
// the numbers of this architecture, one a line; a call that it does not
// have is left out.
// clang-format off
#define CALL(name) {SYS_##name, #name},
const named calls[] = {
#ifdef SYS_read
	CALL(read)
#endif
#ifdef SYS_write
	CALL(write)
#endif
#ifdef SYS_writev
	CALL(writev)
#endif
#ifdef SYS_close
	CALL(close)
#endif
#ifdef SYS_lseek
	CALL(lseek)
#endif
#ifdef SYS_ioctl
	CALL(ioctl)
#endif
#ifdef SYS_fstat
	CALL(fstat)
#endif
#ifdef SYS_newfstatat
	CALL(newfstatat)
#endif
#ifdef SYS_fstatat64
	CALL(fstatat64)
#endif
#ifdef SYS_statx
	CALL(statx)
#endif
#ifdef SYS_openat
	CALL(openat)
#endif
#ifdef SYS_mmap
	CALL(mmap)
#endif
#ifdef SYS_munmap
	CALL(munmap)
#endif
#ifdef SYS_mprotect
	CALL(mprotect)
#endif
#ifdef SYS_brk
	CALL(brk)
#endif
#ifdef SYS_msgget
	CALL(msgget)
#endif
#ifdef SYS_msgsnd
	CALL(msgsnd)
#endif
#ifdef SYS_msgrcv
	CALL(msgrcv)
#endif
#ifdef SYS_msgctl
	CALL(msgctl)
#endif
#ifdef SYS_ipc
	CALL(ipc)
#endif
#ifdef SYS_rt_sigaction
	CALL(rt_sigaction)
#endif
#ifdef SYS_rt_sigprocmask
	CALL(rt_sigprocmask)
#endif
#ifdef SYS_rt_sigpending
	CALL(rt_sigpending)
#endif
#ifdef SYS_rt_sigreturn
	CALL(rt_sigreturn)
#endif
#ifdef SYS_rt_sigtimedwait
	CALL(rt_sigtimedwait)
#endif
#ifdef SYS_sigaltstack
	CALL(sigaltstack)
#endif
#ifdef SYS_timer_create
	CALL(timer_create)
#endif
#ifdef SYS_timer_settime
	CALL(timer_settime)
#endif
#ifdef SYS_timer_delete
	CALL(timer_delete)
#endif
#ifdef SYS_setitimer
	CALL(setitimer)
#endif
#ifdef SYS_getitimer
	CALL(getitimer)
#endif
#ifdef SYS_clock_gettime
	CALL(clock_gettime)
#endif
#ifdef SYS_clock_nanosleep
	CALL(clock_nanosleep)
#endif
#ifdef SYS_kill
	CALL(kill)
#endif
#ifdef SYS_tgkill
	CALL(tgkill)
#endif
#ifdef SYS_getpid
	CALL(getpid)
#endif
#ifdef SYS_gettid
	CALL(gettid)
#endif
#ifdef SYS_getrlimit
	CALL(getrlimit)
#endif
#ifdef SYS_prlimit64
	CALL(prlimit64)
#endif
#ifdef SYS_execve
	CALL(execve)
#endif
#ifdef SYS_exit_group
	CALL(exit_group)
#endif
#ifdef SYS_exit
	CALL(exit)
#endif
#ifdef SYS_futex
	CALL(futex)
#endif
#ifdef SYS_prctl
	CALL(prctl)
#endif
#ifdef SYS_madvise
	CALL(madvise)
#endif
#ifdef SYS_sched_yield
	CALL(sched_yield)
#endif
};
#undef CALL
// clang-format on

#ifdef SYS_ipc
// The operations of the ipc multiplexer.
constexpr std::uint64_t ipc_msgsnd = 11, ipc_msgrcv = 12;
#endif

bool is_stop_signal(int signal)
{
	return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

std::string why(const std::string &what)
{
	return what + ": " + std::strerror(errno);
}

} // namespace

std::string name_of(long number)
{
	for (const named &call : calls)
		if (call.number == number)
			return call.name;
	return "syscall " + std::to_string(number);
}

bool is_send(const call_stop &stop)
{
	bool is = false;
#ifdef SYS_msgsnd
	is = is || stop.number == SYS_msgsnd;
#endif
#ifdef SYS_ipc
	is = is || (stop.number == SYS_ipc && (stop.args[0] & 0xffff) == ipc_msgsnd);
#endif
	return is;
}

bool is_receive(const call_stop &stop)
{
	bool is = false;
#ifdef SYS_msgrcv
	is = is || stop.number == SYS_msgrcv;
#endif
#ifdef SYS_ipc
	is = is || (stop.number == SYS_ipc && (stop.args[0] & 0xffff) == ipc_msgrcv);
#endif
	return is;
}

std::string cannot_trace()
{
	int ready[2];
	if (pipe2(ready, O_CLOEXEC) != 0)
		return why("pipe2");
	pid_t child = fork();
	if (child < 0)
		return why("fork");
	if (child == 0) {
		char byte;
		while (read(ready[0], &byte, 1) < 0 && errno == EINTR)
			;
		_exit(0);
	}
	close(ready[0]);
	std::string reason;
	if (ptrace(PTRACE_SEIZE, child, nullptr, nullptr) != 0) {
		reason = why("cannot trace a child of its own (PTRACE_SEIZE)");
	} else if (ptrace(PTRACE_INTERRUPT, child, nullptr, nullptr) != 0) {
		reason = why("PTRACE_INTERRUPT");
	} else {
		int status = 0;
		waitpid(child, &status, __WALL);
		__ptrace_syscall_info info{};
		if (ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0)
			reason = why("this kernel does not give a stopped call's number and "
				     "arguments (PTRACE_GET_SYSCALL_INFO, Linux 5.3 and later)");
	}
	kill(child, SIGKILL);
	close(ready[1]);
	waitpid(child, nullptr, __WALL);
	return reason;
}

namespace {

// A task's schedstat: nanoseconds on a processor, and waiting on a run queue.
bool schedstat(const char *path, long long &on_cpu, long long &waited)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	char text[96] = {};
	ssize_t n = read(fd, text, sizeof text - 1);
	close(fd);
	if (n <= 0)
		return false;
	char *end = nullptr;
	on_cpu = std::strtoll(text, &end, 10);
	if (end == text || *end != ' ')
		return false;
	char *second = end + 1;
	waited = std::strtoll(second, &end, 10);
	return end != second;
}

} // namespace

long long held_up(pid_t child)
{
	char path[48];
	std::snprintf(path, sizeof path, "/proc/%d/schedstat", child);
	long long child_cpu = 0, child_waited = 0, own_cpu = 0, own_waited = 0;
	if (!schedstat(path, child_cpu, child_waited) ||
	    !schedstat("/proc/thread-self/schedstat", own_cpu, own_waited))
		return -1;
	return child_waited + own_cpu + own_waited;
}

namespace {

// Wakes the tracer's waitpid, so that it can see how long the child has
// been quiet.
void woken(int /*signal*/) {}

} // namespace

ending run(const std::function<void()> &prepare, char *const argv[], const hooks &what)
{
	ending result;
	struct sigaction waking = {}, waking_before = {};
	waking.sa_handler = woken;
	sigaction(SIGALRM, &waking, &waking_before);
	sigset_t alarm_only, before;
	sigemptyset(&alarm_only);
	sigaddset(&alarm_only, SIGALRM);
	sigprocmask(SIG_UNBLOCK, &alarm_only, &before);

	int ready[2];
	if (pipe2(ready, O_CLOEXEC) != 0) {
		result.error = why("pipe2");
		return result;
	}
	pid_t child = fork();
	if (child < 0) {
		result.error = why("fork");
		return result;
	}
	if (child == 0) {
		sigaction(SIGALRM, &waking_before, nullptr);
		sigprocmask(SIG_SETMASK, &before, nullptr);
		close(ready[1]);
		// A process group of its own, tied to the session by the tracer
		// alone, so that however the tracer was started its group is never
		// an orphan: an orphaned group that has a stopped member is hung
		// up (SIGHUP, then SIGCONT) by the kernel, as a run that is stopped
		// on purpose would be.
		setpgid(0, 0);
		prepare();
		// Waits until it is traced, so that the exec is the first thing
		// the tracer sees.
		char byte;
		while (read(ready[0], &byte, 1) < 0 && errno == EINTR)
			;
		execv(argv[0], argv);
		_exit(127);
	}
	close(ready[0]);
	if (what.started)
		what.started(child);
	long options =
		PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL;
	if (ptrace(PTRACE_SEIZE, child, nullptr, reinterpret_cast<void *>(options)) != 0) {
		result.error = why("PTRACE_SEIZE");
		kill(child, SIGKILL);
	}
	if (write(ready[1], "", 1) != 1)
		result.error = why("write");
	close(ready[1]);

	// Every 20 ms of quiet, idle() has its say.
	itimerval every = {{0, 20'000}, {0, 20'000}};
	setitimer(ITIMER_REAL, &every, nullptr);
	bool execed = false, following = true;
	call_stop current;
	steady::time_point quiet_since = steady::now();
	// Resumes the child, passing on the signal it stopped for, if any.
	auto resume = [&](int signal) {
		ptrace(execed && following ? PTRACE_SYSCALL : PTRACE_CONT,
		       child,
		       nullptr,
		       reinterpret_cast<void *>(static_cast<long>(signal)));
	};
	for (;;) {
		int status = 0;
		pid_t got = waitpid(child, &status, __WALL);
		if (got < 0) {
			if (errno != EINTR) {
				result.error = why("waitpid");
				break;
			}
			if (steady::now() - quiet_since < std::chrono::milliseconds(20))
				continue;
			quiet_since = steady::now();
			if (what.idle && !what.idle()) {
				result.killed = true;
				kill(child, SIGKILL);
			}
			continue;
		}
		quiet_since = steady::now();
		if (WIFEXITED(status) || WIFSIGNALED(status)) {
			result.status = status;
			break;
		}
		int signal = WSTOPSIG(status);
		int event = status >> 16;
		if (signal == (SIGTRAP | 0x80)) {
			__ptrace_syscall_info info{};
			if (ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0) {
				result.error = why("PTRACE_GET_SYSCALL_INFO");
				kill(child, SIGKILL);
				resume(0);
				continue;
			}
			if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
				current = {};
				current.entry = true;
				current.number = static_cast<long>(info.entry.nr);
				for (int i = 0; i < 6; ++i)
					current.args[i] = info.entry.args[i];
			} else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
				// The first stop after the exec is the exec's own
				// return, whose entry came before the tracing.
				if (current.number < 0)
					current.number = SYS_execve;
				current.entry = false;
				current.result = info.exit.rval;
				current.failed = info.exit.is_error != 0;
			}
			if (what.at_call && !what.at_call(current))
				following = false;
			resume(0);
		} else if (event == PTRACE_EVENT_EXEC) {
			execed = true;
			resume(0);
		} else if (event == PTRACE_EVENT_EXIT) {
			if (what.exiting)
				what.exiting();
			resume(0);
		} else if (event == PTRACE_EVENT_STOP) {
			if (is_stop_signal(signal)) {
				if (what.stopped)
					what.stopped(signal);
				kill(child, SIGCONT);
			}
			resume(0);
		} else {
			resume(signal);
		}
	}
	itimerval none = {};
	setitimer(ITIMER_REAL, &none, nullptr);
	sigprocmask(SIG_SETMASK, &before, nullptr);
	sigaction(SIGALRM, &waking_before, nullptr);
	return result;
}

} // namespace tracer
