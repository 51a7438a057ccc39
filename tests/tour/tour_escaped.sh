#!/bin/sh
# Checks that the guided tour on a terminal shows another user's message as
# qfetch and qpeek show a text there, and never sends it: the tour of the
# build folder runs on queues that it shares (UNIXDEMOS_TOUR_PRIVATE=no),
# in a private IPC namespace of this test's own, in a UTF-8 locale, on a
# pseudo-terminal that script(1) lends, 120 columns wide, with no carriage
# return added to a line end. At its first prompt, once it has made its
# queues, another's message waits on qfetch's queue: a terminal's title by
# OSC and BEL, control sequences by ESC [ and by the byte 0x9b, a carriage
# return, a right-to-left override (U+202E), and bytes that make no UTF-8
# character. qpeek lists it in step 3 and answer 0 takes it. The terminal
# must be sent none of those bytes, and only UTF-8, and must show the
# message escaped, its printing é as it is, in qpeek's line and in qfetch's.
#
# usage: tests/tour/tour_escaped.sh BUILD_FOLDER SOURCE_FOLDER
set -eu

build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
# The tour runs the programs under strace, where a sanitized build's leak
# checker cannot run.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"

if [ "${3:-}" != inside ]; then
	if ! command -v script >/dev/null; then
		echo "tour_escaped: skipped: script(1), from bsdutils, is not installed"
		exit 77
	fi
	if [ "$(LC_ALL=C.UTF-8 locale charmap 2>/dev/null)" != UTF-8 ]; then
		echo "tour_escaped: skipped: the locale C.UTF-8 cannot be had here"
		exit 77
	fi
	# shellcheck source=tour/private-ipc.sh
	. "$source/tour/private-ipc.sh"
	if ! why=$($private_ipc_unshare true 2>&1); then
		echo "tour_escaped: skipped: no private IPC namespace can be had here ($why)"
		exit 77
	fi
	# shellcheck disable=SC2086 # the command's words
	exec $private_ipc_unshare "$0" "$build" "$source" inside
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log=$work/tour.log
failed=0
fail() {
	printf 'tour_escaped: %s\n' "$*" >&2
	failed=1
}

message=$(printf '\033]0;owned\007 \033[2J \23331m \r \342\200\256 caf\303\251 \303( \377 end')
escaped='\033]0;owned\007 \033[2J \23331m \015 \342\200\256 café \303( \377 end'
# The pause before a step, and the one inside a long step.
prompt='-- Enter: \(more of \)\{0,1\}step [0-9]* of [0-9]*; q: stop here -- '

# answer: Enter at each prompt, once the log shows it, until the tour ends;
# before the first, another's message goes on qfetch's queue.
answer() {
	n=0
	while :; do
		n=$((n + 1))
		tries=0
		until [ "$(LC_ALL=C grep -c -- "$prompt" "$log" || :)" -ge "$n" ]; do
			[ ! -e "$log.status" ] || return 0
			tries=$((tries + 1))
			if [ "$tries" -ge 3000 ]; then
				echo "no prompt before step $((n + 1))" >>"$work/found"
				return 0
			fi
			sleep 0.1
		done
		[ "$n" -gt 1 ] || "$build/tour/qsend" 1 "$message" || echo "qsend failed" >>"$work/found"
		printf '\n'
	done
}

: >"$log"
answer | (
	status=0
	LC_ALL=C.UTF-8 UNIXDEMOS_TOUR_PRIVATE=no SHELL=/bin/sh timeout --kill-after=5 300 \
		script -qec "stty -onlcr cols 120 rows 40; '$source/tour/tour.sh' '$build' '$build/tour'" /dev/null \
		>"$log" 2>&1 || status=$?
	echo "$status" >"$log.status"
)
status=$(cat "$log.status")
[ "$status" -eq 0 ] || fail "status $status, not 0"
[ ! -s "$work/found" ] || fail "$(cat "$work/found")"
LC_ALL=C grep -q '^End of the tour: all [0-9]* steps ran\.$' "$log" || fail "not every step ran"
for byte in 033 233 007 015; do
	# shellcheck disable=SC2059 # the byte's escape is the format
	! LC_ALL=C grep -q "$(printf "\\$byte")" "$log" || fail "the terminal was sent the byte \\$byte"
done
! LC_ALL=C grep -qF "$(printf '\342\200\256')" "$log" || fail "the terminal was sent U+202E"
iconv -f UTF-8 -t UTF-8 "$log" >/dev/null 2>&1 || fail "the terminal was sent bytes that are not UTF-8"
LC_ALL=C grep -qxF "  type 1   $escaped" "$log" || fail "qpeek's line does not show the message escaped"
LC_ALL=C grep -qxF "message rcvd is $escaped" "$log" || fail "qfetch's line does not show the message escaped"
if [ "$failed" -ne 0 ]; then
	LC_ALL=C grep -n -a -e '^  type ' -e '^message rcvd is ' "$log" | od -c | head -n 40 | sed 's/^/    /' >&2
	tail -n 20 "$log" | od -c | tail -n 20 | sed 's/^/    /' >&2
	exit 1
fi
echo "tour_escaped: the tour on a terminal showed another's message on qfetch's queue escaped, in qpeek's line and qfetch's, and sent the terminal none of its controls, only UTF-8"
