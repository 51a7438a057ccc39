#include "cases.h"

namespace moments {

namespace {

const output_row outputs[] = {
	{"Reads", output::reads, ""},
	// A pipe that is full, whose reader goes once qfetch has waited in its
	// write for a moment, unless a signal that ends the run came first:
	// that one must cut the write short by itself.
	{"Stalls", output::stalls, "Broken pipe"},
	{"Closed", output::closed, "Broken pipe"},
	{"FullDevice", output::full_device, "No space left on device"},
	{"SizeLimit", output::size_limit, "File too large"},
	// Standard output a terminal that has hung up: the prompt fails, so
	// nothing is asked and nothing taken.
	{"HungUpTerminal", output::hung_up, "Input/output error"},
};
const output_row &full_device = outputs[3];

const error_row errors[] = {
	{"", error::reads},
	// Every line refused: a lost line too, and the run ends with status 4.
	{"ErrorRefuses", error::refuses},
	// Each line waits for its reader a while; a lost line gets its time.
	{"ErrorStalls", error::stalls},
};

const queue_row queues[] = {
	{"Room", queue::room, ""},
	// Five fills a queue of 13 bytes, and a rival waits to send 13 more:
	// the room that the receive frees is the rival's, and none comes back.
	{"FullWithARival", queue::full, "Resource temporarily unavailable"},
	// Removed while qfetch holds the message, just after the receive.
	{"Removed", queue::removed, "Invalid argument"},
};

const parent_row parents[] = {
	{"NothingBlocked", parent::nothing},
	{"AlarmBlocked", parent::alarm_blocked},
	{"EverySignalBlocked", parent::all_blocked},
	{"HangUpIgnored", parent::hang_up_ignored},
};

const signal_row signals[] = {
	{"Term", effect::ends, SIGTERM},
	{"Signal33", effect::ends, 33},
	{"Winch", effect::nothing, SIGWINCH},
	{"StopSoon", effect::stops, SIGSTOP, 0, 20ms},
	{"StopLong", effect::stops, SIGSTOP, 0, long_stop},
	// Two that end the run: the first that came is the one that ends it.
	{"TermThen33", effect::ends, SIGTERM, 33},
};
// The tick signal as another process sends it: it ends the run as any
// other does, and cuts short no lost line. Tried with one output that
// fails, where its lost line is written, refused or waits.
const signal_row tick = {"Tick", effect::ends, 0};

// Of the moments of a standard error that refuses or stalls, one in this
// many: enough to meet each step of the run's end, within CI's time.
constexpr std::size_t error_every = 3;

std::string joined(const kase &c, bool with_signal)
{
	std::string name = with_signal ? std::string(c.sig->name) + "_" : "";
	name += std::string(c.out->name) + "_" + c.q->name + "_" + c.par->name;
	if (*c.err->name != '\0')
		name += std::string("_") + c.err->name;
	return name;
}

} // namespace

const signal_row no_signal = {"None", effect::nothing, 0};

std::string kase::name() const
{
	return joined(*this, true);
}

std::string kase::plain_name() const
{
	return joined(*this, false);
}

std::vector<kase> every_case()
{
	std::vector<kase> all;
	for (const signal_row &s : signals)
		for (const output_row &o : outputs)
			for (const queue_row &q : queues)
				for (const parent_row &p : parents)
					all.push_back({&s, &o, &errors[0], &q, &p});
	static signal_row tick_signal = [] {
		signal_row row = tick;
		row.signal = SIGRTMIN;
		return row;
	}();
	std::vector<const signal_row *> with_errors;
	for (const signal_row &s : signals)
		with_errors.push_back(&s);
	with_errors.push_back(&tick_signal);
	for (const signal_row *s : with_errors)
		for (const error_row &e : errors)
			for (const queue_row &q : queues)
				for (const parent_row *p : {&parents[0], &parents[2]}) {
					if (e.kind == error::reads && s != &tick_signal)
						continue;
					all.push_back({s, &full_device, &e, &q, p, error_every});
				}
	return all;
}

const peer::message &five()
{
	return fixtures::five;
}

const peer::message &three()
{
	return fixtures::three;
}

const peer::message &six()
{
	static const peer::message message = {6, "six is waits."};
	return message;
}

} // namespace moments
