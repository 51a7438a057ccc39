#ifndef QUEUE_MESSAGE_H
#define QUEUE_MESSAGE_H

#include <cstddef>

// The record that msgsnd and msgrcv are handed: the type, then the text
// directly behind it, as the kernel's struct msgbuf lays them out.
inline constexpr std::size_t queue_text_size = 152;

struct queue_message {
	long mtype;
	char mtext[queue_text_size];
};

static_assert(sizeof(long) == 8, "mtype is a signed 64-bit integer");
static_assert(offsetof(queue_message, mtype) == 0);
static_assert(offsetof(queue_message, mtext) == 8);
static_assert(sizeof(queue_message) == 160);

// Where the two queues' keys come from: ftok derives qpost's from /usr/bin
// and 8, qfetch's from /home and 100. Their top eight bits, the project's
// low eight, are hexadecimal 08 and 64, so two keys that ftok derives
// differ; where it cannot examine a path it gives -1, and where it can
// examine neither, both programs open the queue whose key is -1.
inline constexpr char sender_path[] = "/usr/bin";
inline constexpr int sender_project = 8;
inline constexpr char receiver_path[] = "/home";
inline constexpr int receiver_project = 100;

// Opens, creating it if need be, the queue whose key ftok derives from path
// and project. Gives msgget's result, -1 when the open failed.
int open_queue(const char *path, int project);

#endif
