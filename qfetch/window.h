#ifndef WINDOW_H
#define WINDOW_H

#include <cstddef>

#include "queue_message.h"

// From the receive on, qfetch may hold the only copy of a message: until it
// has been shown, put back, or written out as lost, no signal that another
// process can send may end the run. Each such signal is caught and kept
// instead; it cuts short the write or the send that waits, so that a reader
// who never reads does not make qfetch deaf, and once the message is safe
// the run ends by it, as it would have ended at once.

// Holds back every signal and catches, from here on, every one that would
// end the run. Called just before the receive, which is made with signals
// still held back, and only when it gives ready: not when such a signal has
// come already, nor when the kernel refused to hold the signals back or to
// catch one, which it says on standard error; then nothing may be taken. A
// signal that comes while qfetch waits for its answer ends it at once, with
// nothing taken.
enum class hold { ready, signal_came, refused };
hold hold_signals();

// Lets in, just after the receive, the signals that hold_signals catches,
// those the parent left blocked included.
void let_signals_in();

// Puts the message back at the tail of its queue, waiting for room in line
// with the other senders for a few seconds at most, and not at all once a
// signal has come to end the run. Gives 0, or the reason it could not:
// EAGAIN when the queue stayed full.
int put_back(int queue, const queue_message &message, std::size_t size);

// Gives standard output a buffer that only flush_output empties: called
// before anything is written to it.
void buffer_output();

// Writes what waits in standard output's buffer, and empties it; gives 0,
// or the reason it could not be written whole. The write waits for its
// reader as long as it takes, until a signal comes that is to end the run;
// a standard output left non-blocking waits as long, in poll.
int flush_output();

// Writes the line that carries a lost message, its one copy, to standard
// error; gives whether it was written whole. The line waits for its reader
// whatever signals come, and once one has come that is to end the run, for
// as long as the put-back may wait for room, and no longer; a standard
// error left non-blocking waits as long.
bool write_lost_line(const char *line, std::size_t size);

// The one way out of the run: gives the status to return from main, unless
// a signal came that ends the run, which then ends it here, by the first
// such signal. Status 4, the one sign that nothing holds the message, is
// kept even then.
int end_run(int status);

#endif
