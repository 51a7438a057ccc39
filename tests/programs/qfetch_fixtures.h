#ifndef QFETCH_FIXTURES_H
#define QFETCH_FIXTURES_H

// What the tests of qfetch share: its prompt, its queue with two messages
// waiting, and an output that stalls.

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "harness.h"
#include "qfetch_times.h"
#include "queue_peer.h"

namespace fixtures {

// How long qfetch's put-back may wait for room, and its lost line for its
// reader once a signal has come.
inline constexpr std::chrono::seconds put_back_bound{qfetch_put_back_seconds};

inline const std::string prompt = "which mtype do you want to read \n";
// What a result line starts with, before the text it shows.
inline const std::string result_head = "message rcvd is ";

// The parts of the line that says a result line failed: its start, and
// where the message went.
inline const std::string output_failed = "qfetch: standard output: ";
inline const std::string back_on_queue = "; the message is back on the queue\n";
inline const std::string message_lost = "; the message is lost: ";

// What a run that shows text writes, prompt included.
std::string result_line(const std::string &text);

// qfetch's queue, made for the test.
int receiver_queue();

// The queue holds, oldest first, a type-5 message whose bytes run past a
// zero byte, and a type-3 one.
inline const peer::message five = {5, std::string("five\0and more", 13)};
inline const peer::message three = {3, "three"};
int waiting_five_and_three();

// How the lost line writes five's bytes.
inline const std::string five_as_written = "type 5, 13 bytes: \"five\\000and more\"";

// The lines that say where five went when the result line failed.
std::string five_back(const std::string &reason);
std::string five_lost(const std::string &output_reason, const std::string &put_reason);

// Decodes the text of a lost line: printable bytes stand as they are, every
// other byte is a backslash and three octal digits.
std::string decoded(const std::string &written);

// The tests' own statement of the signals that qfetch leaves alone, written
// from qfetch.1 and not read from the program's list (common/qfetch_signals.h),
// so that a signal dropped from or added to that list is seen. Those whose
// default action leaves a process running, which none of them may change:
inline constexpr int harmless_signals[] = {SIGURG, SIGWINCH, SIGCHLD, SIGCONT};
// and SIGKILL, which cannot be caught, and the stop signals, which stop the
// run without ending it.
inline constexpr int unending_signals[] = {SIGKILL, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU};

// Whether the signal is one of the harmless ones.
bool harmless(int signal);

// Whether the signal, sent while qfetch holds a message, ends the run once
// the message is safe: 1 to 64 but those left alone above, and SIGPIPE and
// SIGXFSZ, which qfetch ignores from its first step on.
bool ends_qfetch(int signal);

// In a child before exec: no signal may be queued, so that no timer can be
// made (RLIMIT_SIGPENDING 0); ends the child with status 125 where the limit
// cannot be set.
void no_queued_signals();

// A pipe whose buffer is already full, so that a write to it waits until
// its reader reads or goes.
struct stalled_pipe {
	int ends[2] = {-1, -1};
	stalled_pipe();
	~stalled_pipe();
	stalled_pipe(const stalled_pipe &) = delete;
	stalled_pipe &operator=(const stalled_pipe &) = delete;
	void close_end(int end);
	// Runs qfetch with its standard output on the pipe, every signal at
	// its default, as from a shell.
	harness::launch fetching(const std::string &answer) const;
	// Reads the pipe to its end, past all that stalled it first.
	std::string drain();
};

// qfetch, started with an answer, with its line on a stalled pipe; adjust
// may change how it is started (its command line, its environment, what
// its child does before exec, standard output's set-up included).
struct stalled_fetch {
	stalled_pipe output;
	harness::pipe_run receiver;
	explicit stalled_fetch(const std::string &answer,
			       const std::function<void(harness::launch &)> &adjust = nullptr);
	// Whether its line came to wait on the pipe.
	bool waits() const;
};

} // namespace fixtures

#endif
