#ifndef QUEUE_PEER_H
#define QUEUE_PEER_H

#include <string>
#include <vector>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/types.h>

// The other side of the programs' queues, made of the system calls alone and
// of raw bytes: the type in the first eight bytes, the text behind it. It
// shares nothing with the programs' own record.
namespace peer {

struct message {
	long type;
	std::string text;
	bool operator==(const message &) const = default;
};

// What every qpost run sends: type 21, and 152 text bytes that are the text
// and zeros.
message qpost_message();

// Sets a limit of this IPC namespace, such as msgmnb; gives the reason
// where it is not allowed, or not done, as in the build's shared namespace.
std::string set_limit(const std::string &name, const std::string &value);

// The two keys, from their paths and numbers written here once more on
// purpose: the peer checks the programs' keys, so it does not take them from
// the programs' own header. cross_peer.cpp, which is built for another
// machine, keeps the same copy for the same reason.
key_t sender_key();   // ftok("/usr/bin", 8)
key_t receiver_key(); // ftok("/home", 100)
// The keys that a program chrooted to the folder root derives: ftok of the
// same paths under root; -1 where root lacks one.
key_t sender_key(const std::string &root);
key_t receiver_key(const std::string &root);

int make_queue(key_t key, int mode); // fails the test if it exists
int find_queue(key_t key);           // -1 if there is none
void send(int queue, long type, const std::string &text);
// Sends the message with msgsnd's flags; false, with errno, when it failed.
bool try_send(int queue, const message &sent, int flags);
// Takes the oldest message that type selects; false when none waits.
bool take(int queue, long type, message &taken);
// Takes every message, oldest first.
std::vector<message> take_all(int queue);
msqid_ds status(int queue);

// The rows of /proc/sysvipc/msg: every queue of this IPC namespace.
struct queue_row {
	key_t key;
	int id;
	int mode;
	unsigned long bytes;
	unsigned long messages;
};
std::vector<queue_row> queues();

} // namespace peer

#endif
