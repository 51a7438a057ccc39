#ifndef SOAK_MESSAGES_H
#define SOAK_MESSAGES_H

// The soak's messages, each made from the seed and its number alone, so
// that the rivals that send them and the account at the end agree on them.

#include <cstdint>
#include <string>

#include "queue_peer.h"

namespace soak {

// A number that the bits of x decide, every bit of it.
std::uint64_t mixed(std::uint64_t x);

// Its text starts "m<id>." and runs without a zero byte or a newline for a
// while, which is what a run shows of it; behind a zero byte come bytes of
// every kind, trailing zeros among them, which only the queue and a lost
// line keep.
peer::message message_of(std::uint64_t seed, std::uint64_t id);

// The number a text starts with, or 0 when it does not start as every
// message sent does.
std::uint64_t id_in(const std::string &text);

// What a result line shows of the text: all before its first zero byte.
std::string shown_part(const std::string &text);

} // namespace soak

#endif
