#!/bin/sh
# A guided tour of qpost, qfetch and forkwho: each step says what it shows,
# then runs it. It ends with status 0 only when every step ran.
#
# usage: tour.sh PROGRAM_FOLDER HELPER_FOLDER STATE_FILE
#   HELPER_FOLDER holds qsend and qpeek; STATE_FILE keeps the queues that a
#   tour made on the machine's own IPC namespace, for the next one to remove
#   (empty: keep no record). It is kept only in a folder of the user's own:
#   not a symbolic link, and neither it nor a folder above it writable by
#   anyone else.
set -eu

bin=$1
helpers=$2
state=$3

# The queue programs use fixed keys; a private IPC namespace keeps the
# tour's queues away from the machine's own and drops them at the end.
if [ -z "${UNIXDEMOS_TOUR_PRIVATE:-}" ]; then
	if [ "$(id -u)" -eq 0 ]; then
		UNIXDEMOS_TOUR_PRIVATE=ipc unshare --ipc true 2>/dev/null &&
			UNIXDEMOS_TOUR_PRIVATE=ipc exec unshare --ipc "$0" "$@"
	else
		unshare --user --map-root-user --ipc true 2>/dev/null &&
			UNIXDEMOS_TOUR_PRIVATE=user exec unshare --user --map-root-user --ipc "$0" "$@"
	fi
	UNIXDEMOS_TOUR_PRIVATE=no
fi

steps=6
step=0
skipped=
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

say() {
	printf '\n%s\n' "$*" | fold -s -w 78
}

heading() {
	step=$((step + 1))
	printf '\n== Step %d of %d: %s\n' "$step" "$steps" "$*"
}

skip() {
	say "Skipped: $*"
	skipped="$skipped $step"
}

# key PATH PROJECT: the key that ftok derives, from what stat shows.
key() {
	key_device=$(($(stat -c %d "$1") & 0xff))
	key_inode=$(($(stat -c %i "$1") & 0xffff))
	printf '0x%08x' $((($2 << 24) | (key_device << 16) | key_inode))
}
sender_key=$(key /usr/bin 8)
receiver_key=$(key /home 100)

# The fields of a queue's row in ipcs -q: id, bytes and messages; nothing
# when there is no such queue.
row() {
	ipcs -q | awk -v key="$1" '$1 == key { print $2, $5, $6 }'
}

# owner ID: the uid of the queue with that id, as the kernel lists it.
owner() {
	awk -v id="$1" '$2 == id { print $8 }' /proc/sysvipc/msg
}

# remember KEY: records a queue that the tour has just made, with its id
# and its owner.
remember() {
	[ "$UNIXDEMOS_TOUR_PRIVATE" = no ] && [ -n "$state" ] || return 0
	# shellcheck disable=SC2046 # the row's fields, one a word
	set -- "$1" $(row "$1")
	echo "$1 $2 $(owner "$2")" >>"$work/record"
	cp "$work/record" "$state.new"
	mv -f "$state.new" "$state"
}

# unsafe FOLDER [above]: says why FOLDER is not one where only the user may
# write, following no symbolic link for it: it must be the user's,
# writable by no one else; each folder above it, where its links lead,
# root's or the user's, writable by no one else unless only owners may
# remove there (sticky, as /tmp). With "above", FOLDER itself is held to
# the rule of the folders above. Says nothing when it is safe.
unsafe() {
	me=$(id -u)
	# In a user namespace of its own, as the tests take the tour, the
	# machine's root, unmapped, shows as the overflow uid: above the
	# folder, that one is taken for root.
	unmapped=0
	if [ "$(awk '{ print $1, $2, $3 }' /proc/self/uid_map)" != "0 0 4294967295" ]; then
		unmapped=$(cat /proc/sys/kernel/overflowuid)
	fi
	if [ -L "$1" ] || [ ! -d "$1" ]; then
		echo "$1 is not a folder but a link or a file"
		return
	fi
	if [ "${2:-}" = above ]; then
		folder=$(cd -P "$1" && pwd -P)
	else
		# shellcheck disable=SC2046 # the owner and the mode, one a word
		set -- "$1" $(stat -c '%u %a' "$1")
		[ "$2" = "$me" ] || { echo "$1 belongs to another user (uid $2)"; return; }
		[ $((0$3 & 022)) -eq 0 ] || { echo "$1 may be written by others (mode $3)"; return; }
		folder=$(cd -P "$(dirname "$1")" && pwd -P)
	fi
	while :; do
		# shellcheck disable=SC2046 # the owner and the mode, one a word
		set -- $(stat -c '%u %a' "$folder")
		if [ "$1" != 0 ] && [ "$1" != "$me" ] && [ "$1" != "$unmapped" ]; then
			echo "$folder belongs to another user (uid $1)"
			return
		fi
		if [ $((0$2 & 022)) -ne 0 ] && [ $((0$2 & 01000)) -eq 0 ]; then
			echo "$folder may be written by others (mode $2)"
			return
		fi
		[ "$folder" != / ] || return 0
		folder=$(dirname "$folder")
	done
}

