#include "seccomp_filter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace seccomp {

void install(const std::vector<failure> &failures)
{
	// The default for a call of a foreign architecture is to kill the
	// thread; the whole process ends instead.
	scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
	int error = filter == nullptr
		? -ENOMEM
		: seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
	for (const failure &f : failures) {
		if (error != 0)
			break;
		error = seccomp_rule_add_array(filter,
					       SCMP_ACT_ERRNO(static_cast<unsigned>(f.error)),
					       f.call,
					       static_cast<unsigned>(f.when.size()),
					       f.when.data());
	}
	if (error == 0)
		error = seccomp_load(filter);
	if (error != 0) {
		std::fprintf(
			stderr, "cannot install a seccomp filter: %s\n", std::strerror(-error));
		_exit(125);
	}
	seccomp_release(filter);
}

void fail_writes(const std::vector<failed_write> &writes, int otherwise)
{
	// Every other write first, in a filter of its own: the filter of the
	// chosen lengths, installed after it, gives its errors where both fail
	// a write.
	if (otherwise != 0)
		install({{SCMP_SYS(write), otherwise, {argument(0, SCMP_CMP_EQ, 1)}}});
	std::vector<failure> failures;
	for (const failed_write &write : writes)
		failures.push_back(
			{SCMP_SYS(write),
			 write.error,
			 {argument(0, SCMP_CMP_EQ, 1), argument(2, SCMP_CMP_EQ, write.length)}});
	install(failures);
}

} // namespace seccomp
