/*
 * Builds the queues, expected texts and stuck outputs for tests of a program that takes a message
 * off a queue and prints it. A stalled_pipe is filled to its capacity, so that a program given it
 * as standard output blocks in its write. stalled_fetch starts such a run, and drain() then frees
 * the pipe and returns what the program wrote.
 */
#include "qfetch_fixtures.h"

#include <algorithm>
#include <csignal>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace fixtures {

std::string result_line(const std::string &text)
{
	return prompt + result_head + text + "\n";
}

int receiver_queue()
{
	return peer::make_queue(peer::receiver_key(), 0666);
}

int waiting_five_and_three()
{
	int queue = receiver_queue();
	peer::send(queue, five.type, five.text);
	peer::send(queue, three.type, three.text);
	return queue;
}

std::string five_back(const std::string &reason)
{
	return output_failed + reason + back_on_queue;
}

std::string five_lost(const std::string &output_reason, const std::string &put_reason)
{
	return output_failed + output_reason + message_lost + put_reason + "; " + five_as_written +
		"\n";
}

// Turns each backslash and its three octal digits into one byte: \012 gives 8 + 2 = 10, a newline.
// A backslash must have its three digits after it.
std::string decoded(const std::string &written)
{
	std::string bytes;
	for (std::size_t i = 0; i < written.size(); ++i) {
		if (written[i] != '\\') {
			bytes += written[i];
			continue;
		}
		bytes += static_cast<char>(std::stoi(written.substr(i + 1, 3), nullptr, 8));
		i += 3;
	}
	return bytes;
}

bool harmless(int signal)
{
	return std::find(std::begin(harmless_signals), std::end(harmless_signals), signal) !=
		std::end(harmless_signals);
}

bool ends_qfetch(int signal)
{
	bool unending =
		std::find(std::begin(unending_signals), std::end(unending_signals), signal) !=
		std::end(unending_signals);
	return signal >= 1 && signal <= 64 && !unending && !harmless(signal) && signal != SIGPIPE &&
		signal != SIGXFSZ;
}

// With both limits at 0 an unprivileged process cannot raise them again.
void no_queued_signals()
{
	rlimit none = {0, 0};
	if (setrlimit(RLIMIT_SIGPENDING, &none) != 0)
		_exit(125);
}

stalled_pipe::stalled_pipe()
{
	if (pipe2(ends, O_CLOEXEC) != 0 || fcntl(ends[1], F_SETPIPE_SZ, 4096) <= 0)
		ADD_FAILURE() << "cannot make a small pipe";
	fcntl(ends[1], F_SETFL, O_NONBLOCK);
	// A page at once, then byte by byte whatever room is left.
	std::string page(4096, 'x');
	while (write(ends[1], page.data(), page.size()) > 0)
		;
	while (write(ends[1], "x", 1) == 1)
		;
	// Blocking again, since the flag belongs to the open pipe and a child would share it: its
	// write would fail with EAGAIN instead of waiting.
	fcntl(ends[1], F_SETFL, 0);
}

stalled_pipe::~stalled_pipe()
{
	close_end(0);
	close_end(1);
}

void stalled_pipe::close_end(int end)
{
	if (ends[end] >= 0)
		close(ends[end]);
	ends[end] = -1;
}

harness::launch stalled_pipe::fetching(const std::string &answer) const
{
	// The lambda copies the descriptor's number, so the end must stay open until the child has
	// started.
	int output = ends[1];
	return {.argv = {QFETCH}, .input = answer, .in_child = [output] {
			harness::default_signals();
			harness::put_on(1, output);
		}};
}

// Reads to end of file, so it returns only once every write end is closed. The first 4096 bytes
// are the filler and are cut off.
std::string stalled_pipe::drain()
{
	std::string text;
	char buffer[4096];
	ssize_t n;
	while ((n = read(ends[0], buffer, sizeof buffer)) > 0)
		text.append(buffer, static_cast<std::size_t>(n));
	return text.substr(std::min<std::size_t>(text.size(), 4096));
}

namespace {

harness::launch adjusted(harness::launch how, const std::function<void(harness::launch &)> &adjust)
{
	if (adjust)
		adjust(how);
	return how;
}

} // namespace

stalled_fetch::stalled_fetch(const std::string &answer,
			     const std::function<void(harness::launch &)> &adjust)
    : receiver(adjusted(output.fetching(answer), adjust))
{
	// The child has its own copy by now; one kept here would hold drain() from ever seeing the
	// end.
	output.close_end(1);
}

bool stalled_fetch::waits() const
{
	return harness::waits_in(receiver.pid(), harness::call::write);
}

} // namespace fixtures
