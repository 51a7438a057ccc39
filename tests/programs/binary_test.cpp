// What the built programs link, run before main and call, read from their
// ELF files. What the toolchain's start-up brings (its entries in
// .init_array, the weak symbols of crtbegin, abort on arm64, ...) depends on
// the architecture and the compiler, so it is taken from an empty program
// built and linked the same way, and accepted where that program has it.

#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "harness.h"

using harness::lines_of;
using harness::output_of;

namespace {

struct image {
	std::set<std::string> needed;
	std::map<std::string, unsigned long> start_up_bytes; // section: size
	std::map<std::string, std::string> imports;          // name: version, "" if none
	std::set<std::string> resolvers;                     // IFUNCs it defines
};

// The sections whose entries the loader or the C start-up calls before main.
const char *const start_up_sections[] = {".preinit_array", ".init_array", ".ctors"};

image read_image(const std::string &path)
{
	image found;
	for (const std::string &line : lines_of(output_of({"readelf", "-d", "-W", path})))
		if (std::size_t at = line.find("Shared library: ["); at != std::string::npos) {
			at += std::string("Shared library: [").size();
			found.needed.insert(line.substr(at, line.find(']', at) - at));
		}

	// "  [20] .init_array  INIT_ARRAY  0000000000003d58 002d58 000008 08 WA 0 0 8"
	for (const std::string &line : lines_of(output_of({"readelf", "-S", "-W", path}))) {
		std::size_t bracket = line.find(']');
		if (line.find('[') == std::string::npos || bracket == std::string::npos)
			continue;
		std::istringstream fields(line.substr(bracket + 1));
		std::string name, type, address, offset, size;
		fields >> name >> type >> address >> offset >> size;
		for (const char *section : start_up_sections)
			if (name == section)
				found.start_up_bytes[name] = std::stoul(size, nullptr, 16);
	}

	// "  4: 0000000000000000  0 FUNC  GLOBAL DEFAULT  UND puts@GLIBC_2.2.5 (2)"
	auto symbols = [&](const char *table, auto take) {
		for (const std::string &line :
		     lines_of(output_of({"readelf", table, "-W", path}))) {
			std::istringstream fields(line);
			std::string number, value, size, type, bind, visibility, index, name;
			if (fields >> number >> value >> size >> type >> bind >> visibility >>
				    index >> name &&
			    number.back() == ':')
				take(type, index, name);
		}
	};
	symbols("--dyn-syms",
		[&](const std::string &, const std::string &index, const std::string &name) {
			if (index != "UND" || name.empty())
				return;
			std::size_t at = name.find('@');
			found.imports[name.substr(0, at)] = at == std::string::npos
				? ""
				: name.substr(name.find_first_not_of('@', at));
		});
	symbols("--syms",
		[&](const std::string &type, const std::string &index, const std::string &name) {
			if (type == "IFUNC" && index != "UND")
				found.resolvers.insert(name);
		});
	return found;
}

bool allocates(const std::string &name)
{
	static const std::set<std::string> allocators = {"malloc",
							 "calloc",
							 "realloc",
							 "reallocarray",
							 "free",
							 "aligned_alloc",
							 "posix_memalign",
							 "memalign",
							 "valloc",
							 "pvalloc",
							 "brk",
							 "sbrk",
							 "mmap",
							 "mmap64",
							 "strdup",
							 "strndup",
							 "__strdup",
							 "wcsdup",
							 "asprintf",
							 "vasprintf",
							 "__asprintf_chk",
							 "__vasprintf_chk",
							 "getline",
							 "getdelim",
							 "open_memstream",
							 "open_wmemstream"};
	// operator new and delete, of every form: _Znwm, _ZnamRKSt9nothrow_t, _ZdlPvm, ...
	for (const char *mangled : {"_Znw", "_Zna", "_Zdl", "_Zda"})
		if (name.rfind(mangled, 0) == 0)
			return true;
	return allocators.count(name) != 0;
}

// Each way in which the program at path is not what this package's programs
// must be: it needs libraries that an empty program does not, runs code of
// its own before main, takes symbols that the C library does not give, or
// calls an allocator. Empty when it is all it should be.
std::vector<std::string> faults_of(const std::string &path)
{
	static const image empty = read_image(EMPTY_PROGRAM);
	image program = read_image(path);
	std::vector<std::string> faults;

	for (const std::string &library : program.needed)
		if (empty.needed.count(library) == 0)
			faults.push_back("needs " + library);
	if (program.needed.count("libc.so.6") == 0)
		faults.emplace_back("does not need libc.so.6");

	for (const auto &[section, bytes] : program.start_up_bytes) {
		auto in_empty = empty.start_up_bytes.find(section);
		if (bytes > (in_empty == empty.start_up_bytes.end() ? 0 : in_empty->second))
			faults.push_back("runs code of its own before main (" + section + ")");
	}
	for (const std::string &resolver : program.resolvers)
		faults.push_back("runs code of its own before main (resolver " + resolver + ")");

	for (const auto &[name, version] : program.imports) {
		if (empty.imports.count(name) != 0)
			continue;
		if (version.rfind("GLIBC_", 0) != 0)
			faults.push_back("takes " + name + " from outside the C library");
		if (allocates(name))
			faults.push_back("calls " + name);
	}
	return faults;
}

struct program_case {
	const char *name;
	const char *path;
	std::vector<std::string> faults;
};

class Program : public ::testing::TestWithParam<program_case> {};

} // namespace

// The yardstick itself must need the C library and run nothing before main
// beyond what the C run-time brings: one entry of .init_array at most.
TEST(EmptyProgram, NeedsTheCLibraryAndStartsAsTheToolchainStartsAnyProgram)
{
	image empty = read_image(EMPTY_PROGRAM);
	EXPECT_EQ(empty.needed, (std::set<std::string>{"libc.so.6"}));
	EXPECT_LE(empty.start_up_bytes[".init_array"], sizeof(void *));
	EXPECT_EQ(empty.start_up_bytes[".preinit_array"], 0U);
	EXPECT_TRUE(empty.imports.count("__libc_start_main") != 0);
}

TEST_P(Program, NeedsTheCLibraryAloneRunsNothingBeforeMainAndAllocatesNothing)
{
	EXPECT_EQ(faults_of(GetParam().path), GetParam().faults);
}

// The programs and the tour's helpers, and a fixture for each fault, which
// shows that the check finds it.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Programs, Program,
	::testing::Values(
		program_case{.name = "qpost", .path = QPOST, .faults = {}},
		program_case{.name = "qfetch", .path = QFETCH, .faults = {}},
		program_case{.name = "forkwho", .path = FORKWHO, .faults = {}},
		program_case{.name = "qsend", .path = QSEND, .faults = {}},
		program_case{.name = "qpeek", .path = QPEEK, .faults = {}},
		program_case{.name = "qnew", .path = QNEW, .faults = {}},
		program_case{.name = "qshow", .path = QSHOW, .faults = {}},
		program_case{.name = "SecondLibrary", .path = SECOND_LIBRARY_PROGRAM,
			.faults = {"needs libm.so.6"}},
		program_case{.name = "Constructor", .path = CONSTRUCTOR_PROGRAM,
			.faults = {"runs code of its own before main (.init_array)"}},
		program_case{.name = "Allocator", .path = ALLOCATOR_PROGRAM,
			.faults = {"calls free", "calls strdup"}}),
	harness::row_name);
// clang-format on
