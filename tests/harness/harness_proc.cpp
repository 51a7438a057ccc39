// What /proc shows of a process: its children, when it was made, its state
// and the system call it waits in.

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "harness_internal.h"

namespace harness {

namespace {

// The fields of /proc/PID/stat that the harness reads.
struct process_stat {
	char state = '?';
	pid_t parent = -1;
	unsigned long long started = 0; // clock ticks since boot, suspended time included
};

// None when there is no such process.
std::optional<process_stat> stat_of(pid_t pid)
{
	std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
	std::string line;
	if (!std::getline(file, line))
		return std::nullopt;
	// The command name, the second field, may hold blanks and parentheses;
	// the fields after it start behind the last ')'.
	std::size_t name_end = line.rfind(')');
	if (name_end == std::string::npos)
		return std::nullopt;
	std::istringstream rest(line.substr(name_end + 1));
	process_stat found;
	// The state is the third field and the parent the fourth; the start
	// time is the 22nd.
	rest >> found.state >> found.parent;
	std::string skipped;
	for (int field = 5; field < 22; ++field)
		rest >> skipped;
	if (!(rest >> found.started))
		return std::nullopt;
	return found;
}

// The numbers of the system calls that stand for what, and, for a
// multiplexer, the operation its first argument must name (-1: any).
struct number {
	long call;
	long operation;
};

std::vector<number> numbers_of(call what)
{
	switch (what) {
	case call::read:
		return {{SYS_read, -1}};
	case call::write:
		return {{SYS_write, -1}};
	case call::send:
		return {
#ifdef SYS_msgsnd
			{SYS_msgsnd, -1},
#endif
#ifdef SYS_ipc
			// The multiplexer's operation number for msgsnd.
			{SYS_ipc, 11},
#endif
		};
	case call::receive:
		return {
#ifdef SYS_msgrcv
			{SYS_msgrcv, -1},
#endif
#ifdef SYS_ipc
			// The multiplexer's operation number for msgrcv.
			{SYS_ipc, 12},
#endif
		};
	case call::sleep:
		return {
			{SYS_clock_nanosleep, -1},
#ifdef SYS_nanosleep
			{SYS_nanosleep, -1},
#endif
		};
	case call::poll:
		return {
			{SYS_ppoll, -1},
#ifdef SYS_poll
			{SYS_poll, -1},
#endif
		};
	}
	return {};
}

} // namespace

std::vector<pid_t> children_of(pid_t parent)
{
	std::vector<pid_t> found;
	for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
		std::string name = entry.path().filename();
		if (name.find_first_not_of("0123456789") != std::string::npos)
			continue;
		pid_t pid = std::stoi(name);
		if (std::optional<process_stat> stat = stat_of(pid); stat && stat->parent == parent)
			found.push_back(pid);
	}
	return found;
}

steady::time_point made_at(pid_t pid)
{
	std::optional<process_stat> stat = stat_of(pid);
	if (!stat)
		fail("/proc/" + std::to_string(pid) + "/stat");
	auto per_second = static_cast<unsigned long long>(sysconf(_SC_CLK_TCK));
	std::chrono::nanoseconds since_boot(stat->started * (1000000000ULL / per_second));

	timespec boot{};
	clock_gettime(CLOCK_BOOTTIME, &boot);
	steady::time_point now = steady::now();
	std::chrono::nanoseconds boot_now =
		std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
	return now - std::chrono::duration_cast<steady::duration>(boot_now - since_boot);
}

char state_of(pid_t pid)
{
	std::optional<process_stat> stat = stat_of(pid);
	return stat ? stat->state : '?';
}

bool asleep_in(pid_t pid, call what)
{
	if (state_of(pid) != 'S')
		return false;
	// The call's number and its arguments, in hexadecimal; "running" when
	// the process is not in a system call.
	std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
	std::string nr, first;
	if (!(syscall >> nr >> first) || nr == "running")
		return false;
	try {
		long in = std::stol(nr);
		long operation = std::stol(first, nullptr, 16) & 0xffff;
		for (number n : numbers_of(what))
			if (n.call == in && (n.operation < 0 || n.operation == operation))
				return true;
	} catch (const std::exception &) {
	}
	return false;
}

bool ended(pid_t pid)
{
	char state = state_of(pid);
	return state == 'Z' || state == 'X' || state == '?';
}

scheduled scheduled_of(const std::string &pid)
{
	std::ifstream file("/proc/" + pid + "/schedstat");
	long long running = 0, waiting = 0;
	if (!(file >> running >> waiting))
		return {};
	return {std::chrono::nanoseconds(running), std::chrono::nanoseconds(waiting)};
}

scheduled scheduled_of(pid_t pid)
{
	return scheduled_of(std::to_string(pid));
}

std::string asleep_before_its_end(pid_t pid, const std::vector<call> &calls, steady::duration guard)
{
	static const char *const names[] = {"read", "write", "send", "receive", "sleep", "poll"};
	steady::time_point deadline = steady::now() + guard;
	while (!ended(pid)) {
		for (call what : calls)
			if (asleep_in(pid, what))
				return names[static_cast<int>(what)];
		if (steady::now() >= deadline)
			return "no call: it had not ended after the guard's time";
		usleep(1000);
	}
	return {};
}

bool eventually(const std::function<bool()> &pred, steady::duration limit)
{
	steady::time_point deadline = steady::now() + limit;
	while (!pred()) {
		if (steady::now() >= deadline)
			return pred();
		usleep(10000);
	}
	return true;
}

bool waits_in(pid_t pid, call what)
{
	return eventually([&] { return asleep_in(pid, what); });
}

} // namespace harness
