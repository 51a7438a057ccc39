#!/bin/sh
# A guided tour of qpost, qfetch and forkwho: each step says what it shows,
# then runs it.
#
# usage: tour.sh PROGRAM_FOLDER QSEND
set -eu

bin=$1
qsend=$2

# The queue programs use fixed keys; a private IPC namespace keeps the
# tour's queues away from the machine's own and drops them at the end.
if [ -z "${UNIXDEMOS_TOUR_PRIVATE:-}" ]; then
	export UNIXDEMOS_TOUR_PRIVATE=yes
	if [ "$(id -u)" -eq 0 ]; then
		unshare --ipc true 2>/dev/null && exec unshare --ipc "$0" "$@"
	else
		unshare --user --map-root-user --ipc true 2>/dev/null &&
			exec unshare --user --map-root-user --ipc "$0" "$@"
	fi
	UNIXDEMOS_TOUR_PRIVATE=no
fi

say() {
	printf '\n== %s\n' "$*"
}

if [ "$UNIXDEMOS_TOUR_PRIVATE" = yes ]; then
	say "The tour runs in a private IPC namespace: the queues it makes vanish when it ends."
else
	say "This system allows no private IPC namespace: the tour uses the machine's own queues. It names the ipcrm commands that remove them at the end."
fi

say "qpost puts one message of type 21, 152 text bytes, on the queue whose key ftok derives from /usr/bin and 8; it says how the send went on standard error. Twice:"
"$bin/qpost"
"$bin/qpost"
say "ipcs -q shows the queue: its key begins 0x08, its mode is 666, and it holds two messages, 304 bytes:"
ipcs -q

say "qfetch reads from another queue, of /home and 100 (key 0x64...). Four messages wait there, of types 5, 3, 7 and 3, sent in that order:"
"$qsend" 5 "five (type 5)" 3 "first three (type 3)" 7 "seven (type 7)" 3 "second three (type 3)"
for answer in 0 3 -4; do
	case $answer in
	0) say "Answer 0 takes the oldest message, whatever its type:" ;;
	3) say "Answer 3 takes the oldest message of type 3:" ;;
	-4) say "Answer -4 takes the oldest message of the lowest type not above 4, the second three, though the seven is older:" ;;
	esac
	echo "$answer" | "$bin/qfetch" || :
done
say "Answer 21 takes nothing: what qpost sent is on the other queue. qfetch prints an empty text and ends with status 1:"
status=0
echo 21 | "$bin/qfetch" || status=$?
echo "(exit status $status)"
ipcs -q

say "forkwho on a terminal: each line leaves at its line end, so the opening lines come out once; six lines, then both processes sleep ten seconds."
if [ -t 1 ]; then
	"$bin/forkwho"
else
	# The tour's own output is not a terminal here; script(1) lends one.
	script -qec "$bin/forkwho" /dev/null | tr -d '\r'
fi
say "forkwho through a pipe: the opening lines are still in the stream's buffer at the fork, so both processes write them; eight lines, in two blocks of four, after ten seconds."
"$bin/forkwho" | cat

if [ "$UNIXDEMOS_TOUR_PRIVATE" = no ]; then
	say "The queues above stay on this machine. Remove them with:"
	ipcs -q | awk '$1 ~ /^0x(08|64)/ { print "ipcrm -Q " $1 }'
fi
say "End of the tour."
