#ifndef HARNESS_INTERNAL_H
#define HARNESS_INTERNAL_H

// What the harness's own files share; the tests include harness.h alone.

#include <cerrno>
#include <string>
#include <system_error>

#include "harness.h"

namespace harness {

// Fails the test with what could not be done and errno's reason.
[[noreturn]] inline void fail(const std::string &what)
{
	throw std::system_error(errno, std::generic_category(), what);
}

// In the child that a launch forks: sets it up as how asks, its standard
// input, output and error on in, out and err, and runs argv.
[[noreturn]] void become(const launch &how, char *const argv[], int in, int out, int err);

} // namespace harness

#endif
