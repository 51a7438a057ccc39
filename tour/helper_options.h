#ifndef HELPER_OPTIONS_H
#define HELPER_OPTIONS_H

#include <cerrno>
#include <cstdio>
#include <cstring>

// The tour's helpers answer --help and --version as the package's programs
// do: only as the first argument, spelt exactly so, before anything else,
// and whatever follows is ignored. --help gives the helper's usage, what it
// does, and where its manual is, installed and in the source tree;
// --version the package's name and version.
// Gives the status to end with, or -1 when there is no option to answer.
inline int answer_helper_option(int argc, char *argv[], const char *name, const char *usage,
				const char *what)
{
	if (argc < 2)
		return -1;
	bool help = std::strcmp(argv[1], "--help") == 0;
	if (!help && std::strcmp(argv[1], "--version") != 0)
		return -1;
	if (help)
		std::printf("%s       %s --help | --version\n%s\nIts manual: man unixdemos-tour\n"
			    "or, in the source tree, man -l tour/unixdemos-tour.1\n",
			    usage,
			    name,
			    what);
	else
		std::puts("unixdemos " UNIXDEMOS_VERSION);
	if (std::fflush(stdout) == 0 && ferror_unlocked(stdout) == 0)
		return 0;
	std::fprintf(stderr, "%s: standard output: %s\n", name, std::strerror(errno));
	return 1;
}

#endif
