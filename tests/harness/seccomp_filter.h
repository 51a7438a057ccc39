#ifndef SECCOMP_FILTER_H
#define SECCOMP_FILTER_H

#include <cstddef>
#include <vector>

#include <seccomp.h>

// Seccomp filters that a test installs in the child just before exec, to
// make chosen system calls of the program fail as the system would. They
// are made with libseccomp, and each kills the process at a call of
// another architecture than the build's (an x86-64 process's i386 or x32
// calls).
namespace seccomp {

// A comparison of a call's argument i: with a, or, for SCMP_CMP_MASKED_EQ,
// of its bits in the mask a with b.
inline scmp_arg_cmp argument(unsigned i, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0)
{
	return {.arg = i, .op = op, .datum_a = a, .datum_b = b};
}

// A call that fails with error whenever every comparison of its arguments
// holds (none: every time).
struct failure {
	int call; // SCMP_SYS(name)
	int error;
	std::vector<scmp_arg_cmp> when = {};
};

// Installs a filter that fails the calls of the failures and lets every
// other call through, or ends the child with status 125. Filters add up:
// of two that both fail a call, the one installed last gives its error.
void install(const std::vector<failure> &failures);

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
