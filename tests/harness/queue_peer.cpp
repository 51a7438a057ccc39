/*
 * Acts as the far end of a message queue, so that a test can create, fill, empty and inspect
 * queues without the programs' own code. Keys lead to queue numbers, which the sending, taking and
 * status calls work on; the state itself stays in the kernel. Calls that must succeed record a
 * test failure, while the others hand the failure back to the caller.
 */
#include "queue_peer.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "harness.h"

namespace peer {

message qpost_message()
{
	// The text has 17 characters, so 135 zeros fill it up to 152.
	return {21, std::string("not your birthday") + std::string(152 - 17, '\0')};
}

std::string set_limit(const std::string &name, const std::string &value)
{
	if (harness::sharing_build_ipc())
		return "the tests share the build's IPC namespace, whose limits they leave as "
		       "they are";
	std::ofstream file("/proc/sys/kernel/" + name);
	file << value;
	// The kernel sees the value only when the buffer is flushed, so a refusal shows in the
	// stream's state only after this. A failed open is caught by the same check.
	file.flush();
	if (!file)
		return "cannot write /proc/sys/kernel/" + name;
	return {};
}

key_t sender_key()
{
	return sender_key("");
}

key_t receiver_key()
{
	return receiver_key("");
}

key_t sender_key(const std::string &root)
{
	return ftok((root + "/usr/bin").c_str(), 8);
}

key_t receiver_key(const std::string &root)
{
	return ftok((root + "/home").c_str(), 100);
}

int make_queue(key_t key, int mode)
{
	int queue = msgget(key, IPC_CREAT | IPC_EXCL | mode);
	EXPECT_GE(queue, 0) << "msgget: " << std::strerror(errno);
	return queue;
}

int find_queue(key_t key)
{
	return msgget(key, 0);
}

bool try_send(int queue, const message &sent, int flags)
{
	// msgsnd's size leaves out the type: a text of 152 bytes is passed as 152, though the record
	// has 160 where long is eight bytes.
	std::string record(sizeof sent.type, '\0');
	std::memcpy(record.data(), &sent.type, sizeof sent.type);
	record += sent.text;
	return msgsnd(queue, record.data(), sent.text.size(), flags) == 0;
}

void send(int queue, long type, const std::string &text)
{
	// With IPC_NOWAIT a full queue fails the test instead of blocking it.
	EXPECT_TRUE(try_send(queue, {type, text}, IPC_NOWAIT))
		<< "msgsnd: " << std::strerror(errno);
}

bool take(int queue, long type, message &taken)
{
	std::string record(sizeof(long) + 65536, '\0');
	ssize_t n = msgrcv(queue, record.data(), record.size() - sizeof(long), type, IPC_NOWAIT);
	if (n < 0)
		return false;
	std::memcpy(&taken.type, record.data(), sizeof taken.type);
	taken.text = record.substr(sizeof(long), static_cast<std::size_t>(n));
	return true;
}

std::vector<message> take_all(int queue)
{
	std::vector<message> all;
	message one;
	while (take(queue, 0, one))
		all.push_back(one);
	return all;
}

msqid_ds status(int queue)
{
	msqid_ds ds{};
	EXPECT_EQ(msgctl(queue, IPC_STAT, &ds), 0) << "msgctl: " << std::strerror(errno);
	return ds;
}

std::vector<queue_row> queues()
{
	std::vector<queue_row> rows;
	std::ifstream table("/proc/sysvipc/msg");
	std::string line;
	std::getline(table, line); // the heading
	while (std::getline(table, line)) {
		std::istringstream fields(line);
		queue_row row{};
		// The mode alone is octal in this table; without the return to decimal the counts would be
		// misread.
		fields >> row.key >> row.id >> std::oct >> row.mode >> std::dec >> row.bytes >>
			row.messages;
		if (fields)
			rows.push_back(row);
	}
	return rows;
}

} // namespace peer
