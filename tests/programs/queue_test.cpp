// How the two queue programs find, create and share their queues.

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>

#include <cstring>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "qfetch_fixtures.h"
#include "queue_peer.h"

using harness::launch;
using harness::run;

namespace {

const std::string success = "sending : Success\n";
const std::string nothing_taken = fixtures::result_line("");

const peer::queue_row *row_with_key(const std::vector<peer::queue_row> &rows, key_t key)
{
	for (const peer::queue_row &row : rows)
		if (row.key == key)
			return &row;
	return nullptr;
}

} // namespace

TEST(QueueOpening, FirstRunsCreateOneQueueEachWithTheirKeysAndMode0666)
{
	ENTER_PRIVATE_IPC();
	// msgget takes the mode as given; the creator's umask plays no part.
	mode_t old_mask = umask(077);
	harness::outcome sender = run({.argv = {QPOST}});
	harness::outcome receiver = run({.argv = {QFETCH}, .input = "0\n"});
	umask(old_mask);
	EXPECT_EQ(sender.err, success);
	EXPECT_EQ(receiver.out, nothing_taken);

	std::vector<peer::queue_row> rows = peer::queues();
	ASSERT_EQ(rows.size(), 2u);
	const peer::queue_row *posted = row_with_key(rows, peer::sender_key());
	const peer::queue_row *fetched = row_with_key(rows, peer::receiver_key());
	ASSERT_NE(posted, nullptr);
	ASSERT_NE(fetched, nullptr);
	EXPECT_EQ(static_cast<unsigned>(posted->key) >> 24, 0x08u);
	EXPECT_EQ(static_cast<unsigned>(fetched->key) >> 24, 0x64u);
	EXPECT_EQ(posted->mode, 0666);
	EXPECT_EQ(fetched->mode, 0666);
	EXPECT_EQ(posted->messages, 1u);
	EXPECT_EQ(fetched->messages, 0u);
}

TEST(QueueOpening, LaterRunsReuseTheQueueOfTheFirst)
{
	ENTER_PRIVATE_IPC();
	for (int i = 0; i < 3; ++i) {
		run({.argv = {QPOST}});
		run({.argv = {QFETCH}, .input = "99\n"});
	}
	std::vector<peer::queue_row> rows = peer::queues();
	ASSERT_EQ(rows.size(), 2u);
	int queue = peer::find_queue(peer::sender_key());
	ASSERT_GE(queue, 0);
	EXPECT_EQ(row_with_key(rows, peer::sender_key())->id, queue);
	EXPECT_EQ(peer::status(queue).msg_qnum, 3u);
}

TEST(QueueOpening, FortyConcurrentSendersLeaveFortyMessages)
{
	ENTER_PRIVATE_IPC();
	// All forty are started before the first is waited for.
	std::vector<std::unique_ptr<harness::pipe_run>> senders;
	for (int i = 0; i < 40; ++i)
		senders.push_back(std::make_unique<harness::pipe_run>(launch{.argv = {QPOST}}));
	for (auto &sender : senders) {
		harness::outcome outcome = sender->finish();
		EXPECT_EQ(outcome.err, success);
		EXPECT_TRUE(outcome.exited_with(0));
	}

	ASSERT_EQ(peer::queues().size(), 1u);
	std::vector<peer::message> all = peer::take_all(peer::find_queue(peer::sender_key()));
	ASSERT_EQ(all.size(), 40u);
	for (const peer::message &message : all)
		EXPECT_EQ(message, peer::qpost_message());
}

TEST(QueueOpening, AForeignQueueKeepsItsModeAndOwnerAndMessages)
{
	ENTER_PRIVATE_IPC();
	int queue = peer::make_queue(peer::sender_key(), 0640);
	peer::send(queue, 4, "mine");
	ASSERT_EQ(run({.argv = {QPOST}}).err, success);
	msqid_ds ds = peer::status(queue);
	EXPECT_EQ(ds.msg_perm.mode & 0777, 0640u);
	EXPECT_EQ(ds.msg_perm.uid, geteuid());
	EXPECT_EQ(ds.msg_qnum, 2u);
}

// The queues belong to root and let nobody else in; uid 65534 may not open
// them, so its send and its receive are made on the identifier -1.
TEST(QueueOpening, AQueueTheUserMayNotReadAndWriteIsNotOpened)
{
	ENTER_PRIVATE_IPC();
	REQUIRE_USER_SWITCH();
	int posted = peer::make_queue(peer::sender_key(), 0600);
	int fetched = peer::make_queue(peer::receiver_key(), 0600);
	peer::send(posted, 21, "root's own");
	peer::send(fetched, 1, "root's own");

	harness::outcome sender = run({.argv = {QPOST}, .user = harness::nobody});
	EXPECT_EQ(sender.out, "");
	EXPECT_EQ(sender.err, "sending : Invalid argument\n");
	EXPECT_TRUE(sender.exited_with(1));

	harness::outcome receiver =
		run({.argv = {QFETCH}, .input = "0\n", .user = harness::nobody});
	EXPECT_EQ(receiver.out, nothing_taken);
	EXPECT_EQ(receiver.err, "");
	EXPECT_TRUE(receiver.exited_with(1));

	for (int queue : {posted, fetched}) {
		msqid_ds ds = peer::status(queue);
		EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);
		EXPECT_EQ(ds.msg_perm.uid, 0u);
		EXPECT_EQ(ds.msg_qnum, 1u);
	}
}

