#ifndef HARNESS_H
#define HARNESS_H

// The harness of the tests, one header over a file for each of its jobs:
//   harness_namespace.cpp  a private IPC namespace, and skipping without one
//   harness_launch.cpp     running a program on pipes or on a terminal
//   harness_child.cpp      the child's set-up between fork and exec
//   harness_proc.cpp       what /proc shows of a process
//   harness_text.cpp       text taken apart, the names of a table's rows and
//                          of signals

#include <chrono>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

namespace harness {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- harness_namespace.cpp

// The programs use fixed queue keys, so each test gets an IPC namespace of
// its own: nothing it does is seen in, or left behind in, the machine's own.
// Where the system makes none, but the test already runs in an IPC
// namespace that is not the machine's first (a build's, as sbuild's unshare
// mode makes one), the test shares that one instead: in turn, one test at a
// time, finding it empty (else the process ends with status 1, saying so)
// and leaving it so, its queues removed when the process ends. Gives the
// reason when neither can be had.
std::string enter_private_ipc();

// Whether this process shares the build's IPC namespace, as above: its
// limits are then left as they are, and its queues are one run's at a time.
bool sharing_build_ipc();

// Gives the reason why no private IPC namespace can be made here, tried in a
// child; empty where one can.
std::string private_ipc_refused();

// The name of this process's IPC namespace, as /proc/self/ns/ipc gives it,
// or empty.
std::string ipc_namespace();

// One line for whoever finds the private IPC namespace refused for the
// reason why: how this system would allow one.
std::string private_ipc_advice(const std::string &why);

// Gives the reason why this process cannot run a program as another user.
std::string cannot_switch_user();

// CTest shows nothing of what a skipped test printed, so the reason is also
// written to the output of the ctest that runs the test.
std::string told(const std::string &why);

#define SKIP_BECAUSE(why) GTEST_SKIP() << harness::told(why)

#define ENTER_PRIVATE_IPC()                                                                        \
	do {                                                                                       \
		if (std::string why = harness::enter_private_ipc(); !why.empty())                  \
			SKIP_BECAUSE(why);                                                         \
	} while (0)

#define REQUIRE_USER_SWITCH()                                                                      \
	do {                                                                                       \
		if (std::string why = harness::cannot_switch_user(); !why.empty())                 \
			SKIP_BECAUSE(why);                                                         \
	} while (0)

inline constexpr uid_t nobody = 65534;

// ---- harness_launch.cpp

struct launch {
	std::vector<std::string> argv;  // argv[0]: a path, or a name looked up in PATH
	std::string input;              // all of standard input; then end of input
	std::function<void()> in_child; // runs in the child just before exec
	uid_t user = 0;                 // switch to this user (and group) if not 0
	std::vector<std::string> env;   // NAME=value settings added to the environment
};

struct outcome {
	std::string out;
	std::string err;
	int status = 0;                   // as waitpid gives it
	steady::duration first_output{};  // start to first byte of stdout
	steady::duration end_of_output{}; // start to end of stdout

	bool exited_with(int code) const;
	bool killed_by(int signal) const;
};

// Keeps a program that runs as another user runnable whatever the
// permissions of the build folder and the folders above it: it runs from a
// copy in a folder of its own that is removed when the run ends. In a
// coverage build its counts are written there too, and kept in
// UNIXDEMOS_GCOV_RUNS when it ends.
struct runnable {
	launch how;
	std::string copy;
	std::string counts;
	explicit runnable(const launch &original);
	~runnable();
	runnable(const runnable &) = delete;
	runnable &operator=(const runnable &) = delete;
};

// What a run on pipes and a run on a terminal share: the program, started
// as a process group of its own with standard error on a pipe, and killed
// with its group and waited for when the run ends unfinished.
class program_run {
public:
	program_run(const program_run &) = delete;
	program_run &operator=(const program_run &) = delete;

	pid_t pid() const { return pid_; }
	steady::time_point started() const { return started_; }

protected:
	explicit program_run(const launch &how);
	~program_run();
	// Starts the program with standard input in and output out, whose
	// descriptors are then closed here, and standard error on a pipe.
	void start(int in, int out);
	// Waits for the program, once what it writes has ended; its status, as
	// waitpid gives it.
	int wait();

	runnable prepared_;
	int err_ = -1;

private:
	pid_t pid_ = -1;
	steady::time_point started_;
};

// A program started with standard input, output and error on pipes.
// Standard input holds how.input and then ends, unless it is kept open for
// type() and close_input().
class pipe_run : public program_run {
public:
	explicit pipe_run(const launch &how, bool keep_input_open = false);
	~pipe_run();
	pipe_run(const pipe_run &) = delete;
	pipe_run &operator=(const pipe_run &) = delete;

	bool output_waiting() const; // something to read on stdout right now
	void type(const std::string &text);
	void close_input();
	// Reads stdout and stderr until every process holding them has closed
	// them, then waits for the program.
	outcome finish(steady::duration limit = 60s);

private:
	int in_ = -1;
	int out_ = -1;
};

inline outcome run(const launch &how)
{
	return pipe_run(how).finish();
}

// The standard output of a tool that must succeed, such as readelf.
std::string output_of(const std::vector<std::string> &argv);

// A pseudo-terminal in raw mode (no echo, no newline translation), both
// sides closed on exec; false, with errno, when there is none.
bool raw_terminal(int &master, int &slave);

// A program started with standard input and output on a pseudo-terminal in
// raw mode, standard error on a pipe.
class terminal_run : public program_run {
public:
	explicit terminal_run(const launch &how);
	~terminal_run();
	terminal_run(const terminal_run &) = delete;
	terminal_run &operator=(const terminal_run &) = delete;

