/*
 * Runs programs for tests and watches them from outside. A launch passes through a runnable, which
 * may copy the program for another user; spawn then forks and execs it, and finish gathers its
 * text, status and times in an outcome. Pipe and terminal runs both start the program in their
 * constructor and, unless finish has already reaped it, kill its process group in their
 * destructor. Other helpers give a test a private IPC namespace or explain why there is none, set
 * up the child before exec, and read process state from /proc. The parent throws errno as a
 * system_error, while a child whose set-up fails exits with 125, 126 or 127.
 */
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace harness {

namespace {

// Read at start-up, because geteuid() gives 0 inside the user namespace made below, where the
// process is not the machine's root.
bool started_as_root = geteuid() == 0;
// Set once the id maps are written, so that a second call goes straight to a fresh IPC namespace.
bool in_user_namespace = false;

// Reads errno, so it must come straight after the call that failed.
std::string why(const std::string &what)
{
	return what + ": " + std::strerror(errno);
}

bool write_file(const std::string &path, const std::string &text)
{
	int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	// One write for the whole text: the kernel takes an id map in a single write, so a short one
	// counts as failure.
	bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	close(fd);
	return ok;
}

[[noreturn]] void fail(const std::string &what)
{
	throw std::system_error(errno, std::generic_category(), what);
}

void make_pipe(int fds[2])
{
	// Without close-on-exec the program would inherit the write end of its own standard input and
	// never see that input end.
	if (pipe2(fds, O_CLOEXEC) != 0)
		fail("pipe2");
}

pid_t spawn(const launch &how, int in, int out, int err)
{
	// The pointers lead into how.argv, so its strings must stay unchanged until the exec.
	std::vector<char *> argv;
	for (const std::string &arg : how.argv)
		argv.push_back(const_cast<char *>(arg.c_str()));
	argv.push_back(nullptr);

	pid_t pid = fork();
	if (pid < 0)
		fail("fork");
	if (pid > 0)
		return pid;

	// The child: its own process group, so that a test can signal every
	// process that the program makes.
	setpgid(0, 0);
	// The copies that dup2 makes are not close-on-exec, so 0, 1 and 2 outlive the exec while the
	// pipe ends behind them do not. _exit skips the exit handlers and buffered output inherited
	// from the test.
	if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
		_exit(126);
	if (how.user != 0) {
		// The user comes last: after setuid the process may no longer change its groups. The group
		// gets the same number as the user.
		if (setgroups(0, nullptr) != 0 || setgid(how.user) != 0 || setuid(how.user) != 0) {
			perror("harness: cannot switch user");
			_exit(126);
		}
	}
	// putenv keeps the pointer itself, which is enough here as how lives until the exec.
	for (const std::string &setting : how.env)
		putenv(const_cast<char *>(setting.c_str()));
	// Runs last, with descriptors, user and environment in place, so it can still replace one of
	// them, as put_on does with standard output.
	if (how.in_child)
		how.in_child();
	// Returns only on failure, so the lines after it need no test.
	execvp(argv[0], argv.data());
	perror("harness: cannot run the program");
	_exit(127);
}

// Blocks until every holder of the write end has closed it; a read error also ends the text. The
// caller still owns fd.
std::string drain(int fd)
{
	std::string text;
	char buffer[4096];
	ssize_t n;
	while ((n = read(fd, buffer, sizeof buffer)) > 0)
		text.append(buffer, static_cast<std::size_t>(n));
	return text;
}

// The output of the ctest that runs this test, or -1. It is opened before
// the test enters a user namespace, from which the parent's files are out of
// reach.
int ctest_output()
{
	// Opened on the first call only; later calls get the same descriptor, or the same -1.
	static int fd = [] {
		std::string parent = "/proc/" + std::to_string(getppid()) + "/";
		std::ifstream name(parent + "comm");
		std::string command;
		// A test started by hand, from a shell for example, has another parent and gets -1.
		if (!std::getline(name, command) || command != "ctest")
			return -1;
		return open((parent + "fd/1").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
	}();
	return fd;
}

} // namespace

std::string enter_private_ipc()
{
	// Called only to fill the static descriptor that told() uses later.
	ctest_output();
	if (!started_as_root && !in_user_namespace) {
		// Read before unshare: until the maps are written, the new namespace shows the overflow
		// ids instead.
		uid_t uid = geteuid();
		gid_t gid = getegid();
		if (unshare(CLONE_NEWUSER) != 0)
			return why("not root, and cannot make a user namespace for a private IPC "
				   "namespace");
		// The order matters: an unprivileged process may write gid_map only after setgroups is
		// denied. For uid 1000 the map reads "0 1000 1", so that one user appears as 0 inside.
		if (!write_file("/proc/self/setgroups", "deny") ||
		    !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
		    !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
			return why("cannot map this user into a new user namespace");
		in_user_namespace = true;
	}
	// Each call makes another new namespace, so queues left by an earlier test in this process are
	// out of sight.
	if (unshare(CLONE_NEWIPC) != 0)
		return why("cannot make a private IPC namespace");
	return {};
}

namespace {

// A number from a file of /proc/sys, or -1 where there is none.
long sysctl_value(const std::string &name)
{
	std::ifstream file("/proc/sys/" + name);
	long value = -1;
	// A failed extraction can leave 0 in value, which the callers would take for a switch that is
	// off.
	if (!(file >> value))
		return -1;
	return value;
}

} // namespace

std::string private_ipc_advice(const std::string &why)
{
	std::string advice = "no private IPC namespace for the tests (" + why +
		"): run them as root, or allow unprivileged user namespaces: ";
	std::vector<std::string> found;
	// A missing file gives -1, so only a limit that is really 0 counts here.
	if (sysctl_value("user/max_user_namespaces") == 0) {
		// The kernel's own default is half its limit on threads.
		long threads = sysctl_value("kernel/threads-max");
		// With threads-max at 63000 this suggests 31500; where it cannot be read, 10000.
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
	// None of the known switches explains the refusal, so the general advice goes out with the
	// present limit.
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
	// Must be called while a test runs, as there is no current test otherwise.
	const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
	std::string line = "    skipped " + std::string(test->test_suite_name()) + "." +
		test->name() + ": " + why + "\n";
	if (int fd = ctest_output(); fd >= 0 && write(fd, line.data(), line.size()) < 0) {
		// Nowhere else to say it; the reason is in the test's own output.
	}
	// Handed back unchanged, so that SKIP_BECAUSE can stream it into the skip message.
	return why;
}

std::string cannot_switch_user()
{
	// geteuid() would mislead here: a user namespace made above maps a single id, so uid 65534
	// cannot be reached from it.
	if (!started_as_root)
		return "running a program as uid 65534 needs root";
	return {};
}

bool outcome::exited_with(int code) const
{
	// WEXITSTATUS means something only after a normal exit: the status of a program killed by
	// signal 9 would read as exit code 0.
	return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool outcome::killed_by(int signal) const
{
	return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

runnable::runnable(const launch &original) : how(original)
{
	// copy stays empty, which tells the destructor that there is nothing to remove.
	if (how.user == 0)
		return;
	char name[] = "/tmp/unixdemos-XXXXXX";
	if (mkdtemp(name) == nullptr)
		fail("mkdtemp");
	std::filesystem::path folder = name;
	// mkdtemp makes the folder for its owner alone; the other user must be able to enter it.
	std::filesystem::permissions(folder, std::filesystem::perms(0755));
	// argv[0] must be a path here, since it is copied as a file and not looked up in PATH:
	// "build/demo" becomes "demo" in the new folder.
	std::filesystem::path file = folder / std::filesystem::path(how.argv.at(0)).filename();
	std::filesystem::copy_file(how.argv[0], file);
	std::filesystem::permissions(file, std::filesystem::perms(0755));
	copy = file;
	how.argv[0] = copy;

	// A coverage build's counts are files of the build folder, which the
	// other user may not write, nor even reach when a folder above it lets
	// only its owner in: the run writes them beside its copy, and they are
	// kept for the coverage report when it ends.
	if (std::getenv("UNIXDEMOS_GCOV_RUNS") != nullptr) {
		std::filesystem::path own = folder / "counts";
		std::filesystem::create_directory(own);
		if (chown(own.c_str(), how.user, how.user) != 0)
			fail("a folder for the run's coverage counts");
		counts = own;
		// gcov puts this prefix before the paths of its count files. It goes into the launch's
		// environment, so the test process keeps its own setting.
		how.env.push_back("GCOV_PREFIX=" + counts);
	}
}

runnable::~runnable()
{
	if (copy.empty())
		return;
	// Clean-up reports no errors, since a destructor must not throw.
	std::error_code ignored;
	if (!counts.empty()) {
		const char *runs = std::getenv("UNIXDEMOS_GCOV_RUNS");
		std::filesystem::create_directories(runs, ignored);
		// A new folder for each run, so that one run's counts do not overwrite another's.
		std::string kept = std::string(runs) + "/user-XXXXXX";
		if (mkdtemp(kept.data()) != nullptr)
			std::filesystem::copy(
				counts, kept, std::filesystem::copy_options::recursive, ignored);
	}
	// Removes the counts along with the copy, so it must follow the copying above.
	std::filesystem::remove_all(std::filesystem::path(copy).parent_path(), ignored);
}

pipe_run::pipe_run(const launch &how, bool keep_input_open) : prepared_(how)
{
	int in[2], out[2], err[2];
	make_pipe(in);
	make_pipe(out);
	make_pipe(err);
	// Nobody reads the pipe before spawn, so how.input must fit its buffer or the write below
	// would block.
	in_ = in[1];
	// Small inputs fit the pipe, so all of standard input is there at once.
	type(prepared_.how.input);
	if (!keep_input_open)
		close_input();

	// Taken before the fork, so the measured times include fork and exec.
	started_ = steady::now();
	pid_ = spawn(prepared_.how, in[0], out[1], err[1]);
	// While this process held the write ends of output and error, finish could never see them end.
	close(in[0]);
	close(out[1]);
	close(err[1]);
	out_ = out[0];
	err_ = err[0];
}

pipe_run::~pipe_run()
{
	for (int fd : {in_, out_, err_})
		if (fd >= 0)
			close(fd);
	// finish sets pid_ to -1 once it has reaped the program, so a number the system may have
	// reused is not signalled.
	if (pid_ > 0) {
		// The negative number names the process group, which also reaches the program's own
		// children.
		kill(-pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
}

bool pipe_run::output_waiting() const
{
	pollfd fd = {out_, POLLIN, 0};
	// Does not wait. A hang-up counts as well, so this is also true at the end of output.
	return poll(&fd, 1, 0) > 0;
}

void pipe_run::type(const std::string &text)
{
	if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
		fail("write to standard input");
}

void pipe_run::close_input()
{
	close(in_);
	// Keeps the destructor from closing the number again, which may by then belong to another
	// file.
	in_ = -1;
}

outcome pipe_run::finish(steady::duration limit)
{
	outcome result;
	bool seen_output = false;
	pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
	std::string *sinks[2] = {&result.out, &result.err};
	int open_fds = 2;
	// Counted from the start of the program, not from this call: 10 s into the run, a limit of 60
	// s leaves 50 s.
	steady::time_point deadline = started_ + limit;
	while (open_fds > 0) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
										  steady::now());
		if (left <= 0ms) {
			// The kill lets waitpid below return after the loop is left early.
			kill(-pid_, SIGKILL);
			ADD_FAILURE() << "the program's output was still open after the time limit";
			break;
		}
		if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
			fail("poll");
		for (int i = 0; i < 2; ++i) {
			// A stream that has ended has descriptor -1, which poll skips.
			if (fds[i].fd < 0 || fds[i].revents == 0)
				continue;
			char buffer[4096];
			ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
			if (n > 0) {
				if (i == 0 && !seen_output) {
					seen_output = true;
					result.first_output = steady::now() - started_;
				}
				sinks[i]->append(buffer, static_cast<std::size_t>(n));
				continue;
			}
			// Reading nothing, or an error, ends the stream; only standard output's end is timed.
			if (i == 0)
				result.end_of_output = steady::now() - started_;
			close(fds[i].fd);
			fds[i].fd = -1;
			--open_fds;
		}
	}
	// Open here only after the time limit.
	for (pollfd &fd : fds)
		if (fd.fd >= 0)
			close(fd.fd);
	out_ = err_ = -1;
	// A silent program counts its end of output as its first; both stay zero if that end was not
	// seen.
	if (!seen_output)
		result.first_output = result.end_of_output;
	// The limit covers the reading alone; this wait has none.
	waitpid(pid_, &result.status, 0);
	pid_ = -1;
	return result;
}

std::string output_of(const std::vector<std::string> &argv)
{
	outcome result = run({.argv = argv});
	// A failure is recorded but the test goes on, and the caller still gets whatever was printed.
	EXPECT_TRUE(result.exited_with(0)) << argv.at(0) << ": " << result.err;
	return result.out;
}

terminal_run::terminal_run(const launch &how) : prepared_(how)
{
	int slave = -1;
	if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0)
		fail("openpty");
	// openpty sets no close-on-exec; a program holding the master would keep its own terminal from
	// hanging up.
	fcntl(master_, F_SETFD, FD_CLOEXEC);
	fcntl(slave, F_SETFD, FD_CLOEXEC);
	termios mode{};
	tcgetattr(slave, &mode);
	// Set before the program starts, so that even its first "\n" arrives as written and not as
	// "\r\n".
	cfmakeraw(&mode);
	tcsetattr(slave, TCSANOW, &mode);

	int err[2];
	make_pipe(err);
	started_ = steady::now();
	pid_ = spawn(prepared_.how, slave, slave, err[1]);
	// The master reports the end only when no process holds the slave, this one included.
	close(slave);
	close(err[1]);
	err_ = err[0];
}

terminal_run::~terminal_run()
{
	if (master_ >= 0)
		close(master_);
	if (err_ >= 0)
		close(err_);
	if (pid_ > 0) {
		kill(-pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
}

std::string terminal_run::read_for(steady::duration limit, const std::string &until)
{
	std::string text;
	steady::time_point deadline = steady::now() + limit;
	while (master_ >= 0) {
		// Compares the end of what this call has read, not earlier text. With until "> ", "ready>
		// " stops the loop, but "> x" arriving in one read does not.
		if (!until.empty() && text.size() >= until.size() &&
		    text.compare(text.size() - until.size(), until.size(), until) == 0)
			break;
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
										  steady::now());
		if (left <= 0ms)
			break;
		pollfd fd = {master_, POLLIN, 0};
		// On a timeout or an interruption the loop checks the deadline again.
		if (poll(&fd, 1, static_cast<int>(left.count())) <= 0)
			continue;
		char buffer[4096];
		ssize_t n = read(master_, buffer, sizeof buffer);
		if (n <= 0) {
			// EIO: no process holds the terminal any more.
			close(master_);
			master_ = -1;
			break;
		}
		text.append(buffer, static_cast<std::size_t>(n));
	}
	// Kept across calls, so that finish can return everything the terminal showed.
	shown_ += text;
	return text;
}

void terminal_run::type(const std::string &text)
{
	if (write(master_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
		fail("write to the terminal");
}

outcome terminal_run::finish(steady::duration limit)
{
	// The limit runs from this call, unlike that of pipe_run. The text is already in shown_, so
	// the result is dropped.
	read_for(limit);
	outcome result;
	// read_for sets master_ to -1 at the end of output, so an open one means that time ran out.
	if (master_ >= 0) {
		ADD_FAILURE() << "the terminal was still held after the time limit";
		kill(-pid_, SIGKILL);
	}
	result.end_of_output = steady::now() - started_;
	result.out = shown_;
	result.err = drain(err_);
	waitpid(pid_, &result.status, 0);
	pid_ = -1;
	return result;
}

void put_on(int target, int fd)
{
	if (fd < 0 || dup2(fd, target) != target)
		_exit(125);
	// When fd is already the target, dup2 changes nothing and closing it would lose the
	// descriptor.
	if (fd != target)
		close(fd);
}

void on_a_live_terminal()
{
	int master, slave;
	if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
		_exit(125);
	// The master is left open without close-on-exec, so it passes through the exec and keeps the
	// terminal up.
	put_on(1, slave);
}

void on_a_hung_up_terminal()
{
	int master, slave;
	if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
		_exit(125);
	// This is the only master descriptor, so closing it hangs up the terminal while the slave
	// stays open.
	close(master);
	put_on(1, slave);
}

std::vector<std::string> injected(const std::vector<std::string> &injections,
				  const std::string &program)
{
	// strace's own trace goes to /dev/null, which keeps it out of the program's standard error.
	std::vector<std::string> argv = {"strace", "-o", "/dev/null"};
	for (const std::string &injection : injections) {
		argv.push_back("-e");
		argv.push_back("inject=" + injection);
	}
	argv.push_back(program);
	return argv;
}

const std::vector<std::string> traced_env = {"ASAN_OPTIONS=detect_leaks=0"};

std::vector<pid_t> children_of(pid_t parent)
{
	std::vector<pid_t> found;
	for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
		std::string name = entry.path().filename();
		if (name.find_first_not_of("0123456789") != std::string::npos)
			continue;
		std::ifstream stat(entry.path() / "stat");
		std::string line;
		// A process may end between the listing and this read; it is then left out.
		if (!std::getline(stat, line))
			continue;
		// The command name may hold blanks and parentheses; the fields
		// after it start behind the last ')'.
		std::istringstream rest(line.substr(line.rfind(')') + 1));
		char state;
		pid_t ppid;
		// From "7 (a) b) S 45" the part behind the last ')' gives state S and parent 45. Only
		// direct children match.
		if (rest >> state >> ppid && ppid == parent)
			found.push_back(std::stoi(name));
	}
	return found;
}

steady::time_point made_at(pid_t pid)
{
	std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
	std::string line;
	if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
		fail("/proc/" + std::to_string(pid) + "/stat");
	// The start time is the 22nd field, the 20th behind the command name:
	// clock ticks since boot, suspended time included.
	std::istringstream rest(line.substr(line.rfind(')') + 1));
	std::string field;
	// Passes over fields 3 to 21, from the state onwards, so that the next one read is field 22.
	for (int i = 0; i < 19; ++i)
		rest >> field;
	unsigned long long ticks = 0;
	if (!(rest >> ticks))
		fail("the start time in /proc/" + std::to_string(pid) + "/stat");
	auto per_second = static_cast<unsigned long long>(sysconf(_SC_CLK_TCK));
	// At 100 ticks a second each is 10,000,000 ns, so 250 ticks make 2.5 s.
	std::chrono::nanoseconds since_boot(ticks * (1000000000ULL / per_second));

	timespec boot{};
	clock_gettime(CLOCK_BOOTTIME, &boot);
	steady::time_point now = steady::now();
	std::chrono::nanoseconds boot_now =
		std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
	// The steady clock leaves out suspended time, so the start cannot be used on it directly. The
	// age is taken on the boot clock and subtracted: 12.5 s less 2.5 s puts the start 10 s before
	// now.
	return now - std::chrono::duration_cast<steady::duration>(boot_now - since_boot);
}

namespace {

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
		// Holds whichever of the two calls this architecture defines, possibly both.
		return {
#ifdef SYS_msgsnd
			{SYS_msgsnd, -1},
#endif
#ifdef SYS_ipc
			// The multiplexer's operation number for msgsnd.
			{SYS_ipc, 11},
#endif
		};
	case call::sleep:
		return {
			{SYS_clock_nanosleep, -1},
#ifdef SYS_nanosleep
			{SYS_nanosleep, -1},
#endif
		};
	}
	return {};
}

} // namespace

// The state is the field behind the command name, which may hold blanks
// and parentheses.
char state_of(pid_t pid)
{
	std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
	std::string line;
	if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
		return '?';
	std::istringstream rest(line.substr(line.rfind(')') + 1));
	char state = '?';
	rest >> state;
	return state;
}

bool asleep_in(pid_t pid, call what)
{
	// A process can be inside the call and still be running, so the state is checked first.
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
		// The low 16 bits hold the multiplexer's operation, the upper ones a version: 0x1000b
		// gives 11. Calls listed with operation -1 ignore it.
		long operation = std::stol(first, nullptr, 16) & 0xffff;
		for (number n : numbers_of(what))
			if (n.call == in && (n.operation < 0 || n.operation == operation))
				return true;
	} catch (const std::exception &) {
	}
	return false;
}

bool eventually(const std::function<bool()> &pred, steady::duration limit)
{
	steady::time_point deadline = steady::now() + limit;
	while (!pred()) {
		// One last try after the deadline catches a change made during the final sleep; pred
		// therefore runs at least once, even with a limit of 0.
		if (steady::now() >= deadline)
			return pred();
		usleep(10000);
	}
	return true;
}

void default_signals()
{
	// Ignored signals stay ignored through exec, so they are reset here. SIGKILL and SIGSTOP
	// refuse the change, and that result is passed over.
	for (int signal = 1; signal < NSIG; ++signal)
		std::signal(signal, SIG_DFL);
	sigset_t none;
	sigemptyset(&none);
	// Unblocked last, so that a waiting signal meets the default action.
	sigprocmask(SIG_SETMASK, &none, nullptr);
}

std::string asan_options(const std::string &more)
{
	const char *given = std::getenv("ASAN_OPTIONS");
	// The additions come last because the later of two equal options wins:
	// "detect_leaks=1:detect_leaks=0" turns the check off.
	return std::string("ASAN_OPTIONS=") + (given != nullptr ? given : "") + ":" + more;
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	std::string line;
	// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a",
	// "" and "b".
	while (std::getline(in, line))
		lines.push_back(line);
	return lines;
}

} // namespace harness