TEST(QueueOpening, WhenNoQueueCanBeMadeTheSendAndReceiveFail)
{
	ENTER_PRIVATE_IPC();
	if (std::string why = peer::set_limit("msgmni", "0"); !why.empty())
		SKIP_BECAUSE("cannot set kernel.msgmni: " + why);

	harness::outcome sender = run({.argv = {QPOST}});
	EXPECT_EQ(sender.err, "sending : Invalid argument\n");
	EXPECT_TRUE(sender.exited_with(1));

	harness::outcome receiver = run({.argv = {QFETCH}, .input = "0\n"});
	EXPECT_EQ(receiver.out, nothing_taken);
	EXPECT_EQ(receiver.err, "");
	EXPECT_TRUE(receiver.exited_with(1));
	EXPECT_TRUE(peer::queues().empty());
}

namespace {

// The sanitizers' run-time reads /proc, which a minimal root lacks; a
// sanitized program is lent it by a bind mount, in a mount namespace of the
// child's own, whose mounts must not reach the machine's.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool needs_proc = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool needs_proc = true;
#else
constexpr bool needs_proc = false;
#endif
#else
constexpr bool needs_proc = false;
#endif

// Makes the calling process's mounts its own: a mount namespace of its own,
// none of whose mounts propagate out. This fails where / is not a mount
// point (a build root entered by chroot).
bool own_mounts()
{
	return unshare(CLONE_NEWNS) == 0 &&
		mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Empty when a child can have mounts of its own, else why not.
std::string private_mounts_refused()
{
	pid_t child = fork();
	if (child == 0)
		_exit(own_mounts() ? 0 : errno);
	int status = 0;
	if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
		return "cannot try a private mount namespace";
	if (WEXITSTATUS(status) == 0)
		return "";
	return std::string(
		       "a sanitized program needs /proc in the minimal root, and no private mount "
		       "namespace can be had to lend it in (is / a mount point?): ") +
		std::strerror(WEXITSTATUS(status));
}

// Empty when a child can enter a root of its own by chroot, which needs root
// or a user namespace in which it is root, else why not.
std::string chroot_refused()
{
	pid_t child = fork();
	if (child == 0)
		_exit(chroot("/") == 0 ? 0 : errno);
	int status = 0;
	if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
		return "cannot try chroot";
	if (WEXITSTATUS(status) == 0)
		return "";
	return std::string("entering the minimal root by chroot needs root, or a user "
			   "namespace, which this test cannot have here: ") +
		std::strerror(WEXITSTATUS(status));
}

} // namespace

// A root made of the program and the libraries it loads, and of "/usr/bin"
// and "/home" only where a case asks for them.
class MinimalRoot : public ::testing::Test {
protected:
	std::filesystem::path root;

	void SetUp() override
	{
		char name[] = "/tmp/unixdemos-root-XXXXXX";
		ASSERT_NE(mkdtemp(name), nullptr);
		root = name;
		std::filesystem::permissions(root, std::filesystem::perms(0755));
		std::filesystem::create_directory(root / "proc");
		for (const char *program : {QPOST, QFETCH})
			install(program, std::filesystem::path(program).filename());
	}

	void TearDown() override
	{
		std::error_code ignored;
		// A coverage build's counts, written inside the root (see
		// in_root), are kept for the coverage report.
		if (const char *runs = std::getenv("UNIXDEMOS_GCOV_RUNS");
		    runs != nullptr && std::filesystem::exists(root / "counts")) {
			std::filesystem::create_directories(runs, ignored);
			std::string kept = std::string(runs) + "/root-XXXXXX";
			if (mkdtemp(kept.data()) != nullptr)
				std::filesystem::copy(root / "counts",
						      kept,
						      std::filesystem::copy_options::recursive,
						      ignored);
		}
		std::filesystem::remove_all(root, ignored);
	}

	void make(const std::string &folder) { std::filesystem::create_directories(root / folder); }

