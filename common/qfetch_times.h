#ifndef QFETCH_TIMES_H
#define QFETCH_TIMES_H

/*
 * How long qfetch waits for what it must not lose, and how often it wakes
 * meanwhile: the program and the tests read them here.
 *
 * put_back_seconds: how long a message that could not be shown may wait
 *   for room on a full queue before it is given up, and how long its lost
 *   line may then wait for its reader once a signal has come to end the
 *   run.
 * tick_milliseconds: how often a timer ticks while a caught signal waits
 *   to end the run, and once the put-back's time is up: each tick cuts
 *   short the call that waits.
 */
enum {
	qfetch_put_back_seconds = 5,
	qfetch_tick_milliseconds = 10,
};

#endif
