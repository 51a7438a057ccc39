#ifndef SECCOMP_H
#define SECCOMP_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include <linux/filter.h>

// Seccomp filters that a test installs in the child just before exec, to
// make chosen system calls of the program fail as the system would.
namespace seccomp {

// The instructions that every filter starts with: a system call of another
// architecture than the build's (an x86-64 process's i386 or x32 calls)
// kills the process; then the call's number is loaded.
std::vector<sock_filter> start();

sock_filter load(std::uint32_t offset);
// The offset of the low 32 bits of the call's argument i.
std::uint32_t argument(std::size_t i);
// A jump over the next instruction unless the test holds.
sock_filter unless(std::uint16_t test, std::uint32_t value);
sock_filter give(std::uint32_t result);

// Installs the filter, or ends the child with status 125.
void install(const std::vector<sock_filter> &filter);

// Fails the program's writes to standard output of the given lengths, each
// with its error number, and every other write to it with otherwise (0:
// lets it through). On a terminal each line is a write of its own, so its
// length picks it out.
struct failed_write {
	std::size_t length;
	int error;
};
void fail_writes(const std::vector<failed_write> &writes, int otherwise = 0);

} // namespace seccomp

#endif
