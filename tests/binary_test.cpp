// What the built programs link and call, read from their dynamic sections.

#include <set>
#include <sstream>

#include "harness.h"

using harness::output_of;

namespace {

std::set<std::string> words_after(const std::string &text, const std::string &marker)
{
	std::set<std::string> found;
	std::istringstream lines(text);
	for (std::string line; std::getline(lines, line);)
		if (std::size_t at = line.find(marker); at != std::string::npos)
			found.insert(line.substr(at + marker.size(),
						 line.find(']', at) - at - marker.size()));
	return found;
}

// The dynamic symbols a program takes from outside, less those that the C
// start-up files bring into every program, the copies that a compiler may
// call on its own to fill a record, and the standard streams, which are the
// C library's data (gcc copies them into the program, clang does not).
std::set<std::string> calls_of(const std::string &program)
{
	static const std::set<std::string> start_up = {"__libc_start_main",
						       "__cxa_finalize",
						       "__gmon_start__",
						       "_ITM_deregisterTMCloneTable",
						       "_ITM_registerTMCloneTable",
						       "__stack_chk_fail",
						       "memcpy",
						       "memset",
						       "stdin",
						       "stdout",
						       "stderr"};
	std::set<std::string> calls;
	std::istringstream names(
		output_of({"nm", "-D", "--undefined-only", "--format=posix", program}));
	for (std::string name, kind; names >> name >> kind;) {
		std::string plain = name.substr(0, name.find('@'));
		if (start_up.count(plain) == 0)
			calls.insert(plain);
		std::getline(names, kind);
	}
	return calls;
}

struct program_case {
	const char *name;
	const char *path;
	std::set<std::string> calls;
};

class Program : public ::testing::TestWithParam<program_case> {};

} // namespace

TEST_P(Program, LoadsTheCLibraryAlone)
{
	std::string dynamic = output_of({"readelf", "-d", GetParam().path});
	EXPECT_EQ(words_after(dynamic, "Shared library: ["), (std::set<std::string>{"libc.so.6"}));
}

TEST_P(Program, CallsTheSystemLibraryForItsStepsAlone)
{
	EXPECT_EQ(calls_of(GetParam().path), GetParam().calls);
}

// Nothing runs before main: the only start-up routine is the C run-time's
// own frame_dummy, one pointer in .init_array.
TEST_P(Program, HasNoConstructorsOfItsOwn)
{
	std::string sections = output_of({"readelf", "-S", "-W", GetParam().path});
	std::istringstream lines(sections);
	std::string size;
	for (std::string line; std::getline(lines, line);)
		if (line.find(" .init_array ") != std::string::npos) {
			std::istringstream fields(line.substr(line.find(".init_array")));
			std::string name, type, address, offset;
			fields >> name >> type >> address >> offset >> size;
		}
	EXPECT_EQ(size, "000008");
	EXPECT_EQ(output_of({"nm", GetParam().path}).find("_GLOBAL__sub_I"), std::string::npos);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Programs, Program,
	::testing::Values(
		program_case{"qpost", QPOST, {"ftok", "msgget", "msgsnd", "perror"}},
		program_case{"qfetch", QFETCH,
			{"signal", "ftok", "msgget", "puts", "__isoc99_scanf", "__errno_location", "msgrcv",
			 "printf", "fflush", "strerror", "fprintf", "msgsnd"}},
		program_case{"forkwho", FORKWHO,
			{"printf", "getpid", "getppid", "fork", "perror", "sleep", "fflush",
			 "__errno_location", "strerror", "fprintf"}}),
	[](const auto &row) { return std::string(row.param.name); });
// clang-format on