	launch in_root(const std::string &program, const std::string &input = {})
	{
		std::string folder = root;
		// In a coverage build the program writes its counts at the build
		// folder's path inside the root, which would make the folders a
		// case leaves out when the build lies under /home: they go to
		// /counts instead.
		auto enter = [folder] {
			bool lent = !needs_proc ||
				(own_mounts() &&
				 mount("/proc",
				       (folder + "/proc").c_str(),
				       nullptr,
				       MS_BIND | MS_REC,
				       nullptr) == 0);
			if (!lent || chroot(folder.c_str()) != 0 || chdir("/") != 0) {
				std::perror("cannot enter the minimal root");
				_exit(125);
			}
		};
		launch how = {.argv = {"/" + program}, .input = input, .in_child = enter};
		if (std::getenv("UNIXDEMOS_GCOV_RUNS") != nullptr)
			how.env.emplace_back("GCOV_PREFIX=/counts");
		return how;
	}

private:
	void install(const std::string &program, const std::string &name)
	{
		std::filesystem::copy_file(program, root / name);
		std::istringstream words(harness::output_of({"ldd", program}));
		for (std::string word; words >> word;) {
			if (word.front() != '/')
				continue;
			std::filesystem::path target = root / word.substr(1);
			std::filesystem::create_directories(target.parent_path());
			std::filesystem::copy_file(
				word, target, std::filesystem::copy_options::skip_existing);
		}
	}
};

// The paths that the root holds, and what the programs then do. The key of
// the queue each program makes, and its mode, 0666, follow from the paths.
struct examinable_case {
	const char *name;
	bool usr_bin = false; // the root holds /usr/bin
	bool home = false;    // the root holds /home
	const char *sender_error;
	std::string fetched; // what qfetch answered 21 shows: what qpost sent, or nothing
	int fetch_status;
	std::size_t queues;     // how many there are at the end
	unsigned long messages; // how many they hold between them
};

class KeyMinusOne : public MinimalRoot, public ::testing::WithParamInterface<examinable_case> {};

TEST_P(KeyMinusOne, QueueIsSharedOnlyWhenNeitherPathCanBeExamined)
{
	ENTER_PRIVATE_IPC();
	if (std::string why = chroot_refused(); !why.empty())
		SKIP_BECAUSE(why);
	if (std::string why = needs_proc ? private_mounts_refused() : ""; !why.empty())
		SKIP_BECAUSE(why);
	const examinable_case &c = GetParam();
	if (c.usr_bin)
		make("usr/bin");
	if (c.home)
		make("home");

	// The key of each program's queue: ftok's of its path and project as
	// the root holds them, -1 where the root lacks the path.
	key_t posted_key = c.usr_bin ? peer::sender_key(root) : -1;
	key_t fetched_key = c.home ? peer::receiver_key(root) : -1;
	ASSERT_TRUE(!c.usr_bin || posted_key != -1);
	ASSERT_TRUE(!c.home || fetched_key != -1);

	harness::outcome sender = run(in_root("qpost"));
	ASSERT_NE(sender.status >> 8, 125) << sender.err;
	EXPECT_EQ(sender.err, c.sender_error);
	EXPECT_TRUE(sender.exited_with(0));
	std::vector<peer::queue_row> posted = peer::queues();
	ASSERT_EQ(posted.size(), 1u);
	EXPECT_EQ(posted[0].key, posted_key);
	EXPECT_EQ(posted[0].mode, 0666);

	harness::outcome receiver = run(in_root("qfetch", "21\n"));
	EXPECT_EQ(receiver.err, "");
	EXPECT_EQ(receiver.out, fixtures::result_line(c.fetched));
	EXPECT_TRUE(receiver.exited_with(c.fetch_status)) << receiver.status;

	// qfetch opened qpost's queue where the two keys are one, and made
	// its own where they differ.
	std::vector<peer::queue_row> rows = peer::queues();
	EXPECT_EQ(rows.size(), c.queues);
	EXPECT_NE(row_with_key(rows, posted_key), nullptr);
	EXPECT_NE(row_with_key(rows, fetched_key), nullptr);
	for (const peer::queue_row &row : rows)
		EXPECT_EQ(row.mode, 0666) << "the queue of key " << row.key;
	unsigned long left = 0;
	for (const peer::queue_row &row : rows)
		left += row.messages;
	EXPECT_EQ(left, c.messages);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Paths, KeyMinusOne,
	::testing::Values(
		// Both programs take the key -1: one queue, and qfetch takes what
		// qpost put on it.
		examinable_case{.name = "Neither",
			.sender_error = "sending : No such file or directory\n",
			.fetched = "not your birthday", .fetch_status = 0, .queues = 1, .messages = 0},
		examinable_case{.name = "OnlyHome", .home = true,
			.sender_error = "sending : No such file or directory\n",
			.fetched = "", .fetch_status = 1, .queues = 2, .messages = 1},
		examinable_case{.name = "OnlyUsrBin", .usr_bin = true,
			.sender_error = "sending : Success\n",
			.fetched = "", .fetch_status = 1, .queues = 2, .messages = 1}),
	harness::row_name);
// clang-format on
