// Puts messages on qfetch's queue, the one whose key ftok derives from /home
// and 100, making the queue where there is none, as qfetch would: each pair
// of arguments is a type and a text, sent in order. It never waits: a full
// queue is said at once. The tour uses it to give qfetch something to take,
// and so may anyone who tries qfetch by hand.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/msg.h>

#include "program_options.h"
#include "queue_message.h"

namespace {

constexpr char usage[] = "usage: qsend TYPE TEXT [TYPE TEXT ...]\n";

constexpr char what_it_does[] =
	"Puts a message of each TYPE, a whole number from 1 up written in decimal, with\n"
	"its TEXT, of at most 151 bytes, on qfetch's queue, in order and without waiting.";

// Its page is the tour's, which tells of the helpers.
constexpr helper_help help_text{.name = "qsend",
				.what = what_it_does,
				.usage = usage,
				.page = "unixdemos-tour",
				.source = "tour/unixdemos-tour.1"};

// The type that text gives in decimal digits alone, or 0 when it gives none
// from 1 to the largest long: a leading zero is a digit like any other, not
// a sign of octal.
long type_of(const char *text)
{
	if (*text < '0' || *text > '9')
		return 0;
	char *end = nullptr;
	errno = 0;
	long type = std::strtol(text, &end, 10);
	if (*end != '\0' || errno == ERANGE)
		return 0;
	return type;
}

} // namespace

int main(int argc, char *argv[])
{
	if (int status = answer_helper_option(argc, argv, help_text); status >= 0)
		return status;
	if (argc < 3 || argc % 2 == 0) {
		std::fputs(usage, stderr);
		return 2;
	}
	// Every pair is checked before the first is sent, so that a mistake
	// sends nothing.
	for (int i = 1; i < argc; i += 2) {
		if (type_of(argv[i]) <= 0) {
			std::fprintf(
				stderr,
				"qsend: %s: a type is a whole number from 1 to %ld, in decimal\n",
				argv[i],
				LONG_MAX);
			return 2;
		}
		std::size_t length = std::strlen(argv[i + 1]);
		if (length >= queue_text_size) {
			std::fprintf(
				stderr,
				"qsend: the text of type %s is %zu bytes long; at most %zu fit\n",
				argv[i],
				length,
				queue_text_size - 1);
			return 2;
		}
	}
	int queue = open_queue(receiver_path, receiver_project);
	if (queue < 0) {
		std::fprintf(stderr, "qsend: qfetch's queue: %s\n", std::strerror(errno));
		return 1;
	}
	int messages = (argc - 1) / 2;
	for (int i = 1; i < argc; i += 2) {
		queue_message message{};
		message.mtype = type_of(argv[i]);
		std::memcpy(message.mtext, argv[i + 1], std::strlen(argv[i + 1]));
		if (msgsnd(queue, &message, queue_text_size, IPC_NOWAIT) != 0) {
			std::fprintf(stderr,
				     "qsend: sent %d of %d messages; the next, of type %s, was "
				     "not: %s\n",
				     (i - 1) / 2,
				     messages,
				     argv[i],
				     errno == EAGAIN ? "the queue is full" : std::strerror(errno));
			return 1;
		}
	}
	return 0;
}
