#ifndef TRACER_H
#define TRACER_H

// A small tracer of the tests' own: it runs one child under ptrace, stops it
// at each system call's entry and exit, and lets the test act there (send a
// signal, change what the child's queue or output holds) before it goes on.
// Signals that reach the child are passed on to it as they came; a stop
// signal stops it until the test continues it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <sys/types.h>

namespace tracer {

using steady = std::chrono::steady_clock;

// One stop of the child at a system call.
struct call_stop {
	bool entry = false;
	long number = -1;        // the call's number, as <sys/syscall.h> names it
	std::uint64_t args[6]{}; // at the entry; at the exit, the entry's own
	std::int64_t result = 0; // at the exit: the value, or -errno
	bool failed = false;     // at the exit
};

// The call's name, or "syscall N" for one this table does not know.
std::string name_of(long number);

// Where the C library goes through the ipc multiplexer (s390x), its first
// argument names the operation: the number of msgsnd or msgrcv is then
// SYS_ipc's, and these tell them apart.
bool is_send(const call_stop &stop);
bool is_receive(const call_stop &stop);

// Why this system cannot trace a child as the tracer does, or empty.
std::string cannot_trace();

// What the test does while the child runs.
struct hooks {
	// Once the child is forked, with its process number.
	std::function<void(pid_t)> started;
	// At each stop at a system call; gives false when the test needs to
	// see no more calls, and the child then runs on without stopping at
	// them (signals are still passed on, and stops still reported).
	std::function<bool(const call_stop &)> at_call;
	// When the child has stopped of a stop signal (a group-stop). The
	// child stays stopped until this returns, and is then continued
	// (SIGCONT) by the tracer.
	std::function<void(int signal)> stopped;
	// When nothing has happened for a while (every 20 ms of quiet); gives
	// false to give up the child, which is then killed.
	std::function<bool()> idle;
	// As the child ends, while it can still be read (PTRACE_EVENT_EXIT).
	std::function<void()> exiting;
};

struct ending {
	int status = 0;      // as waitpid gives it
	bool killed = false; // given up by idle() and killed
	std::string error;   // what went wrong in tracing, if anything
};

// How long the machine has kept a traced child from going on, in
// nanoseconds: the time the child waited, runnable, for a processor, and the
// time its tracer (the calling thread) spent running or waiting for one,
// while the child stood at a stop. The rest of the wall clock's time is the
// time the child was given: on a processor, or asleep in a call. Read from
// /proc's schedstat, which counts from each one's start; the difference of
// two readings is what matters. Gives -1 where this system does not count
// them (a kernel without CONFIG_SCHED_INFO), or once the child is gone.
long long held_up(pid_t child);

// Forks; the child runs prepare() and then exec()s argv[0] with argv; the
// parent traces it from the exec on until it ends.
ending run(const std::function<void()> &prepare, char *const argv[], const hooks &what);

} // namespace tracer

#endif
