// Shows what waits on one of the package's two queues without taking it:
// each message's type and text, oldest first, or with "bytes" each record
// byte by byte, as a receive would hand it over. It copies the messages
// with MSG_COPY, which leaves the queue as it was. The tour shows its
// queues with it, and anyone may run it to see them: any user may have sent
// what they hold, so a terminal is shown each text as qfetch shows it
// (shown_text.h), never sent it.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include "program_options.h"
#include "queue_message.h"
#include "shown_text.h"

namespace {

constexpr char usage[] = "usage: qpeek qpost|qfetch [bytes]\n";

constexpr char what_it_does[] =
	"Shows what waits on qpost's queue or qfetch's, oldest first, without taking it:\n"
	"each message's type and text, or with bytes each record byte by byte.";

// Its page is the tour's, which tells of the helpers.
constexpr helper_help help_text{.name = "qpeek",
				.what = what_it_does,
				.usage = usage,
				.page = "unixdemos-tour",
				.source = "tour/unixdemos-tour.1"};

struct record {
	long type;
	unsigned char text[65536];
};

bool zeros(const unsigned char *bytes, std::size_t n)
{
	for (std::size_t i = 0; i < n; ++i)
		if (bytes[i] != 0)
			return false;
	return true;
}

// Sixteen bytes a row: the offset of the first in the record, in decimal,
// the bytes in hexadecimal, then the bytes as text. A row of zeros after a
// row of zeros stands as "*", but for the last row, which shows where the
// record ends.
void dump(const unsigned char *bytes, std::size_t size, std::size_t offset)
{
	bool starred = false;
	for (std::size_t at = 0; at < size; at += 16) {
		std::size_t n = size - at < 16 ? size - at : 16;
		if (at + n < size && at >= 16 && zeros(bytes + at - 16, 16 + n)) {
			if (!starred)
				std::puts("     *");
			starred = true;
			continue;
		}
		starred = false;
		std::printf("  %4zu ", offset + at);
		for (std::size_t i = 0; i < 16; ++i) {
			if (i < n)
				std::printf(" %02x", bytes[at + i]);
			else
				std::printf("   ");
		}
		std::printf("  ");
		for (std::size_t i = 0; i < n; ++i) {
			unsigned char c = bytes[at + i];
			std::putchar(c >= 0x20 && c < 0x7f ? c : '.');
		}
		std::putchar('\n');
	}
}

// One line for a copy that failed, by its reason.
void copy_failed(const char *name, int queue, long index, int error)
{
	if (error == EACCES)
		std::fprintf(stderr,
			     "qpeek: you may not read %s's queue (id %d): %s\n",
			     name,
			     queue,
			     std::strerror(error));
	else if (error == ENOSYS)
		std::fprintf(stderr,
			     "qpeek: this kernel cannot copy a message off a queue (MSG_COPY needs "
			     "CONFIG_CHECKPOINT_RESTORE): %s\n",
			     std::strerror(error));
	else
		std::fprintf(stderr,
			     "qpeek: copying message %ld of %s's queue (id %d): %s\n",
			     index + 1,
			     name,
			     queue,
			     std::strerror(error));
}

} // namespace

int main(int argc, char *argv[])
{
	if (int status = answer_helper_option(argc, argv, help_text); status >= 0)
		return status;
	bool qpost = argc >= 2 && std::strcmp(argv[1], "qpost") == 0;
	bool qfetch = argc >= 2 && std::strcmp(argv[1], "qfetch") == 0;
	bool bytes = argc == 3 && std::strcmp(argv[2], "bytes") == 0;
	if ((!qpost && !qfetch) || argc > 3 || (argc == 3 && !bytes)) {
		std::fputs(usage, stderr);
		return 2;
	}
	const char *name = argv[1];
	// A pipe or a file gets each text's own bytes, with no look at the
	// locale; the record byte by byte shows printing ASCII alone.
	bool terminal = !bytes && isatty(STDOUT_FILENO) != 0;
	if (terminal)
		read_terminal_characters();
	key_t key =
		qpost ? ftok(sender_path, sender_project) : ftok(receiver_path, receiver_project);
	int queue = msgget(key, 0);
	if (queue < 0) {
		if (errno == ENOENT)
			std::fprintf(
				stderr,
				"qpeek: there is no %s's queue (no queue has the key 0x%08x)\n",
				name,
				static_cast<unsigned>(key));
		else
			std::fprintf(stderr, "qpeek: %s's queue: %s\n", name, std::strerror(errno));
		return 1;
	}
	static record message;
	int status = 0;
	long index = 0;
	for (;; ++index) {
		ssize_t n =
			msgrcv(queue, &message, sizeof message.text, index, IPC_NOWAIT | MSG_COPY);
		if (n < 0) {
			// The copy of a message past the last fails with ENOMSG.
			if (errno != ENOMSG) {
				copy_failed(name, queue, index, errno);
				status = 1;
			} else if (index == 0) {
				std::puts("  (empty)");
			}
			break;
		}
		auto size = static_cast<std::size_t>(n);
		if (bytes) {
			std::printf("  message %ld: %zu bytes of type, %zu of text\n",
				    index + 1,
				    sizeof message.type,
				    size);
			std::printf("offset  bytes in hexadecimal%29sas text\n", "");
			dump(reinterpret_cast<const unsigned char *>(&message.type),
			     sizeof message.type,
			     0);
			dump(message.text, size, sizeof message.type);
		} else if (terminal) {
			static char text[shown_size(sizeof message.text)];
			for_a_terminal(message.text, size, text);
			std::printf("  type %-3ld %s\n", message.type, text);
		} else {
			int shown = static_cast<int>(
				strnlen(reinterpret_cast<char *>(message.text), size));
			std::printf("  type %-3ld %.*s\n",
				    message.type,
				    shown,
				    reinterpret_cast<char *>(message.text));
		}
	}
	if (std::fflush(stdout) == 0 && ferror_unlocked(stdout) == 0)
		return status;
	std::fprintf(stderr, "qpeek: standard output: %s\n", std::strerror(errno));
	return 1;
}
