#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/msg.h>
#include <sys/types.h>
#include <unistd.h>

#include "program_options.h"
#include "queue_message.h"
#include "shown_text.h"
#include "window.h"

namespace {

// What the program does, as --help says it.
constexpr char what_it_does[] =
	"Asks which message type to read, then takes, without waiting, at most one\n"
	"message that it selects from the System V message queue whose key ftok\n"
	"derives from /home and 100, and shows its text.";

// A message's text with some of its bytes written as a backslash and three
// octal digits (shown_text.h): four bytes at most for each byte of mtext.
using quoted_text = char[queue_text_size * 4 + 1];

// The lost line: its words, two reasons of at most 127 bytes, the type, the
// length and the quoted text.
using lost_line = char[160 + 2 * 127 + sizeof(quoted_text)];

// The bytes of a lost message as its line gives them, up to the last that
// is not zero: each printing ASCII byte as itself, every other byte, and
// each backslash and double quote, escaped.
void quote(const queue_message &message, std::size_t size, quoted_text &text)
{
	std::size_t kept = size;
	while (kept > 0 && message.mtext[kept - 1] == '\0')
		--kept;
	std::size_t end = 0;
	for (std::size_t i = 0; i < kept; ++i) {
		auto byte = static_cast<unsigned char>(message.mtext[i]);
		if (byte >= ' ' && byte <= '~' && byte != '\\' && byte != '"')
			text[end++] = static_cast<char>(byte);
		else
			end = escape(byte, text, end);
	}
	text[end] = '\0';
}

// What the question gave: the type to read, whether it was answered with
// one, and the reason it could not be asked (0 when it was). Whether
// standard output is a terminal is found as the question is written: it
// says how the answer's message is to be shown.
struct question {
	long type = 0;
	bool answered = false;
	int output_error = 0;
	bool terminal = false;
};

// Ask. On a terminal the prompt is written at once; a question that could
// not be asked gets no answer, and nothing is taken.
question ask()
{
	question asked;
	buffer_output();
	puts("which mtype do you want to read ");
	// Whatever a queue holds, any user may have put there: a terminal is
	// shown it, never sent it. A pipe or a file gets its bytes.
	asked.terminal = isatty(STDOUT_FILENO) != 0;
	// A terminal is asked at once, and so is one that has hung up, which
	// answers EIO. A pipe or a file gets the question with the answer's
	// line, together at the end, as a stream writes where it is not a
	// terminal's.
	if (asked.terminal || errno == EIO)
		asked.output_error = flush_output();
	if (asked.output_error != 0)
		return asked;
	// scanf converts with strtol, which clamps a number out of range and
	// says so only through errno; such an answer selects nothing, and so
	// does one whose reading was cut short by an input error.
	errno = 0;
	int converted = scanf("%ld", &asked.type); // NOLINT(cert-err34-c)
	asked.answered = converted == 1 && errno != ERANGE && ferror_unlocked(stdin) == 0;
	// Which characters the terminal prints is the user's locale's to say;
	// read once the answer is, so that it has no say in the reading, and
	// only for a terminal, so that a pipe or a file costs nothing more.
	if (asked.terminal)
		read_terminal_characters();
	return asked;
}

// Take, into a cleared record, at most the message that was asked for.
// Signals are held back around the receive: one that has come by then
// ends the run with nothing taken, and from then on one is kept; where
// they cannot be held back or caught, nothing is taken either. Gives in
// received the bytes the receive placed, -1 when it took none.
hold take(int queue, const question &asked, queue_message &message, ssize_t &received)
{
	hold taking = hold_signals();
	received = -1;
	if (taking == hold::refused)
		return taking;
	if (asked.answered && taking == hold::ready)
		received = msgrcv(queue, &message, queue_text_size, asked.type, IPC_NOWAIT);
	let_signals_in();
	return taking;
}

// Show, with a text bounded by what the receive placed, so nothing past
// the message and nothing past mtext is shown. Gives 0 when the line
// reached standard output, else why it did not (why the question did not,
// first).
int show(const question &asked, const queue_message &message, ssize_t received)
{
	int shown = received > 0 ? static_cast<int>(received) : 0;
	if (asked.terminal) {
		quoted_text text;
		for_a_terminal(reinterpret_cast<const unsigned char *>(message.mtext),
			       static_cast<std::size_t>(shown),
			       text);
		printf("message rcvd is %s\n", text);
	} else {
		printf("message rcvd is %.*s\n", shown, message.mtext);
	}
	int error = flush_output();
	return asked.output_error != 0 ? asked.output_error : error;
}

// Keep a message whose line did not reach its reader: put it back,
// unchanged, at the tail of its queue, or else write it out as lost.
// Gives the run's status.
int keep(int queue, const queue_message &message, std::size_t size, int output_error)
{
	int put_error = put_back(queue, message, size);
	if (put_error == 0) {
		fprintf(stderr,
			"qfetch: standard output: %s; the message is back on the queue\n",
			strerror(output_error));
		return 2;
	}

	// The message is lost, so this line is its one copy, with its type and
	// its length. Each reason has a buffer of its own: the text of an error
	// number that the C library does not know is made in one that strerror
	// reuses. Where standard error refuses the line, nothing holds the
	// message any more.
	quoted_text text;
	quote(message, size, text);
	char output_reason[128], put_reason[128];
	lost_line line;
	int length = snprintf(
		line,
		sizeof line,
		"qfetch: standard output: %s; the message is lost: %s; type %ld, %zu bytes: "
		"\"%s\"\n",
		strerror_r(output_error, output_reason, sizeof output_reason),
		strerror_r(put_error, put_reason, sizeof put_reason),
		message.mtype,
		size,
		text);
	return write_lost_line(line, static_cast<std::size_t>(length)) ? 3 : 4;
}

} // namespace

int main(int argc, char *argv[])
{
	if (int status = answer_option(argc, argv, {.name = "qfetch", .what = what_it_does});
	    status >= 0)
		return status;

	// A reader that has gone, and a file that may grow no more, must show
	// as failed writes below, not end the run between the receive and the
	// put-back.
	constexpr int ignored[] = {SIGPIPE, SIGXFSZ};
	for (int signal : ignored)
		if (std::signal(signal, SIG_IGN) == SIG_ERR) {
			fprintf(stderr,
				"qfetch: cannot ignore signal %d: %s\n",
				signal,
				strerror(errno));
			return 1;
		}

	int queue = open_queue(receiver_path, receiver_project);
	question asked = ask();
	queue_message message{};
	ssize_t received = -1;
	if (take(queue, asked, message, received) != hold::ready)
		return end_run(1);
	int output_error = show(asked, message, received);
	if (output_error == 0)
		return end_run(received >= 0 ? 0 : 1);
	if (received < 0) {
		fprintf(stderr, "qfetch: standard output: %s\n", strerror(output_error));
		return end_run(1);
	}
	return end_run(keep(queue, message, static_cast<std::size_t>(received), output_error));
}
