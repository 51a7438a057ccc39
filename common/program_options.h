#ifndef PROGRAM_OPTIONS_H
#define PROGRAM_OPTIONS_H

#include <cerrno>
#include <cstdio>
#include <cstring>

// What a program's --help says of it: its name, as its messages begin, and
// what it does, in lines of at most 80 columns, without a last newline. Its
// page is the one of its name, in the folder of that name.
struct program_help {
	const char *name;
	const char *what;
};

// What a tour's helper's --help says of it: the same, and the usage line of
// its own arguments, with its newline (the two options then have a line of
// their own beneath it), and its manual, the tour's, by name and by the
// page's path in the source tree.
struct helper_help {
	const char *name;
	const char *what;
	const char *usage;
	const char *page;
	const char *source;
};

// The two options of every program of the package and of the tour's
// helpers qsend, qpeek and qshow (qnew, which only the tour runs, answers
// neither), answered only when one is the first argument, exactly: --help,
// the usage, what the program does and where its page is, installed and in
// the source tree, as print_help writes it; --version, the package's name
// and version. Either is answered before the program does anything else,
// so no queue is opened or made, nothing is read and nothing is split; any
// other argument is ignored. Gives the status to end with, or -1 when there
// is no option to answer: the run goes on as without arguments. A run with
// no arguments pays the test of argc alone.
template <typename help_printer>
int answer_option(int argc, char *argv[], const char *name, help_printer print_help)
{
	if (argc < 2)
		return -1;
	bool help = std::strcmp(argv[1], "--help") == 0;
	if (!help && std::strcmp(argv[1], "--version") != 0)
		return -1;
	if (help)
		print_help();
	else
		std::puts("unixdemos " UNIXDEMOS_VERSION);
	if (std::fflush(stdout) == 0 && ferror_unlocked(stdout) == 0)
		return 0;
	std::fprintf(stderr, "%s: standard output: %s\n", name, std::strerror(errno));
	return 1;
}

inline int answer_option(int argc, char *argv[], const program_help &help_text)
{
	return answer_option(argc, argv, help_text.name, [&help_text] {
		std::printf("usage: %s [--help | --version]\n"
			    "%s\nIts manual: man %s\nor, in the source tree, man -l %s/%s.1\n",
			    help_text.name,
			    help_text.what,
			    help_text.name,
			    help_text.name,
			    help_text.name);
	});
}

inline int answer_helper_option(int argc, char *argv[], const helper_help &help_text)
{
	return answer_option(argc, argv, help_text.name, [&help_text] {
		std::printf("%s       %s --help | --version\n"
			    "%s\nIts manual: man %s\nor, in the source tree, man -l %s\n",
			    help_text.usage,
			    help_text.name,
			    help_text.what,
			    help_text.page,
			    help_text.source);
	});
}

#endif
