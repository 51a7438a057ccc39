#ifndef MOMENTS_VERDICT_H
#define MOMENTS_VERDICT_H

// What the page says of a run of a case: the ends that the contract
// (tests/window/contract.h) allows, narrowed to what the case and the
// moment of its signal leave possible, and the problems of a run against
// them.

#include <cstddef>
#include <string>
#include <vector>

#include "cases.h"
#include "run.h"

namespace moments {

// The moment's place in the run that no signal reached.
struct moment_place {
	// Every line had been written by then.
	bool after_last_write = false;
	// The entry of the call that ends the process.
	bool at_exit_group = false;
	// Before the put-back's last send is made: before the entry of one
	// that does not wait, which is made before a stop sent there takes
	// hold, or up to the exit of one that waits, which a last attempt must
	// follow once the time is up.
	bool before_last_send = false;
	// Before qfetch gets ready to take: up to the entry of the first call
	// that changes its signal mask, or, with none, before the receive.
	bool before_the_hold = false;
};
moment_place place_of(const observed &plain, std::size_t moment);

// The problems of a run, each a sentence: what was seen, and what the page
// says.
std::vector<std::string> verdict(const kase &c, const observed &seen, const moment_place &place);

// How a run ended, and what it left, as the problems and a replay show them.
std::string ending_of(const observed &seen);
std::string in_quotes(const std::string &text);
std::string list_of(const observed &seen);

} // namespace moments

#endif
