#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

// Nothing here flushes standard output before the end: on a pipe or a file
// the two opening lines are still in the stream's buffer at the split, and
// both processes write them out when they end.
int main()
{
	printf("i am %d\n", getpid());
	printf("and my parent is %d\n", getppid());

	// Both processes go on alike; only a split that did not happen is told.
	bool split = fork() >= 0;
	if (!split)
		perror("forkwho: fork");
	errno = 0;

	printf("after fork i am %d\n", getpid());
	printf("after fork and my parent is %d\n", getppid());

	sleep(10);

	// The flush that the end of the run would make, made here so that a
	// failure can be told; errno, if set, is a failed write's.
	if (fflush(stdout) != 0 || ferror_unlocked(stdout) != 0) {
		fprintf(stderr,
			"forkwho: standard output: %s\n",
			errno != 0 ? strerror(errno) : "write error");
		return 1;
	}
	return split ? 0 : 1;
}
