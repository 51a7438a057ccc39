#ifndef PROGRAM_OPTIONS_H
#define PROGRAM_OPTIONS_H

#include <cerrno>
#include <cstdio>
#include <cstring>

// The two options of every program of the package, answered only when one
// is the first argument, exactly: --help, a usage line, what the program
// does and where its page is, installed and in the source tree; --version,
// the package's name and version.
// Either is answered before the program does anything else, so no queue is
// opened or made, nothing is read and nothing is split; any other argument
// is ignored. Gives the status to end with, or -1 when there is no option
// to answer: the run goes on as without arguments. A run with no arguments
// pays the test of argc alone.
inline int answer_option(int argc, char *argv[], const char *name, const char *what)
{
	if (argc < 2)
		return -1;
	bool help = std::strcmp(argv[1], "--help") == 0;
	if (!help && std::strcmp(argv[1], "--version") != 0)
		return -1;
	if (help)
		std::printf("usage: %s [--help | --version]\n%s\nIts manual: man %s\n"
			    "or, in the source tree, man -l %s/%s.1\n",
			    name,
			    what,
			    name,
			    name,
			    name);
	else
		std::puts("unixdemos " UNIXDEMOS_VERSION);
	if (std::fflush(stdout) == 0 && ferror_unlocked(stdout) == 0)
		return 0;
	std::fprintf(stderr, "%s: standard output: %s\n", name, std::strerror(errno));
	return 1;
}

#endif
