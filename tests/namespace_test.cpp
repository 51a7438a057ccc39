// Every queue test runs in a private IPC namespace; without one they cannot
// run at all, and this test, on which they depend, says why.

#include "harness.h"

TEST(PrivateIpcNamespace, CanBeMade)
{
	std::string why = harness::enter_private_ipc();
	EXPECT_EQ(why, "")
		<< "no private IPC namespace for the tests (" << why
		<< "): run them as root, or allow unprivileged user namespaces "
		   "(sysctl kernel.unprivileged_userns_clone=1 user.max_user_namespaces=1000)";
}
