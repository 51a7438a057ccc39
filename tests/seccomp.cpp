/*
 * Builds seccomp filters as classic BPF instructions and installs them in the calling process. The
 * instructions share one accumulator: start leaves the call's number in it, and each later load
 * replaces that value. A test skips exactly one instruction, so the verdict it guards must be
 * pushed right after it. fail_writes assembles such a list and hands it to install.
 */
#include "seccomp.h"

#include <bit>
#include <cstdio>

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace seccomp {

namespace {

// The audit architecture of the system calls that this build's programs
// make, as the kernel gives it to a seccomp filter: the machine, 64 bits,
// and the byte order.
#if defined(__x86_64__)
constexpr std::uint32_t own_machine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t own_machine = EM_AARCH64;
#elif defined(__s390x__)
constexpr std::uint32_t own_machine = EM_S390;
#elif defined(__powerpc64__)
constexpr std::uint32_t own_machine = EM_PPC64;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::uint32_t own_machine = EM_RISCV;
#elif defined(__loongarch64)
constexpr std::uint32_t own_machine = EM_LOONGARCH;
#else
#error "name this architecture's ELF machine for the seccomp filter"
#endif
// On x86-64 this is 62 | 0x80000000 | 0x40000000, which is 0xC000003E.
constexpr std::uint32_t own_arch = own_machine | __AUDIT_ARCH_64BIT |
	(std::endian::native == std::endian::little ? __AUDIT_ARCH_LE : 0U);
#if defined(__x86_64__)
static_assert(own_arch == AUDIT_ARCH_X86_64);
#elif defined(__aarch64__) && !defined(__AARCH64EB__)
static_assert(own_arch == AUDIT_ARCH_AARCH64);
#elif defined(__s390x__)
static_assert(own_arch == AUDIT_ARCH_S390X);
#endif

} // namespace

sock_filter load(std::uint32_t offset)
{
	return sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
}

std::uint32_t argument(std::size_t i)
{
	// A filter loads 32 bits at a time, and args starts at byte 16: argument(2) is 32 on a
	// little-endian machine and 36 on a big-endian one.
	return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + i * sizeof(std::uint64_t) +
					  (std::endian::native == std::endian::big ? 4 : 0));
}

sock_filter unless(std::uint16_t test, std::uint32_t value)
{
	return sock_filter BPF_JUMP(BPF_JMP | test | BPF_K, value, 0, 1);
}

sock_filter give(std::uint32_t result)
{
	return sock_filter BPF_STMT(BPF_RET | BPF_K, result);
}

std::vector<sock_filter> start()
{
	std::vector<sock_filter> filter = {
		load(offsetof(seccomp_data, arch)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, own_arch, 1, 0),
		give(SECCOMP_RET_KILL_PROCESS),
		load(offsetof(seccomp_data, nr)),
	};
#ifdef __X32_SYSCALL_BIT
	// x32 calls carry the x86-64 architecture value, so only this bit in their number tells them
	// apart.
	filter.push_back(unless(BPF_JGE, __X32_SYSCALL_BIT));
	filter.push_back(give(SECCOMP_RET_KILL_PROCESS));
#endif
	return filter;
}

void install(const std::vector<sock_filter> &filter)
{
	std::vector<sock_filter> copy = filter;
	sock_fprog program = {static_cast<unsigned short>(copy.size()), copy.data()};
	// Without privileges the kernel refuses a filter unless no_new_privs is set first.
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
	    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
		std::perror("cannot install a seccomp filter");
		_exit(125);
	}
}

void fail_writes(const std::vector<failed_write> &writes, int otherwise)
{
	// A jump over the next instruction when the test holds.
	auto when_not = [](std::uint16_t test, std::uint32_t value) {
		return sock_filter BPF_JUMP(BPF_JMP | test | BPF_K, value, 1, 0);
	};
	std::vector<sock_filter> filter = start();
	filter.push_back(when_not(BPF_JEQ, SYS_write));
	filter.push_back(give(SECCOMP_RET_ALLOW));
	// This load overwrites the call's number, so the test for write has to come before it.
	filter.push_back(load(argument(0)));
	filter.push_back(when_not(BPF_JEQ, 1));
	filter.push_back(give(SECCOMP_RET_ALLOW));
	// The length stays in the accumulator for the whole loop; with a length listed twice, the
	// first entry decides.
	filter.push_back(load(argument(2)));
	for (const failed_write &write : writes) {
		filter.push_back(unless(BPF_JEQ, static_cast<std::uint32_t>(write.length)));
		filter.push_back(give(SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(write.error)));
	}
	filter.push_back(give(otherwise == 0
				      ? SECCOMP_RET_ALLOW
				      : SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(otherwise)));
	install(filter);
}

} // namespace seccomp
