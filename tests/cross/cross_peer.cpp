// The other side of the queues for tests/cross/cross_check.sh, built for the
// machine that runs the check, so that both builds under comparison meet
// the same peer. Raw bytes: the type in the first eight bytes, the text
// behind it.
//
// usage: cross_peer send TYPE LENGTH TEXT   puts TEXT on qfetch's queue,
//                                           cut or padded with zeros to
//                                           LENGTH bytes
//        cross_peer dump                    shows every queue of the IPC
//                                           namespace, then takes and
//                                           shows each message in hex

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/ipc.h>
#include <sys/msg.h>

namespace {

constexpr std::size_t most = 65536;

struct record {
	long type;
	unsigned char text[most];
};

int send(const char *type, const char *length, const char *text)
{
	static record message;
	message.type = std::strtol(type, nullptr, 10);
	std::size_t size = std::strtoul(length, nullptr, 10);
	std::size_t given = std::strlen(text);
	if (size > most)
		return 2;
	std::memcpy(message.text, text, given < size ? given : size);
	int queue = msgget(ftok("/home", 100), IPC_CREAT | 0666);
	if (msgsnd(queue, &message, size, IPC_NOWAIT) != 0) {
		std::perror("cross_peer: msgsnd");
		return 1;
	}
	return 0;
}

int dump()
{
	// key, identifier, mode, bytes, messages, as /proc/sysvipc/msg has them
	std::FILE *table = std::fopen("/proc/sysvipc/msg", "r");
	if (table == nullptr)
		return 1;
	char line[512];
	// The first line names the columns; the fortified fgets must be checked.
	if (std::fgets(line, sizeof line, table) == nullptr)
		return 1;
	while (std::fgets(line, sizeof line, table) != nullptr) {
		char *at = line;
		long key = std::strtol(at, &at, 10);
		long id = std::strtol(at, &at, 10);
		unsigned long mode = std::strtoul(at, &at, 8);
		unsigned long bytes = std::strtoul(at, &at, 10);
		unsigned long messages = std::strtoul(at, &at, 10);
		if (at == line)
			continue;
		std::printf("queue 0x%08x mode %lo bytes %lu messages %lu\n",
			    static_cast<unsigned>(key),
			    mode,
			    bytes,
			    messages);
		static record message;
		ssize_t n;
		while ((n = msgrcv(static_cast<int>(id), &message, most, 0, IPC_NOWAIT)) >= 0) {
			std::printf("  type %ld, %zd bytes:", message.type, n);
			for (ssize_t i = 0; i < n; ++i)
				std::printf(" %02x", message.text[i]);
			std::printf("\n");
		}
	}
	std::fclose(table);
	return 0;
}

} // namespace

int main(int argc, char *argv[])
{
	if (argc == 5 && std::strcmp(argv[1], "send") == 0)
		return send(argv[2], argv[3], argv[4]);
	if (argc == 2 && std::strcmp(argv[1], "dump") == 0)
		return dump();
	std::fputs("usage: cross_peer send TYPE LENGTH TEXT | cross_peer dump\n", stderr);
	return 2;
}
