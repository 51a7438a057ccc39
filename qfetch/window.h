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

// Catches, from here on, every signal that would end the run. Called just
// before the receive: a signal that comes while qfetch waits for its answer
// ends it at once, with nothing taken.
void hold_signals();

// Puts the message back at the tail of its queue, waiting for room in line
// with the other senders for a few seconds at most. Gives 0, or the reason
// it could not: EAGAIN when the queue stayed full.
int put_back(int queue, const queue_message &message, std::size_t size);

// The one way out of the run: gives the status to return from main, unless
// a signal came that ends the run, which then ends it here, by that signal.
int end_run(int status);

#endif
