/*
 * Builds a message from the seed and id alone, so a rival need report just the id; the readers
 * below recover the id and visible part from a text.
 */
#include "messages.h"

#include <random>

#include "queue_message.h"

namespace soak {

std::uint64_t mixed(std::uint64_t x)
{
	x += 0x9e3779b97f4a7c15ULL;
	x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
	x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
	return x ^ (x >> 31);
}

peer::message message_of(std::uint64_t seed, std::uint64_t id)
{
	std::mt19937_64 bits(mixed(seed ^ mixed(id)));
	auto below = [&bits](std::uint64_t n) { return bits() % n; };
	peer::message message{static_cast<long>(1 + below(8)), "m" + std::to_string(id) + "."};
	// At most what qfetch receives.
	std::size_t total = message.text.size() + below(queue_text_size - message.text.size() + 1);
	std::size_t shown = message.text.size() + below(total - message.text.size() + 1);
	while (message.text.size() < shown) {
		auto byte = static_cast<char>(1 + below(255));
		// A newline is dropped and another byte drawn, so the visible part still reaches its full
		// length.
		if (byte != '\n')
			message.text += byte;
	}
	// When shown equals total, no zero byte is added.
	if (message.text.size() < total)
		message.text += '\0';
	bool zeros_at_the_end = below(3) == 0;
	while (message.text.size() < total)
		message.text += zeros_at_the_end ? '\0' : static_cast<char>(below(256));
	return message;
}

std::uint64_t id_in(const std::string &text)
{
	if (text.size() < 3 || text[0] != 'm')
		return 0;
	std::size_t dot = text.find('.');
	// "m12x." gives 0: its first non-digit is at 3, its dot at 4.
	if (dot == std::string::npos || dot == 1 || text.find_first_not_of("0123456789", 1) != dot)
		return 0;
	return std::stoull(text.substr(1, dot - 1));
}

std::string shown_part(const std::string &text)
{
	// Without a zero byte, find gives npos and the whole text is kept.
	return text.substr(0, text.find('\0'));
}

} // namespace soak
