#ifndef CONTRACT_H
#define CONTRACT_H

// What a run of qfetch may end as, as qfetch.1 says: the one message it took
// shown once, back on the queue intact, or in one lost line, and missing
// only with status 4; the status that names each place; and which signals
// may end it. The soak and the moments test hold every run to it, each
// adding what it knows of the run beforehand.

#include <cstddef>
#include <string>

namespace contract {

// Where the message of a run is at its end.
enum class place { not_taken, shown, back, lost, missing };
const char *name_of(place where); // "not taken", "shown", "back", "lost", "missing"
// The status of a run that exits with its message there.
int status_of(place where);

// What a run's standard error said: nothing, or one line of three forms
// (its output failed and nothing was taken; the message is back; it is
// lost), or something else.
enum class said { nothing, plain, back, lost, unknown };
said what_error_said(const std::string &err);

// Whether a message left in so many places (shown, on the queue, in lost
// lines) keeps the promise, for a run that exited with status 4 or not.
bool accounted(std::size_t copies, bool status_4);

// What breaks the promise in a run that exited with the status, having
// shown so many whole result lines (and so many empty ones) and said what
// it said on a standard error that refused every line or not; empty when
// nothing does.
std::string exit_problem(int status, std::size_t shown, std::size_t empty_lines, said told,
			 bool error_refused);

// What breaks the promise in a run that the signal ended, having shown so
// many result lines and said what it said; was_sent: a process sent it;
// ignored: the run was started with it ignored. Empty when nothing does.
std::string signal_problem(int signal, bool was_sent, bool ignored, std::size_t shown, said told);

} // namespace contract

#endif