# record_refused: why the tour may not keep its record at $state; nothing
# when it may. The folder is made when it is missing and all above it is
# safe.
record_refused() {
	[ -n "$state" ] || { echo "neither XDG_STATE_HOME nor HOME names a folder of yours"; return; }
	folder=$(dirname "$state")
	above=$folder
	while [ ! -e "$above" ] && [ ! -L "$above" ]; do
		above=$(dirname "$above")
	done
	if [ "$above" = "$folder" ]; then
		why=$(unsafe "$folder")
	else
		why=$(unsafe "$above" above)
	fi
	[ -z "$why" ] || { echo "$why"; return; }
	(umask 077 && mkdir -p "$folder") 2>&1 || return
	why=$(unsafe "$folder")
	[ -z "$why" ] || { echo "$why"; return; }
	if [ -L "$state" ] || { [ -e "$state" ] && [ ! -f "$state" ]; }; then
		echo "$state is not a file but a link or a folder"
	elif [ -e "$state" ] && [ "$(stat -c %u "$state")" != "$(id -u)" ]; then
		echo "$state belongs to another user"
	fi
}

case $UNIXDEMOS_TOUR_PRIVATE in
ipc) say "The tour runs in a private IPC namespace: the queues it makes vanish when it ends." ;;
user) say "The tour runs in a private IPC namespace, inside a user namespace in which you are root: the queues it makes vanish when it ends, and ipcs -q shows root as their owner, since root is who you are in there." ;;
no)
	say "This system allows no private IPC namespace, so the tour works on the machine's own queues, and describes them as it finds them."
	refused=$(record_refused)
	if [ -n "$refused" ]; then
		say "The tour keeps no record of the queues it makes, since it keeps one only in a folder of your own, and $refused."
		state=
	fi
	# A queue of the record is removed only while its key, id and owner
	# are still those the record names, and the owner is who takes this
	# tour.
	if [ -n "$state" ] && [ -s "$state" ]; then
		while read -r made id uid; do
			if [ "$(row "$made" | cut -d ' ' -f 1)" != "$id" ] || [ "$(owner "$id")" != "$uid" ] ||
				[ "$uid" != "$(id -u)" ]; then
				continue
			fi
			if ipcrm -q "$id" 2>"$work/ipcrm"; then
				say "Removed the queue with key $made (id $id), which an earlier tour made, as its record $state shows."
			else
				say "The queue with key $made (id $id), which an earlier tour made, as its record $state shows, could not be removed: $(cat "$work/ipcrm")"
			fi
		done <"$state"
	fi
	: >"$work/record"
	if [ -n "$state" ]; then
		cp "$work/record" "$state.new"
		mv -f "$state.new" "$state"
	fi
	# A tour leaves on qfetch's queue one message, the second three; a
	# queue of the user's own that holds just that is what an earlier tour
	# left, from whichever folder it ran.
	id=$(row "$receiver_key" | cut -d ' ' -f 1)
	if [ -n "$id" ] && [ "$(owner "$id")" = "$(id -u)" ] &&
		[ "$("$helpers/qpeek" receiver)" = "$(printf '  type %-3d %s' 3 "second three")" ]; then
		if ipcrm -q "$id" 2>"$work/ipcrm"; then
			say "Removed the queue with key $receiver_key (id $id): it held only what a tour leaves there, the message of type 3 \"second three\", so an earlier tour left it."
		else
			say "The queue with key $receiver_key (id $id) holds only what a tour leaves there, the message of type 3 \"second three\", but could not be removed: $(cat "$work/ipcrm")"
		fi
	fi
	;;
