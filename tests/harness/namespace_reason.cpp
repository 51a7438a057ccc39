// Run by ctest after the tests: where no private IPC namespace can be had,
// says why and how to get one, as the last thing the run prints, below the
// list of the tests that could not run.

#include <cstdio>

#include "harness.h"

int main()
{
	std::string why = harness::enter_private_ipc();
	if (!why.empty())
		std::printf("\n%s\n", harness::private_ipc_advice(why).c_str());
	return 0;
}
