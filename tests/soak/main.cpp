// A soak of qfetch: thousands of runs, many at once, each with its line aimed
// at an output that fails in its own way, with signals sent at random moments
// and rival senders that keep the queue nearly full, so that put-backs wait
// in line. At the end every message that was sent must be in exactly one
// place: shown by one run, back on the queue byte for byte, or written out in
// one run's lost line. Only a run that ended with status 4 (its standard
// error refused the lost line) may leave one message nowhere. Each run is
// also held to what its status and its standard error say, and a signal that
// ends qfetch must end it within the put-back's bound; a run that has not
// ended after 20 s is named, and killed.
//
//   qfetch_soak [--runs N] [--seconds S] [--seed N] [--parallel N] [--qfetch PATH]
//
// The seed replays the same choices; their timing is the machine's. Its
// rooms: plan.cpp draws what each run will be, run.cpp runs them beside the
// rivals, judge.cpp holds each to what it said and accounts for every
// message, tally.cpp counts the runs; messages.cpp makes the messages.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "judge.h"
#include "plan.h"
#include "run.h"
#include "tally.h"

namespace {

[[noreturn]] void usage(const char *problem)
{
	std::fprintf(stderr,
		     "qfetch_soak: %s\nusage: qfetch_soak [--runs N] [--seconds S] [--seed N] "
		     "[--parallel N] [--qfetch PATH]\n",
		     problem);
	std::exit(2);
}

soak::options parse(int argc, char **argv)
{
	soak::options how;
	for (int i = 1; i < argc; ++i) {
		std::string name = argv[i];
		if (i + 1 >= argc)
			usage(("no value for " + name).c_str());
		std::string value = argv[++i];
		char *end = nullptr;
		errno = 0;
		if (name == "--qfetch") {
			how.qfetch = value;
			continue;
		}
		if (name == "--seconds") {
			how.seconds = std::strtod(value.c_str(), &end);
		} else if (name == "--runs" || name == "--parallel" || name == "--seed") {
			unsigned long long number = std::strtoull(value.c_str(), &end, 10);
			if (name == "--runs")
				how.runs = static_cast<long>(number);
			else if (name == "--parallel")
				how.parallel = static_cast<int>(number);
			else {
				how.seed = number;
				how.seeded = true;
			}
		} else {
			usage(("unknown option " + name).c_str());
		}
		if (end == value.c_str() || *end != '\0' || errno != 0 || value[0] == '-')
			usage(("not a number for " + name + ": " + value).c_str());
	}
	if (how.parallel < 1 || how.parallel > 64)
		usage("--parallel must be from 1 to 64");
	if (!how.seeded)
		how.seed = std::random_device{}();
	return how;
}

} // namespace

int main(int argc, char **argv)
{
	soak::options how = parse(argc, argv);
	std::printf("qfetch_soak: seed %llu, up to %ld runs in %g s, %d at once, %d rivals, %s\n",
		    static_cast<unsigned long long>(how.seed),
		    how.runs,
		    how.seconds,
		    how.parallel,
		    how.rivals,
		    how.qfetch.c_str());
	std::fflush(stdout);

	soak::judgement judge;
	soak::runner field(
		how,
		{.ended = [&judge](const soak::run &r) { judge.judge(r); },
		 .violation = [&judge](const std::string &line) { judge.violation(line); }});
	if (int status = field.prepare(); status != 0)
		return status;
	field.go();
	std::vector<peer::message> left = field.close_down();
	soak::tally(field, how.parallel);
	judge.account(field, how.rivals, left);
	return judge.verdict(how.seed);
}
