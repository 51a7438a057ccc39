// Shows what waits on a queue of the tour without taking it: each message's
// type and text, or with "bytes" each record as the receive hands it over,
// in hexadecimal. It copies the messages with MSG_COPY and leaves the queue
// as it was. A tool of the tour, installed with it among the package's
// private programs.
//
// usage: qpeek sender|receiver [bytes]

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/ipc.h>
#include <sys/msg.h>

#include "queue_message.h"

namespace {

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

// Sixteen bytes a row, the offset first and the printable characters last;
// a row of zeros after a row of zeros stands as "*", but for the last row.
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

} // namespace

int main(int argc, char *argv[])
{
	bool sender = argc >= 2 && std::strcmp(argv[1], "sender") == 0;
	bool receiver = argc >= 2 && std::strcmp(argv[1], "receiver") == 0;
	bool bytes = argc == 3 && std::strcmp(argv[2], "bytes") == 0;
	if ((!sender && !receiver) || argc > 3 || (argc == 3 && !bytes)) {
		std::fputs("usage: qpeek sender|receiver [bytes]\n", stderr);
		return 2;
	}
	key_t key =
		sender ? ftok(sender_path, sender_project) : ftok(receiver_path, receiver_project);
	int queue = msgget(key, 0);
	if (queue < 0) {
		std::printf("  (no queue with the key 0x%08x)\n", static_cast<unsigned>(key));
		return 0;
	}
	static record message;
	long index = 0;
	for (;; ++index) {
		ssize_t n =
			msgrcv(queue, &message, sizeof message.text, index, IPC_NOWAIT | MSG_COPY);
		if (n < 0)
			break;
		auto size = static_cast<std::size_t>(n);
		if (bytes) {
			std::printf("  message %ld: %zu bytes of type, %zu of text\n",
				    index + 1,
				    sizeof message.type,
				    size);
			dump(reinterpret_cast<const unsigned char *>(&message.type),
			     sizeof message.type,
			     0);
			dump(message.text, size, sizeof message.type);
		} else {
			int shown = static_cast<int>(
				strnlen(reinterpret_cast<char *>(message.text), size));
			std::printf("  type %-3ld %.*s\n",
				    message.type,
				    shown,
				    reinterpret_cast<char *>(message.text));
		}
	}
	if (errno != ENOMSG) {
		std::perror("qpeek: msgrcv with MSG_COPY");
		return 1;
	}
	if (index == 0)
		std::puts("  (empty)");
	return 0;
}
