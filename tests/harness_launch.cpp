// Running a program on pipes or on a terminal, and reading what it wrote,
// when and how it ended.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "harness_internal.h"

namespace harness {

namespace {

void make_pipe(int fds[2])
{
	// Close-on-exec keeps the spare ends out of the program, which would otherwise hold the
	// writing end of its own input and never see that input end.
	if (pipe2(fds, O_CLOEXEC) != 0)
		fail("pipe2");
}

pid_t spawn(const launch &how, int in, int out, int err)
{
	// The pointers lead into how's strings, which must outlive the call; the child has its own
	// copy of them after the fork. The null added last ends the list for exec.
	std::vector<char *> argv;
	for (const std::string &arg : how.argv)
		argv.push_back(const_cast<char *>(arg.c_str()));
	argv.push_back(nullptr);

	pid_t pid = fork();
	if (pid < 0)
		fail("fork");
	if (pid == 0)
		become(how, argv.data(), in, out, err);
	return pid;
}

std::string drain(int fd)
{
	// Blocks until each process that holds the writing end has closed it, not just until the pipe
	// is empty.
	std::string text;
	char buffer[4096];
	ssize_t n;
	while ((n = read(fd, buffer, sizeof buffer)) > 0)
		text.append(buffer, static_cast<std::size_t>(n));
	return text;
}

} // namespace

bool outcome::exited_with(int code) const
{
	return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool outcome::killed_by(int signal) const
{
	return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

runnable::runnable(const launch &original) : how(original)
{
	// An empty copy also tells the destructor that there is nothing to remove.
	if (how.user == 0)
		return;
	char name[] = "/tmp/unixdemos-XXXXXX";
	if (mkdtemp(name) == nullptr)
		fail("mkdtemp");
	std::filesystem::path folder = name;
	// mkdtemp makes the folder with mode 0700, which would keep the other user from reaching the
	// program in it.
	std::filesystem::permissions(folder, std::filesystem::perms(0755));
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
		// gcov puts the prefix before the full path of each counts file, so the build's folder
		// tree appears again under counts.
		how.env.push_back("GCOV_PREFIX=" + counts);
	}
}

runnable::~runnable()
{
	if (copy.empty())
		return;
	std::error_code ignored;
	// The counts lie inside the folder removed below, so they are copied out first. Each run gets
	// a folder of its own, so that runs do not overwrite each other's counts, and errors are
	// dropped because a destructor must not throw.
	if (!counts.empty()) {
		const char *runs = std::getenv("UNIXDEMOS_GCOV_RUNS");
		std::filesystem::create_directories(runs, ignored);
		std::string kept = std::string(runs) + "/user-XXXXXX";
		if (mkdtemp(kept.data()) != nullptr)
			std::filesystem::copy(
				counts, kept, std::filesystem::copy_options::recursive, ignored);
	}
	std::filesystem::remove_all(std::filesystem::path(copy).parent_path(), ignored);
}

pipe_run::pipe_run(const launch &how, bool keep_input_open) : prepared_(how)
{
	// The input is written before the program exists to read it, so one larger than the pipe's
	// capacity would block the constructor.
	int in[2], out[2], err[2];
	make_pipe(in);
	make_pipe(out);
	make_pipe(err);
	in_ = in[1];
	// Small inputs fit the pipe, so all of standard input is there at once.
	type(prepared_.how.input);
	if (!keep_input_open)
		close_input();

	started_ = steady::now();
	pid_ = spawn(prepared_.how, in[0], out[1], err[1]);
	// The program's ends must be closed here too: while this process held a writing end, finish
	// would never see the output end.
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
	// finish sets pid_ to -1, so only a run that was never finished is killed and reaped here. The
	// negative number addresses the whole process group, not one process.
	if (pid_ > 0) {
		kill(-pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
}

bool pipe_run::output_waiting() const
{
	// A zero timeout makes this a look without waiting. It is also true once the output has been
	// closed, since poll reports a hang-up unasked.
	pollfd fd = {out_, POLLIN, 0};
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
	in_ = -1;
}

// Reads both pipes in turn, so that the program cannot stall on a full one while the other is
// being read. The limit counts from the start of the run: with 15 s, a call made 5 s after the
// start has 10 s left.
outcome pipe_run::finish(steady::duration limit)
{
	outcome result;
	bool seen_output = false;
	pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
	std::string *sinks[2] = {&result.out, &result.err};
	int open_fds = 2;
	steady::time_point deadline = started_ + limit;
	// A pipe ends only when its last holder closes it, so the output of processes that the program
	// forked is collected too, even after the program itself has ended.
	while (open_fds > 0) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
										  steady::now());
		if (left <= 0ms) {
			kill(-pid_, SIGKILL);
			ADD_FAILURE() << "the program's output was still open after the time limit";
			break;
		}
		if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
			fail("poll");
		for (int i = 0; i < 2; ++i) {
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
			if (i == 0)
				result.end_of_output = steady::now() - started_;
			close(fds[i].fd);
			// poll skips a negative descriptor and clears its revents, so the closed pipe is
			// passed over while the other is still read.
			fds[i].fd = -1;
			--open_fds;
		}
	}
	for (pollfd &fd : fds)
		if (fd.fd >= 0)
			close(fd.fd);
	out_ = err_ = -1;
	// Without any output, the time of the first output is that of its end.
	if (!seen_output)
		result.first_output = result.end_of_output;
	waitpid(pid_, &result.status, 0);
	pid_ = -1;
	return result;
}

std::string output_of(const std::vector<std::string> &argv)
{
	// A failed run is recorded but does not stop the test; the caller still gets whatever was
	// written.
	outcome result = run({.argv = argv});
	EXPECT_TRUE(result.exited_with(0)) << argv.at(0) << ": " << result.err;
	return result.out;
}

terminal_run::terminal_run(const launch &how) : prepared_(how)
{
	int slave = -1;
	if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0)
		fail("openpty");
	// If the program inherited the master, the terminal would have a holder besides this process.
	fcntl(master_, F_SETFD, FD_CLOEXEC);
	fcntl(slave, F_SETFD, FD_CLOEXEC);
	termios mode{};
	tcgetattr(slave, &mode);
	// Raw mode turns off echo and output processing: typed text does not come back as output, and
	// "\n" arrives as it is, not as "\r\n".
	cfmakeraw(&mode);
	tcsetattr(slave, TCSANOW, &mode);

	int err[2];
	make_pipe(err);
	started_ = steady::now();
	pid_ = spawn(prepared_.how, slave, slave, err[1]);
	// Reading the master reports the end only when no process has the slave open, this one
	// included.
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

// Returns just what this call read, and adds it to shown_ for finish. It stops at the limit, at
// the terminal's end, or when the text ends with until; text that runs on past until in the same
// read does not match.
std::string terminal_run::read_for(steady::duration limit, const std::string &until)
{
	std::string text;
	steady::time_point deadline = steady::now() + limit;
	while (master_ >= 0) {
		if (!until.empty() && text.size() >= until.size() &&
		    text.compare(text.size() - until.size(), until.size(), until) == 0)
			break;
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
										  steady::now());
		if (left <= 0ms)
			break;
		pollfd fd = {master_, POLLIN, 0};
		// A timeout or an interrupted poll goes back to the loop's head, where the deadline
		// decides.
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
	// Here the limit counts from this call, not from the start as in pipe_run. If master_ is still
	// open afterwards, the time ran out.
	read_for(limit);
	outcome result;
	if (master_ >= 0) {
		ADD_FAILURE() << "the terminal was still held after the time limit";
		kill(-pid_, SIGKILL);
	}
	result.end_of_output = steady::now() - started_;
	// Includes what earlier calls of read_for already returned.
	result.out = shown_;
	result.err = drain(err_);
	waitpid(pid_, &result.status, 0);
	pid_ = -1;
	return result;
}

std::vector<std::string> injected(const std::vector<std::string> &injections,
				  const std::string &program)
{
	// The trace goes to /dev/null, so standard error holds the program's own words alone. Without
	// -f strace follows only the first process, and children it forks meet no injected errors. The
	// program comes last, so a caller can append its arguments.
	std::vector<std::string> argv = {"strace", "-o", "/dev/null"};
	for (const std::string &injection : injections) {
		argv.push_back("-e");
		argv.push_back("inject=" + injection);
	}
	argv.push_back(program);
	return argv;
}

// The leak check cannot work under ptrace, which strace uses.
const std::vector<std::string> traced_env = {"ASAN_OPTIONS=detect_leaks=0"};

std::string asan_options(const std::string &more)
{
	const char *given = std::getenv("ASAN_OPTIONS");
	// Later options override earlier ones, so more wins over the environment: "abort_on_error=1"
	// and "detect_leaks=0" give "ASAN_OPTIONS=abort_on_error=1:detect_leaks=0".
	return std::string("ASAN_OPTIONS=") + (given != nullptr ? given : "") + ":" + more;
}

} // namespace harness
