// The tour works out in shell, from what stat shows, the keys that ftok
// derives for qpost and qfetch, and shows how (its step "where the keys come
// from"). Its function key, taken from the tour's own text and run alone, is
// checked here against the C library's ftok on paths of several devices:
// devices whose numbers have bits above the low eight, below them, and a low
// byte of 16 or more, and inodes above 0xffff.

#include <cstdio>
#include <fstream>
#include <sstream>

#include <sched.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

// The text of the tour's function key, from its line "key() {" to the
// closing brace that starts a line; empty when the tour has none.
std::string tour_key_function()
{
	std::ifstream tour(TOUR_SCRIPT);
	std::stringstream text;
	text << tour.rdbuf();
	std::string all = text.str();
	std::string::size_type start = all.find("\nkey() {\n");
	if (start == std::string::npos)
		return "";
	std::string::size_type end = all.find("\n}\n", start + 1);
	if (end == std::string::npos)
		return "";
	return all.substr(start + 1, end + 3 - (start + 1));
}

// ftok's key for path and project, as the tour writes a key.
std::string ftok_key(const std::string &path, int project)
{
	char text[16];
	std::snprintf(
		text, sizeof text, "0x%08x", static_cast<unsigned>(ftok(path.c_str(), project)));
	return text;
}

// The tour's key for path and project, its function run alone by sh.
harness::outcome tour_key(const std::string &function, const std::string &path, int project)
{
	return harness::run({.argv = {"sh",
				      "-c",
				      function + "key \"$1\" \"$2\"",
				      "sh",
				      path,
				      std::to_string(project)}});
}

// A folder on a tmpfs of its own, mounted in a private mount namespace that
// the test process enters; empty, with the reason in why, where the system
// refuses one.
std::string fresh_tmpfs(std::string &why)
{
	char folder[] = "/tmp/tour-key-XXXXXX";
	if (mkdtemp(folder) == nullptr) {
		why = "cannot make a folder in /tmp";
		return "";
	}
	if (unshare(CLONE_NEWNS) != 0 ||
	    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
	    mount("tour-key", folder, "tmpfs", 0, "size=16k") != 0) {
		why = "cannot mount a tmpfs in a private mount namespace";
		rmdir(folder);
		return "";
	}
	return folder;
}

// The projects of qpost and qfetch, and the two ends of the project's byte.
constexpr int projects[] = {8, 100, 1, 255};

struct path_case {
	const char *name;
	std::string path;
};

} // namespace

class TourKey : public ::testing::TestWithParam<path_case> {};

TEST_P(TourKey, IsTheCLibrarysFtok)
{
	ENTER_PRIVATE_IPC();
	std::string function = tour_key_function();
	ASSERT_NE(function, "") << TOUR_SCRIPT << " has no function key";
	struct stat seen {};
	ASSERT_EQ(stat(GetParam().path.c_str(), &seen), 0) << GetParam().path;
	for (int project : projects) {
		harness::outcome outcome = tour_key(function, GetParam().path, project);
		EXPECT_EQ(outcome.err, "");
		EXPECT_TRUE(outcome.exited_with(0)) << outcome.status;
		EXPECT_EQ(outcome.out, ftok_key(GetParam().path, project))
			<< GetParam().path << ", device " << seen.st_dev << ", inode "
			<< seen.st_ino << ", project " << project;
	}
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Paths, TourKey,
	::testing::Values(
		path_case{"UsrBin", "/usr/bin"},
		path_case{"Home", "/home"},
		path_case{"Root", "/"},
		path_case{"Proc", "/proc"},
		path_case{"Dev", "/dev"},
		path_case{"DevShm", "/dev/shm"},
		path_case{"Sys", "/sys"},
		// A file of the build folder, whose inode is seldom below 0x10000.
		path_case{"BuildFile", QPOST}),
	harness::row_name);
// clang-format on

// A tmpfs mounted for the test: a device number that no other case had.
TEST(TourKey, IsTheCLibrarysFtokOnAFreshTmpfs)
{
	ENTER_PRIVATE_IPC();
	std::string function = tour_key_function();
	ASSERT_NE(function, "") << TOUR_SCRIPT << " has no function key";
	std::string why;
	std::string folder = fresh_tmpfs(why);
	if (folder.empty())
		SKIP_BECAUSE(why);
	for (const std::string &path : {folder, folder + "/file"}) {
		if (path != folder)
			std::ofstream(path) << "x";
		for (int project : projects)
			EXPECT_EQ(tour_key(function, path, project).out, ftok_key(path, project))
				<< path << ", project " << project;
	}
	umount(folder.c_str());
	rmdir(folder.c_str());
}
