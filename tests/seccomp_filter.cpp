#include "seccomp_filter.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace seccomp {

namespace {

// A rule: the action for a call whose arguments meet every comparison.
struct rule {
	std::uint32_t action;
	int call;
	const std::vector<scmp_arg_cmp> &when;
};

// Installs a filter of the rules that lets every other call through, or
// ends the child with status 125.
void load(const std::vector<rule> &rules)
{
	// The default for a call of a foreign architecture is to kill the
	// thread; the whole process ends instead.
	scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
	int error = filter == nullptr
		? -ENOMEM
		: seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
	for (const rule &r : rules) {
		if (error != 0)
			break;
		error = seccomp_rule_add_array(filter,
					       r.action,
					       r.call,
					       static_cast<unsigned>(r.when.size()),
					       r.when.data());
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

} // namespace

void install(const std::vector<failure> &failures)
{
	std::vector<rule> rules;
	for (const failure &f : failures)
		rules.push_back({SCMP_ACT_ERRNO(static_cast<unsigned>(f.error)), f.call, f.when});
	load(rules);
}

void hand_to_the_tracer(const std::vector<traced> &calls)
{
	std::vector<rule> rules;
	for (const traced &t : calls)
		rules.push_back({SCMP_ACT_TRACE(0), t.call, t.when});
	load(rules);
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
