// Running a program on pipes or on a terminal, and reading what it wrote,
// when and how it ended.

#include <algorithm>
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
	if (pipe2(fds, O_CLOEXEC) != 0)
		fail("pipe2");
}

void close_fd(int &fd)
{
	if (fd >= 0)
		close(fd);
	fd = -1;
}

void write_all(int fd, const std::string &text, const char *what)
{
	if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
		fail(what);
}

// A descriptor read to its end, where its text goes, and when its first
// byte came and when it ended.
struct stream {
	int &fd;
	std::string &text;
	steady::time_point first{};
	steady::time_point ended{};
};

// Reads the streams until each has ended, when it is closed and its
// descriptor set to -1, or until done() holds or the deadline passes; gives
// false when the deadline passed first. A stream ends when read gives 0, or
// an error: a terminal that no process holds any more gives EIO.
bool read_streams(std::vector<stream> &streams, steady::time_point deadline,
		  const std::function<bool()> &done = {})
{
	for (;;) {
		std::vector<pollfd> fds;
		std::vector<stream *> polled;
		for (stream &s : streams)
			if (s.fd >= 0) {
				fds.push_back({s.fd, POLLIN, 0});
				polled.push_back(&s);
			}
		if (fds.empty() || (done && done()))
			return true;
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
										  steady::now());
		if (left <= 0ms)
			return false;
		// A wait without end is a minute at a time.
		int wait =
			static_cast<int>(std::min<std::chrono::milliseconds>(left, 1min).count());
		if (poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR)
			fail("poll");
		for (std::size_t i = 0; i < fds.size(); ++i) {
			if (fds[i].revents == 0)
				continue;
			stream &s = *polled[i];
			char buffer[4096];
			ssize_t n = read(s.fd, buffer, sizeof buffer);
			if (n > 0) {
				if (s.first == steady::time_point{})
					s.first = steady::now();
				s.text.append(buffer, static_cast<std::size_t>(n));
				continue;
			}
			s.ended = steady::now();
			close_fd(s.fd);
		}
	}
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
	if (how.user == 0)
		return;
	char name[] = "/tmp/unixdemos-XXXXXX";
	if (mkdtemp(name) == nullptr)
		fail("mkdtemp");
	std::filesystem::path folder = name;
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
		how.env.push_back("GCOV_PREFIX=" + counts);
	}
}

runnable::~runnable()
{
	if (copy.empty())
		return;
	std::error_code ignored;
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

program_run::program_run(const launch &how) : prepared_(how) {}

program_run::~program_run()
{
	close_fd(err_);
	if (pid_ > 0) {
		kill(-pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
}

void program_run::start(int in, int out)
{
	std::vector<char *> argv;
	for (const std::string &arg : prepared_.how.argv)
		argv.push_back(const_cast<char *>(arg.c_str()));
	argv.push_back(nullptr);
	int err[2];
	make_pipe(err);

	started_ = steady::now();
	pid_ = fork();
	if (pid_ < 0)
		fail("fork");
	if (pid_ == 0)
		become(prepared_.how, argv.data(), in, out, err[1]);
	close(in);
	if (out != in)
		close(out);
	close(err[1]);
	err_ = err[0];
}

int program_run::wait()
{
	int status = 0;
	waitpid(pid_, &status, 0);
	pid_ = -1;
	return status;
}

pipe_run::pipe_run(const launch &how, bool keep_input_open) : program_run(how)
{
	int in[2], out[2];
	make_pipe(in);
	make_pipe(out);
	in_ = in[1];
	out_ = out[0];
	// Small inputs fit the pipe, so all of standard input is there at once.
	type(prepared_.how.input);
	if (!keep_input_open)
		close_input();
	start(in[0], out[1]);
}

pipe_run::~pipe_run()
{
	close_fd(in_);
	close_fd(out_);
}

bool pipe_run::output_waiting() const
{
	pollfd fd = {out_, POLLIN, 0};
	return poll(&fd, 1, 0) > 0;
}

void pipe_run::type(const std::string &text)
{
	write_all(in_, text, "write to standard input");
}

void pipe_run::close_input()
{
	close_fd(in_);
}

outcome pipe_run::finish(steady::duration limit)
{
	outcome result;
	std::vector<stream> streams = {{out_, result.out}, {err_, result.err}};
	if (!read_streams(streams, started() + limit)) {
		kill(-pid(), SIGKILL);
		ADD_FAILURE() << "the program's output was still open after the time limit";
	}
	close_fd(out_);
	close_fd(err_);
	const stream &out = streams[0];
	if (out.ended != steady::time_point{})
		result.end_of_output = out.ended - started();
	result.first_output =
		out.first != steady::time_point{} ? out.first - started() : result.end_of_output;
	result.status = wait();
	return result;
}

std::string output_of(const std::vector<std::string> &argv)
{
	outcome result = run({.argv = argv});
	EXPECT_TRUE(result.exited_with(0)) << argv.at(0) << ": " << result.err;
	return result.out;
}

bool raw_terminal(int &master, int &slave)
{
	if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
		return false;
	fcntl(master, F_SETFD, FD_CLOEXEC);
	fcntl(slave, F_SETFD, FD_CLOEXEC);
	termios mode{};
	tcgetattr(slave, &mode);
	cfmakeraw(&mode);
	tcsetattr(slave, TCSANOW, &mode);
	return true;
}

terminal_run::terminal_run(const launch &how) : program_run(how)
{
	int slave = -1;
	if (!raw_terminal(master_, slave))
		fail("openpty");
	start(slave, slave);
}

terminal_run::~terminal_run()
{
	close_fd(master_);
}

std::string terminal_run::read_for(steady::duration limit, const std::string &until)
{
	std::string text;
	std::vector<stream> streams = {{master_, text}};
	read_streams(streams, steady::now() + limit, [&] {
		return !until.empty() && text.size() >= until.size() &&
			text.compare(text.size() - until.size(), until.size(), until) == 0;
	});
	shown_ += text;
	return text;
}

void terminal_run::type(const std::string &text)
{
	write_all(master_, text, "write to the terminal");
}

outcome terminal_run::finish(steady::duration limit)
{
	read_for(limit);
	outcome result;
	if (master_ >= 0) {
		ADD_FAILURE() << "the terminal was still held after the time limit";
		kill(-pid(), SIGKILL);
	}
	result.end_of_output = steady::now() - started();
	result.out = shown_;
	std::vector<stream> streams = {{err_, result.err}};
	read_streams(streams, steady::time_point::max());
	result.status = wait();
	return result;
}

std::vector<std::string> injected(const std::vector<std::string> &injections,
				  const std::string &program)
{
	std::vector<std::string> argv = {"strace", "-o", "/dev/null"};
	for (const std::string &injection : injections) {
		argv.push_back("-e");
		argv.push_back("inject=" + injection);
	}
	argv.push_back(program);
	return argv;
}

const std::vector<std::string> traced_env = {"ASAN_OPTIONS=detect_leaks=0"};

std::string asan_options(const std::string &more)
{
	const char *given = std::getenv("ASAN_OPTIONS");
	return std::string("ASAN_OPTIONS=") + (given != nullptr ? given : "") + ":" + more;
}

} // namespace harness
