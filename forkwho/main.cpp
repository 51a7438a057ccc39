#include <cstdio>

#include <unistd.h>

// Nothing here flushes standard output or looks at what fork gave: on a pipe
// or a file the two opening lines are still in the stream's buffer at the
// split, and both processes write them out when they end.
int main()
{
	printf("i am %d\n", getpid());
	printf("and my parent is %d\n", getppid());

	fork();

	printf("after fork i am %d\n", getpid());
	printf("after fork and my parent is %d\n", getppid());

	sleep(10);
	return 0;
}
