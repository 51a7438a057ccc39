#ifndef SOAK_JUDGE_H
#define SOAK_JUDGE_H

// The soak's judgement: each run held to what its status and its standard
// error say it did, and at the end the account of every message sent, which
// must be in exactly one place. Every fault found is a violation: a line
// that names the run or the message, and what went wrong.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "contract.h"
#include "queue_peer.h"
#include "run.h"

namespace soak {

class judgement {
public:
	void violation(const std::string &line) { violations_.push_back(line); }
	// What one run did, against what its status says it did.
	void judge(const run &r);
	// Where every message sent has gone, the queue holding left at the end;
	// prints the count of each place.
	void account(const runner &field, int rivals, const std::vector<peer::message> &left);
	// Prints every violation; the soak's status.
	int verdict(std::uint64_t seed) const;

private:
	// What a lost line says of the message it holds.
	struct lost_line {
		long type = 0;
		std::size_t size = 0;
		std::string written; // the quoted text
	};
	// What a run was seen to do, once it had ended.
	struct seen {
		std::vector<std::string> shown; // the texts of its whole result lines
		std::size_t empty_lines = 0;
		bool lost = false;
		lost_line lost_message;
		bool silent = false; // it showed no message and said none was taken
	};
	using said = contract::said;
	struct place {
		std::vector<int> shown_by, lost_by;
		int back = 0;
	};

	std::vector<std::string> violations_;
	std::vector<seen> seen_; // by the run's index
	std::map<std::uint64_t, place> places_;

	static seen result_lines(const run &r);
	void read_lost_line(const run &r, seen &s);
	void check_ending(const run &r);
	void check_signal(const run &r, const seen &s, said told);
	void check_status(const run &r, const seen &s, said told);

	const seen &seen_of(const run &r) const;
	void place_shown(const run &r, const std::map<std::uint64_t, peer::message> &sent);
	void place_lost(const run &r, const std::map<std::uint64_t, peer::message> &sent);
	void place_left(const std::vector<peer::message> &left,
			const std::map<std::uint64_t, peer::message> &sent);
	void in_many_places(std::uint64_t id, const peer::message &message, const place &p,
			    std::size_t copies);
	std::size_t match_missing(const std::vector<run> &runs,
				  const std::map<std::uint64_t, peer::message> &sent,
				  const std::vector<std::uint64_t> &missing);
	void nowhere(const std::vector<run> &runs, std::uint64_t id, const peer::message &message);
};

} // namespace soak

#endif