esac

say "The tour has $steps steps: qpost twice; qpost's message as bytes; qfetch's answers; an answer that takes nothing; where the keys come from; forkwho on a terminal and through a pipe, side by side."

heading "qpost, twice"
say "qpost puts one message of type 21, 152 text bytes, on the queue whose key ftok derives from /usr/bin and 8, and says how the send went on standard error:"
made=yes
[ -z "$(row "$sender_key")" ] || made=
"$bin/qpost"
"$bin/qpost"
[ -z "$made" ] || remember "$sender_key"
# shellcheck disable=SC2046 # the row's fields, one a word
set -- $(row "$sender_key")
say "ipcs -q shows the queue: key $sender_key, mode 666, $3 messages, $2 bytes$([ -n "$made" ] || echo ", counting those it held before the tour"):"
ipcs -q

heading "qpost's message as bytes"
say "The record as a receive hands it over, copied off the queue by the tour's helper qpeek, which leaves it there: 8 bytes of type (21 is hexadecimal 15, lowest byte first), then the 152 bytes of text, the 17 characters of \"not your birthday\", their zero byte, and zeros to the end. qpost clears its record, so nothing of its stack travels with the message to a queue that every user may read."
"$helpers/qpeek" sender bytes | sed -n '1,/^ *152 /p'

heading "qfetch's answers"
# shellcheck disable=SC2046 # the row's fields, one a word
set -- $(row "$receiver_key")
if [ "${3:-0}" -gt 0 ]; then
	skip "qfetch's queue (key $receiver_key) already holds $3 message(s), which an answer would take first. Remove it with ipcrm -Q $receiver_key and take the tour again."
	heading "an answer that takes nothing"
	skip "it needs the same empty queue as step 3."
else
	[ -n "${1:-}" ] || made_receiver=yes
	say "qfetch reads from another queue, of /home and 100. The tour's helper qsend puts five messages on it, oldest first:"
	"$helpers/qsend" 7 "seven" 3 "first three" 5 "five" 2 "two" 3 "second three"
	[ -z "${made_receiver:-}" ] || remember "$receiver_key"
	"$helpers/qpeek" receiver
	answer() {
		say "$2"
		echo "$1" | "$bin/qfetch" || :
		say "Still waiting:"
		"$helpers/qpeek" receiver
	}
	answer 0 "Answer 0 takes the oldest message, whatever its type: the seven."
	answer 5 "Answer 5 takes the oldest message of type 5: the five, past the first three, which is older."
	answer -4 "Answer -4 takes, of the messages whose type is at most 4 (the threes and the two), the oldest of the lowest type: the two, past the first three, which is older and also at most 4."
	answer -4 "Answer -4 again: the lowest type at most 4 is now 3, and of the two threes the older goes."
	say "The second three is left: each run takes at most one message, and no answer since took it. $(
		if [ "$UNIXDEMOS_TOUR_PRIVATE" = no ]; then
			echo "It stays on the machine's queue until the queue is removed."
		else
			echo "It vanishes with the namespace when the tour ends."
		fi)"

	heading "an answer that takes nothing"
	say "Answer 21 takes nothing: what qpost sent is on the other queue. qfetch prints an empty text and ends with status 1."
	status=0
	echo 21 | "$bin/qfetch" || status=$?
	echo "(exit status $status)"
fi

