#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "program_options.h"

namespace {

// What the program does, as --help says it.
constexpr char what_it_does[] =
	"Shows its process number and its parent's, splits in two with fork, has\n"
	"each process show its own and its parent's, and sleeps ten seconds.";

} // namespace

// Nothing here flushes standard output before the end: on a pipe or a file
// the two opening lines are still in the stream's buffer at the split, and
// both processes write them out when they end.
int main(int argc, char *argv[])
{
	if (int status = answer_option(argc, argv, {.name = "forkwho", .what = what_it_does});
	    status >= 0)
		return status;

	// The reason of the first line that could not be written, taken at
	// once: a terminal writes each line as it comes, and a later call may
	// change errno before the end. The split copies it with the stream.
	int write_error = 0;
	auto first_failure = [](int earlier) {
		return earlier != 0 || ferror_unlocked(stdout) == 0 ? earlier : errno;
	};

	printf("i am %d\n", getpid());
	write_error = first_failure(write_error);
	printf("and my parent is %d\n", getppid());
	write_error = first_failure(write_error);

	// Both processes go on alike; only a split that did not happen is told.
	bool split = fork() >= 0;
	if (!split)
		perror("forkwho: fork");

	printf("after fork i am %d\n", getpid());
	write_error = first_failure(write_error);
	printf("after fork and my parent is %d\n", getppid());
	write_error = first_failure(write_error);

	sleep(10);

	// The flush that the end of the run would make, made here so that a
	// failure can be told.
	fflush(stdout);
	write_error = first_failure(write_error);
	if (write_error != 0) {
		fprintf(stderr, "forkwho: standard output: %s\n", strerror(write_error));
		return 1;
	}
	return split ? 0 : 1;
}
