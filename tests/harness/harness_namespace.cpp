// A private IPC namespace for each test, or, where none can be had, the
// build's own namespace shared one test at a time; and what a test says when
// the system refuses it one or refuses it what it needs.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "queue_peer.h"

namespace harness {

namespace {

bool started_as_root = geteuid() == 0;
bool in_user_namespace = false;
// The process that shares the build's namespace, and so removes at its end
// the queues that it left there; 0 where the test has a namespace of its own.
pid_t sharer = 0;

std::string why(const std::string &what)
{
	return what + ": " + std::strerror(errno);
}

bool write_file(const std::string &path, const std::string &text)
{
	int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	close(fd);
	return ok;
}

// The output of the ctest that runs this test, or -1. It is opened before
// the test enters a user namespace, from which the parent's files are out of
// reach.
int ctest_output()
{
	static int fd = [] {
		std::string parent = "/proc/" + std::to_string(getppid()) + "/";
		std::ifstream name(parent + "comm");
		std::string command;
		if (!std::getline(name, command) || command != "ctest")
			return -1;
		return open((parent + "fd/1").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
	}();
	return fd;
}

// A number from a file of /proc/sys, or -1 where there is none.
long sysctl_value(const std::string &name)
{
	std::ifstream file("/proc/sys/" + name);
	long value = -1;
	if (!(file >> value))
		return -1;
	return value;
}

// Removes the queues of the shared namespace when the process that shares
// it ends: none was there when it began, and none could come from another
// test, which waits for the lock.
void remove_shared_queues()
{
	if (getpid() != sharer)
		return;
	for (const peer::queue_row &row : peer::queues())
		msgctl(row.id, IPC_RMID, nullptr);
}

std::string make_private_ipc()
{
	if (!started_as_root && !in_user_namespace) {
		uid_t uid = geteuid();
		gid_t gid = getegid();
		if (unshare(CLONE_NEWUSER) != 0)
			return why("not root, and cannot make a user namespace for a private IPC "
				   "namespace");
		if (!write_file("/proc/self/setgroups", "deny") ||
		    !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
		    !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
			return why("cannot map this user into a new user namespace");
		in_user_namespace = true;
	}
	if (unshare(CLONE_NEWIPC) != 0)
		return why("cannot make a private IPC namespace");
	return {};
}

// The build's own IPC namespace, for a test that can have none of its own:
// refused, with the reason refused, where it is the machine's first one,
// which holds the machine's own queues. The kernel numbers that one
// 4026531839 (0xEFFFFFFF, PROC_IPC_INIT_INO) and every later one from
// 0xF0000000 up. The tests use the programs' fixed keys, so they share it
// one at a time, in turn for a lock in the build folder, each finding it
// empty and leaving it so.
std::string share_build_ipc(const std::string &refused)
{
	std::string name = ipc_namespace();
	if (name.empty() || name == "ipc:[4026531839]")
		return refused;
	int lock = open(HARNESS_IPC_LOCK, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
	if (lock < 0 || flock(lock, LOCK_EX) != 0)
		return why("the build's IPC namespace is shared in turn for " +
			   std::string(HARNESS_IPC_LOCK) + ", which cannot be locked");
	// The lock is held until the process ends.
	std::vector<peer::queue_row> left = peer::queues();
	if (!left.empty()) {
		std::fprintf(stderr,
			     "the build's IPC namespace (%s), which the tests share one at a "
			     "time, holds queues that no test has now (%zu; the first has key "
			     "0x%08x)\n",
			     name.c_str(),
			     left.size(),
			     static_cast<unsigned>(left.front().key));
		std::exit(1);
	}
	sharer = getpid();
	std::atexit(remove_shared_queues);
	return {};
}

} // namespace

std::string ipc_namespace()
{
	char name[64] = {};
	ssize_t n = readlink("/proc/self/ns/ipc", name, sizeof name - 1);
	return n > 0 ? std::string(name, static_cast<std::size_t>(n)) : std::string();
}

std::string enter_private_ipc()
{
	ctest_output();
	if (std::string refused = make_private_ipc(); !refused.empty())
		return share_build_ipc(refused);
	return {};
}

bool sharing_build_ipc()
{
	return sharer != 0;
}

std::string private_ipc_refused()
{
	int ends[2];
	if (pipe2(ends, O_CLOEXEC) != 0)
		return why("pipe2");
	pid_t child = fork();
	if (child < 0)
		return why("fork");
	if (child == 0) {
		close(ends[0]);
		std::string refused = make_private_ipc();
		if (write(ends[1], refused.data(), refused.size()) < 0)
			_exit(1);
		_exit(0);
	}
	close(ends[1]);
	std::string refused;
	char piece[256];
	ssize_t n;
	while ((n = read(ends[0], piece, sizeof piece)) > 0)
		refused.append(piece, static_cast<std::size_t>(n));
	close(ends[0]);
	int status = 0;
	waitpid(child, &status, 0);
	return refused;
}

std::string private_ipc_advice(const std::string &why)
{
	std::string advice = "no private IPC namespace for the tests (" + why +
		"): run them as root, or allow unprivileged user namespaces: ";
	std::vector<std::string> found;
	if (sysctl_value("user/max_user_namespaces") == 0) {
		// The kernel's own default is half its limit on threads.
		long threads = sysctl_value("kernel/threads-max");
		found.push_back(
			"user.max_user_namespaces is 0 here, and must be greater (as root: sysctl "
			"user.max_user_namespaces=" +
			std::to_string(threads > 1 ? threads / 2 : 10000) +
			", half of kernel.threads-max, as the kernel sets it at boot)");
	}
	if (sysctl_value("kernel/unprivileged_userns_clone") == 0)
		found.push_back("Debian's switch for them is off (as root: sysctl "
				"kernel.unprivileged_userns_clone=1)");
	if (sysctl_value("kernel/apparmor_restrict_unprivileged_userns") > 0)
		found.push_back("Ubuntu's AppArmor restricts them (as root: sysctl "
				"kernel.apparmor_restrict_unprivileged_userns=0)");
	if (found.empty())
		return advice + "user.max_user_namespaces must be greater than 0 (it is " +
			std::to_string(sysctl_value("user/max_user_namespaces")) +
			" here), and where a distribution restricts them, its own switch must "
			"allow them (for example Debian's kernel.unprivileged_userns_clone=1 or "
			"Ubuntu's kernel.apparmor_restrict_unprivileged_userns=0); a container may "
			"also forbid them";
	for (std::size_t i = 0; i < found.size(); ++i)
		advice += (i == 0 ? "" : "; ") + found[i];
	return advice;
}

std::string told(const std::string &why)
{
	const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
	std::string line = "    skipped " + std::string(test->test_suite_name()) + "." +
		test->name() + ": " + why + "\n";
	if (int fd = ctest_output(); fd >= 0 && write(fd, line.data(), line.size()) < 0) {
		// Nowhere else to say it; the reason is in the test's own output.
	}
	return why;
}

std::string cannot_switch_user()
{
	if (!started_as_root)
		return "running a program as uid 65534 needs root";
	return {};
}

} // namespace harness
