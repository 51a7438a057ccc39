#ifndef QFETCH_SIGNALS_H
#define QFETCH_SIGNALS_H

/*
 * The signals that qfetch leaves to their own actions once it holds a
 * message: SIGKILL, which cannot be caught; the stop signals, which stop
 * the run without losing anything, so that ^Z still works; and those whose
 * default action does not end a process. Every other signal is caught and
 * kept until the message is safe. The program reads the list here: it
 * gives a macro of one argument, which the list calls on each signal in
 * turn. The tests keep a statement of their own, so that a change here shows.
 */
/* clang-format off */
#define QFETCH_LEFT_ALONE(each) \
	each(SIGKILL) \
	each(SIGSTOP) \
	each(SIGTSTP) \
	each(SIGTTIN) \
	each(SIGTTOU) \
	each(SIGCHLD) \
	each(SIGCONT) \
	each(SIGURG) \
	each(SIGWINCH)
/* clang-format on */

#endif
