#!/bin/sh
# Checks that tour/check-output, the tour's own check of what its steps
# show, takes a good log and refuses a wrong one: the tour of the build
# folder runs once, on the queues of a private IPC namespace of this test's
# own (UNIXDEMOS_TOUR_PRIVATE=no, so that it makes and removes its queues by
# their ids), and check-output must pass its log; then each case of the
# table below makes a wrong log of it by one change, a sed script, which
# must change the log, and check-output must refuse it.
#
# usage: tests/tour/tour_check_output.sh BUILD_FOLDER SOURCE_FOLDER
set -eu

build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
# The tour runs the programs under strace, where a sanitized build's leak
# checker cannot run.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"

if [ "${3:-}" != inside ]; then
	# shellcheck source=tour/private-ipc.sh
	. "$source/tour/private-ipc.sh"
	if ! why=$($private_ipc_unshare true 2>&1); then
		echo "tour_check_output: skipped: no private IPC namespace can be had here ($why)"
		exit 77
	fi
	# shellcheck disable=SC2086 # the command's words
	exec $private_ipc_unshare "$0" "$build" "$source" inside
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
	echo "tour_check_output: $*" >&2
	failed=1
}

good=$work/good.log
status=0
UNIXDEMOS_TOUR_PRIVATE=no "$source/tour/tour.sh" "$build" "$build/tour" </dev/null >"$good" 2>&1 || status=$?
if [ "$status" -ne 0 ] || ! "$source/tour/check-output" "$good" 2>"$work/good.errors"; then
	sed 's/^/    /' "$good" "$work/good.errors" >&2
	fail "the tour's own log, status $status, is not passed"
	exit 1
fi

# The wrong logs: a name, a tab, and the sed script that makes it of the
# good one.
tab=$(printf '\t')
while IFS="$tab" read -r name script; do
	[ -n "$name" ] || continue
	sed "$script" "$good" >"$work/$name.log"
	if cmp -s "$good" "$work/$name.log"; then
		fail "$name: the change ($script) changed nothing in the log"
	elif "$source/tour/check-output" "$work/$name.log" 2>"$work/$name.errors"; then
		fail "$name: a log made so is passed: $(diff "$good" "$work/$name.log" | grep '^[<>]' | tr '\n' ' ')"
	fi
done <<'EOF'
qpost-305-bytes	0,/^0x08.* 304 /s/ 304 / 305 /
qfetch-row-made-full	0,/^0x64.* 0  *0 *$/s/ 0\( *\)0\( *\)$/ 0\11\2/
step6-row	/^0x64.* 152 /s/ 152 / 150 /
no-seven	/^message rcvd is seven$/d
three-sends	0,/^sending : Success$/s/^sending : Success$/&\n&/
no-sends	/^sending : /d
send-failed	0,/^sending : Success$/s/Success$/Invalid argument/
no-statuses	/^(exit status [0-9]*)$/d
status-0-for-21	s/^(exit status 1)$/(exit status 0)/
no-answer	0,/^0$/{/^0$/d}
answer-retyped	s/^5$/6/
five-for-two	s/^message rcvd is two$/message rcvd is five/
empty-takes-text	s/^message rcvd is $/message rcvd is two/
no-put-back-line	/the message is back on the queue$/d
list-without-two	0,/^  type 2   two$/{/^  type 2   two$/d}
put-back-at-head	/^  type 6   six$/{N;/\n  type 3/s/\(.*\)\n\(.*\)/\2\n\1/}
record-byte	s/^    24  79 00 /    24  79 01 /
record-type-order	s/^     0  15 00 00 00 00 00 00 00 /     0  00 00 00 00 00 00 00 15 /
record-end	/^   152  /d
heading-reworded	s/^\(== Step 4 of [0-9]*:\) .*/\1 an answer/
heading-missing	/^== Step 5 of /d
step-count	s/^\(== Step [0-9]* of \)8:/\19:/
end-count	s/^End of the tour: all 8 steps ran\.$/End of the tour: all 7 steps ran./
key-of-home	s/: key 0x64\([0-9a-f]*\)$/: key 0x65\1/
inode-masked-wrongly	0,/ & 0xffff = 0x/s/ & 0xffff = 0x./ \& 0xffff = 0xf/
msgget-id	s/^\(  msgget(0x8[0-9a-f]*, IPC_CREAT|0666) *= \)[0-9]*$/\1999/
msgrcv-size	s/IPC_NOWAIT) = 152$/IPC_NOWAIT) = 151/
read-answer	s/^  read(0, "9\\n"/  read(0, "8\\n"/
clone-answer	s/^\(  [0-9]*  clone(.*) = \)[0-9]*$/\11/
child-parent	/^The new process:$/,/^$/s/^\(  [0-9]*  getppid() *= \)[0-9]*$/\11/
terminal-line-dropped	0,/^ *[0-9]\.[0-9] s  after fork i am /{/^ *[0-9]\.[0-9] s  after fork i am /d}
terminal-line-late	0,/^ *[0-9]\.[0-9] s  after fork and my parent /s/^ *[0-9]\.\([0-9] s  after fork and my parent \)/  10.\1/
pipe-line-dropped	0,/^ *1[0-9]\.[0-9] s  and my parent is /{/^ *1[0-9]\.[0-9] s  and my parent is /d}
pipe-line-early	0,/^ *1[0-9]\.[0-9] s  i am /s/^ *1[0-9]\.\([0-9] s  i am \)/   9.\1/
pipe-numbers	s/^\( *1[0-9]\.[0-9] s  after fork i am \)\([0-9]*\)$/\11\2/
its-5-lines	s/its 6 lines/its 5 lines/
removed-one	s/^\(The tour removed the queues it made: id [0-9]*\), id [0-9]*\.$/\1./
removed-others	s/^\(The tour removed the queues it made: id \)[0-9]*/\1999/
whose-queues	s/so the tour works on the queues $/so the tour works on the machine's own queues /
EOF
if [ "$failed" -ne 0 ]; then
	exit 1
fi
echo "tour_check_output: check-output passed the tour's log, and refused each log made wrong by one change"