heading "where the keys come from"
say "ftok puts the project number's low 8 bits on top, then the low 8 bits of the path's device number and the low 16 bits of its inode number, as stat shows them:"
for pair in "/usr/bin 8" "/home 100"; do
	# shellcheck disable=SC2086 # the path and the project number
	set -- $pair
	device=$(stat -c %d "$1")
	inode=$(stat -c %i "$1")
	printf '  %-9s project %3d = 0x%02x, device %d & 0xff = 0x%02x, inode %d & 0xffff = 0x%04x: key %s\n' \
		"$1" "$2" $(($2 & 0xff)) "$device" $((device & 0xff)) "$inode" $((inode & 0xffff)) "$(key "$1" "$2")"
done
ipcs -q | awk -v a="$sender_key" -v b="$receiver_key" 'NR <= 3 || $1 == a || $1 == b'
say "Project numbers 8 and 100 differ in those top 8 bits, so the two keys always differ. A path that cannot be examined gives the key -1 (0xffffffff) instead, and two programs whose paths both fail would share that one queue."

heading "forkwho on a terminal and through a pipe, side by side"
# stamp START: each line of standard input, with the time since START at
# which it arrived, in tenths of a second.
stamp() {
	cr=$(printf '\r')
	while IFS= read -r line; do
		tenths=$((($(date +%s%N) - $1) / 100000000))
		printf '  %2d.%d s  %s\n' $((tenths / 10)) $((tenths % 10)) "${line%"$cr"}"
	done
}
start=$(date +%s%N)
terminal=yes
if command -v script >/dev/null; then
	script -qec "$bin/forkwho" /dev/null </dev/null 2>"$work/script-error" | stamp "$start" >"$work/terminal" &
	terminal_job=$!
else
	terminal="script(1), from bsdutils, is not installed"
fi
"$bin/forkwho" | stamp "$start" >"$work/pipe" &
pipe_job=$!
if [ "$terminal" = yes ]; then
	say "Two runs at once: one with a terminal for its standard output (lent by script), one with a pipe. On the terminal each line leaves at its line end, so the opening lines come out once; what came within a second:"
	sleep 1
	cat "$work/terminal"
	early=$(wc -l <"$work/terminal")
else
	skip "the terminal half of this step: $terminal. Only the run with a pipe for its standard output follows."
	terminal=
	sleep 1
fi
sleeping="Both runs now sleep"
[ "$terminal" = yes ] || sleeping="The run now sleeps"
printf '\n%s ten seconds; the pipe has shown %d lines so far.\n ' "$sleeping" "$(wc -l <"$work/pipe")"
for second in 9 8 7 6 5 4 3 2 1; do
	printf ' %d' "$second"
	sleep 1
done
echo
wait "$pipe_job"
if [ "$terminal" = yes ]; then
	wait "$terminal_job" || :
	if [ "$(wc -l <"$work/terminal")" -eq 0 ]; then
		terminal="script could not lend a terminal: $(cat "$work/script-error")"
	fi
fi
say "Through the pipe, when the two processes ended: the opening lines were still in the stream's buffer at the fork, so both processes wrote them; eight lines, in two blocks of four, one block per process:"
cat "$work/pipe"
if [ "$terminal" = yes ]; then
	if [ "$(wc -l <"$work/terminal")" -eq "$early" ]; then
		say "The terminal got nothing more: its $early lines all came before the sleep."
	else
		say "The terminal got more lines during the sleep, which a busy machine can delay:"
		sed "1,${early}d" "$work/terminal"
	fi
elif [ -n "$terminal" ]; then
	skip "the terminal half of this step: $terminal."
fi

if [ "$UNIXDEMOS_TOUR_PRIVATE" = no ] && [ -s "$work/record" ]; then
	if [ -n "$state" ]; then
		say "The queues that the tour made stay on this machine. The next tour that keeps its record in $state removes them, and any tour of yours removes qfetch's while it holds only the message left on it; or remove them now with:"
	else
		say "The queues that the tour made stay on this machine. Any tour of yours removes qfetch's while it holds only the message left on it; or remove them now with:"
	fi
	while read -r made _; do
		echo "ipcrm -Q $made"
	done <"$work/record"
fi
if [ -n "$skipped" ]; then
	say "End of the tour: not every step ran in full (step$skipped), as said above."
	exit 1
fi
say "End of the tour: all $steps steps ran."
