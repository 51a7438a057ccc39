// Every queue test runs in a private IPC namespace; without one they cannot
// run at all, and this test, on which they depend, says why.

#include "harness.h"

TEST(PrivateIpcNamespace, CanBeMade)
{
	std::string why = harness::enter_private_ipc();
	EXPECT_EQ(why, "") << harness::private_ipc_advice(why);
}