	// What the terminal shows within the given time, stopping early once
	// the text ends with until (when until is not empty).
	std::string read_for(steady::duration limit, const std::string &until = {});
	void type(const std::string &text);
	// Reads to the end (every writer gone) and waits for the program.
	outcome finish(steady::duration limit = 30s);

private:
	int master_ = -1;
	std::string shown_;
};

// The command line that runs program under strace, which fails the system
// calls that the injections name (strace's -e inject= syntax, such as
// "write:error=EIO:when=1"). The leak checker of a sanitized build cannot
// run under strace: traced_env turns it off.
std::vector<std::string> injected(const std::vector<std::string> &injections,
				  const std::string &program);
extern const std::vector<std::string> traced_env;

// The sanitizers' options of this run with more of them: the environment
// setting for a program under test.
std::string asan_options(const std::string &more);

// Loader settings that leave the stack under main dirty, so that a record a
// program does not clear shows what the stack held.
struct stack_case {
	const char *name;
	std::vector<std::string> env;
};
inline const std::vector<stack_case> dirty_stacks = {
	{.name = "BindNow", .env = {"LD_BIND_NOW=1"}},
	{.name = "BindNowWithALibraryPath",
	 .env = {"LD_BIND_NOW=1", "LD_LIBRARY_PATH=/nonexistent"}},
	{.name = "BindNowWithALongEnvironment",
	 .env = {"LD_BIND_NOW=1", "PADDING=" + std::string(4000, 'p')}},
};

// ---- harness_child.cpp

// In a child before exec: makes fd the descriptor target, or ends the child
// with status 125 when fd is not open.
void put_on(int target, int fd);

// In a child before exec: every signal at its default action, none blocked.
void default_signals();

// Every signal at its default action, what is blocked left as it is: for a
// child that blocks a set of its own next, and must not meanwhile let in a
// signal that waits.
void default_actions();

// In a child before exec: makes standard output a terminal that stays up
// while nobody reads it. The program holds its master side too, so the few
// lines it writes fit the terminal's buffer.
void on_a_live_terminal();

// In a child before exec: makes standard output a terminal that has hung
// up, as when its window was closed.
void on_a_hung_up_terminal();

// ---- harness_proc.cpp

// A process's children, from /proc.
std::vector<pid_t> children_of(pid_t parent);
// When the process was made (by fork), from /proc, to the clock's tick
// (10 ms as a rule) and never later than it was.
steady::time_point made_at(pid_t pid);
// What a program can be seen waiting in. Each stands for the system calls
// that the C library makes for it on this architecture: a send is msgsnd, or
// the ipc multiplexer's send where the library goes through that (s390x);
// a poll is poll or ppoll.
enum class call { read, write, send, receive, sleep, poll };
// The process's state letter, as /proc has it: S asleep, T stopped; ? when
// there is no such process.
char state_of(pid_t pid);
// True when the process is asleep (state S) in that call.
bool asleep_in(pid_t pid, call what);
// True when the process has ended: a zombie, or no such process.
bool ended(pid_t pid);
// What the scheduler gave a process (or, of "thread-self", this thread),
// from /proc/PID/schedstat: the time it ran on a processor and the time it
// waited, runnable, on a run queue for one; zero where there is no such
// process. Wall time less both is the time it was asleep or stopped.
struct scheduled {
	std::chrono::nanoseconds running{};
	std::chrono::nanoseconds waiting{};
};
scheduled scheduled_of(const std::string &pid);
scheduled scheduled_of(pid_t pid);
// Watches the process until it has ended (the guard aside, a minute): gives
// the first of the calls that it was seen asleep in meanwhile ("read",
// "write", "send", "receive", "sleep" or "poll"), or empty when it was seen asleep
// in none. Judged by where the process waits, not by the clock, it finds
// the same on a loaded machine as on an idle one.
std::string asleep_before_its_end(pid_t pid, const std::vector<call> &calls,
				  steady::duration guard = 60s);
// Polls until pred holds or the limit passes; gives pred's last value.
bool eventually(const std::function<bool()> &pred, steady::duration limit = 5s);
// Polls, as eventually does, until the process is asleep in that call.
bool waits_in(pid_t pid, call what);

// ---- harness_text.cpp

std::vector<std::string> lines_of(const std::string &text);

// A signal's name, from the C library's abbreviation, in the form the place
// that shows it needs; a signal without an abbreviation (33, say) is shown
// by its number alone.
enum class signal_form {
	row,      // a table row's name: Signal15TERM, Signal33
	numbered, // a verdict's: 15 (TERM), 33
	constant, // a report's, as the headers name it: SIGTERM, signal 33
};
std::string signal_name(int signal, signal_form form);

// The name of a row of a table of cases: its name field. A row of tables
// combined is named by the names of its parts, joined by '_'.
template <class Row>
std::string name_of_row(const Row &row)
{
	if constexpr (requires { row.name; }) {
		return std::string(row.name);
	} else {
		return std::apply(
			[](const auto &...parts) {
				std::string name;
				((name += (name.empty() ? "" : "_") + name_of_row(parts)), ...);
				return name;
			},
			row);
	}
}

// Names each row of a table for GoogleTest, as name_of_row does.
inline constexpr auto row_name = [](const auto &info) { return name_of_row(info.param); };

} // namespace harness

#endif
