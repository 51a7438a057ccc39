#ifndef PROGRAM_OPTIONS_H
#define PROGRAM_OPTIONS_H

#include <cerrno>
#include <cstdio>
#include <cstring>

// What a program's --help says of it.
struct program_help {
	// Its name, as its messages begin.
	const char *name;
	// What it does, in lines of at most 80 columns, without a last newline.
	const char *what;
	// The usage line of its own arguments, with its newline, for a program
	// that takes some (the tour's helpers): the two options then have a
	// line of their own beneath it. A program that takes none has the one
	// line of the two options.
	const char *usage = nullptr;
	// Its manual's name and the page's path in the source tree, where it is
	// not a page of its own name in the folder of that name, as the
	// helpers' is the tour's.
	const char *page = nullptr;
	const char *source = nullptr;
};

// The two options of every program of the package and of the tour's
// helpers, answered only when one is the first argument, exactly: --help,
// the usage, what the program does and where its page is, installed and in
// the source tree; --version, the package's name and version.
// Either is answered before the program does anything else, so no queue is
// opened or made, nothing is read and nothing is split; any other argument
// is ignored. Gives the status to end with, or -1 when there is no option
// to answer: the run goes on as without arguments. A run with no arguments
// pays the test of argc alone.
inline int answer_option(int argc, char *argv[], const program_help &help_text)
{
	if (argc < 2)
		return -1;
	bool help = std::strcmp(argv[1], "--help") == 0;
	if (!help && std::strcmp(argv[1], "--version") != 0)
		return -1;
	const char *name = help_text.name;
	if (help) {
		if (help_text.usage)
			std::printf("%s       %s --help | --version\n", help_text.usage, name);
		else
			std::printf("usage: %s [--help | --version]\n", name);
		if (help_text.page)
			std::printf("%s\nIts manual: man %s\nor, in the source tree, man -l %s\n",
				    help_text.what,
				    help_text.page,
				    help_text.source);
		else
			std::printf(
				"%s\nIts manual: man %s\nor, in the source tree, man -l %s/%s.1\n",
				help_text.what,
				name,
				name,
				name);
	} else {
		std::puts("unixdemos " UNIXDEMOS_VERSION);
	}
	if (std::fflush(stdout) == 0 && ferror_unlocked(stdout) == 0)
		return 0;
	std::fprintf(stderr, "%s: standard output: %s\n", name, std::strerror(errno));
	return 1;
}

#endif
