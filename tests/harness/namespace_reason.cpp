// Run by ctest after the tests: where no private IPC namespace can be had,
// says why and how to get one, as the last thing the run prints, below the
// list of the tests that could not run; where the tests shared the build's
// namespace instead, says so.

#include <cstdio>

#include "harness.h"

int main()
{
	std::string why = harness::enter_private_ipc();
	if (!why.empty())
		std::printf("\n%s\n", harness::private_ipc_advice(why).c_str());
	else if (harness::sharing_build_ipc())
		std::printf("\nThe tests ran one at a time in the build's own IPC namespace (%s), "
			    "where no private one can be made; those that set its limits were "
			    "skipped.\n",
			    harness::ipc_namespace().c_str());
	return 0;
}
