// A private IPC namespace for each test, and what a test says when the system
// refuses it one or refuses it what it needs.

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "harness.h"

namespace harness {

namespace {

bool started_as_root = geteuid() == 0;
bool in_user_namespace = false;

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

} // namespace

std::string enter_private_ipc()
{
	ctest_output();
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
