#!/bin/sh
# A guided tour of qpost, qfetch and forkwho: each step says what it shows,
# then runs it. On a terminal it waits for Enter before each step after the
# first; q, or the end of input, stops it there. It ends with status 0 when
# every step ran in full, or when it was stopped so.
#
# usage: tour.sh [--no-pause] PROGRAM_FOLDER HELPER_FOLDER STATE_FILE
#   --no-pause: run straight through, as when standard input is not a
#   terminal.
#   HELPER_FOLDER holds qsend and qpeek; STATE_FILE keeps the queues that a
#   tour made on the machine's own IPC namespace, for the next one to remove
#   (empty: keep no record). It is kept only in a folder of the user's own:
#   not a symbolic link, and neither it nor a folder above it writable by
#   anyone else.
set -eu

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

# On a terminal the tour waits before each step; not on a pipe or a file.
pause=yes
[ -t 0 ] || pause=no
if [ "${1:-}" = --no-pause ]; then
	pause=no
	shift
fi
bin=$1
helpers=$2
state=$3

steps=8
step=0
skipped=
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# An interrupt, a hang-up or a TERM ends the tour through its EXIT trap.
trap 'exit 130' INT
trap 'exit 129' HUP
trap 'exit 143' TERM

say() {
	printf '\n%s\n' "$*" | fold -s -w 78
}

# heading TITLE: the next step's heading; on a terminal, after the first
# step, once Enter was pressed. q, or the end of input, ends the tour there.
heading() {
	step=$((step + 1))
	if [ "$pause" = yes ] && [ "$step" -gt 1 ]; then
		printf '\n-- Enter: step %d of %d; q: stop here -- ' "$step" "$steps"
		if ! IFS= read -r answer; then
			echo
			stop
		fi
		case $answer in
		q | Q) stop ;;
		esac
	fi
	printf '\n== Step %d of %d: %s\n' "$step" "$steps" "$*"
}

# stop: ends the tour before the step that was next, at the reader's word.
stop() {
	say "The tour stops before step $step of $steps, as you asked."
	left
	exit 0
}

skip() {
	say "Skipped: $*"
	skipped="$skipped $step"
}

# skip_line REASON: as skip, on one line however long, for a reason that
# quotes a tool's message.
skip_line() {
	printf '\nSkipped: %s\n' "$*"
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

# left: where the tour works on the machine's own queues, what it leaves
# there and how to remove it.
left() {
	[ "$UNIXDEMOS_TOUR_PRIVATE" = no ] && [ -s "$work/record" ] || return 0
	if [ -n "$state" ]; then
		say "The queues that the tour made stay on this machine. The next tour that keeps its record in $state removes them, and any tour of yours removes qfetch's while it holds only the message left on it; or remove them now with:"
	else
		say "The queues that the tour made stay on this machine. Any tour of yours removes qfetch's while it holds only the message left on it; or remove them now with:"
	fi
	while read -r made _; do
		echo "ipcrm -Q $made"
	done <"$work/record"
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

say "The tour has $steps steps: qpost twice; qpost's message as bytes; qfetch's answers; an answer that takes nothing; a message that qfetch cannot show, which goes back; where the keys come from; the system calls of each program, as strace sees them; forkwho on a terminal and through a pipe, side by side.$(
	[ "$pause" = no ] || echo " Before each step after the first it waits for Enter; q stops it.")"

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
	foreign="qfetch's queue (key $receiver_key) already holds $3 message(s), which an answer would take first. Remove it with ipcrm -Q $receiver_key and take the tour again."
	skip "$foreign"
	heading "an answer that takes nothing"
	skip "it needs the same empty queue as step 3."
	heading "a message that qfetch cannot show goes back"
	skip "it needs the same empty queue as step 3."
else
	foreign=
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

	heading "a message that qfetch cannot show goes back"
	if [ ! -c /dev/full ]; then
		skip "this system has no /dev/full, the device that refuses every write."
	else
		say "qsend puts a six behind the second three:"
		"$helpers/qsend" 6 "six"
		"$helpers/qpeek" receiver
		say "Answer 3 takes the second three, but qfetch's standard output is /dev/full, a device that refuses every write as a full disk does. The line cannot be shown, so qfetch puts the message back on its queue, says so on standard error, and ends with status 2:"
		status=0
		{ echo 3 | "$bin/qfetch" >/dev/full || status=$?; } 2>&1
		echo "(exit status $status)"
		say "The second three is back, unchanged, at the tail of the queue: behind the six, which came after it. It is no longer the oldest message there:"
		"$helpers/qpeek" receiver
		say "Answer 6 takes the six, and the queue is again as step 3 left it:"
		echo 6 | "$bin/qfetch" || :
	fi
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

heading "the system calls, as strace sees them"
# traced NAME CALL: the lines of the trace NAME that begin with CALL, a
# pattern, as strace wrote them, indented.
traced() {
	grep -E "^$2" "$work/$1.trace" | sed 's/^/  /' || :
}
if ! command -v strace >/dev/null; then
	skip "strace is not installed: apt-get install strace"
elif ! strace -qq -e trace=none true 2>"$work/strace-error"; then
	skip_line "strace may not trace here (ptrace is refused): $(head -n 1 "$work/strace-error")"
else
	say "strace runs a program and writes each system call it makes, with its arguments and, after the =, the kernel's answer. The tour asks it for the queue calls alone (strace -e trace=msgget,msgsnd and so on), leaving out the loader's calls and the C library's own set-up; -e signal=none leaves out the signals, -qq the notes on each process's end."

	strace -qq -e signal=none -e trace=msgget,msgsnd -o "$work/qpost.trace" "$bin/qpost" 2>/dev/null
	say "qpost first asks for its queue: msgget with the key, which strace writes in hexadecimal without its leading zero, and IPC_CREAT|0666, which makes the queue, readable and writable by every user, where there is none. The answer is the queue's identifier:"
	traced qpost 'msgget\('
	say "msgsnd sends the record to that identifier: the type, 21, and the text, of which strace shows the first 32 bytes; 152, the size of the text; and 0, no flags, so a full queue would make the send wait. The answer 0 means it was sent:"
	traced qpost 'msgsnd\('

	if [ -n "$foreign" ]; then
		skip "qfetch's trace: it needs the same empty queue as step 3."
	else
		"$helpers/qsend" 9 "nine"
		echo 9 | strace -qq -e signal=none -e trace=msgget,read,msgrcv,write -o "$work/qfetch.trace" \
			"$bin/qfetch" >"$work/qfetch.out"
		say "qfetch, given the answer 9 after qsend put a message of type 9 on its queue, opens its queue as qpost does, with its own key:"
		traced qfetch 'msgget\('
		say "It reads the answer from standard input, file descriptor 0: the two bytes 9 and the line end. (The calls before msgget, the loader's, are left out: they read the C library.)"
		traced qfetch 'read\(0,'
		say "msgrcv takes the message: the record that the kernel fills, its type 9 and its text; 152, the most text that fits; the type that the answer selects; and IPC_NOWAIT, so that with nothing to take it would answer at once, with -1 ENOMSG, rather than wait. The answer is the size of the text taken:"
		traced qfetch 'msgrcv\('
		say "Its standard output is a file here, so the prompt and the result line leave together, in one write to file descriptor 1, at the end:"
		traced qfetch 'write\(1,'
	fi

	# forkwho, traced with -ff: each process's calls in a file of its own,
	# forkwho.PID. The first process's calls up to its getppid after the
	# split, and the new process's two, hold three getppid; the tour then
	# ends both in their sleep, and step 8 shows a whole run.
	# strace ends by the signal that ended its process; the shell's note
	# of that goes where strace's standard error goes.
	{
		strace -qq -ff -e signal=none -e trace=getpid,getppid,clone,?clone3,?fork,?vfork \
			-o "$work/forkwho" "$bin/forkwho" >/dev/null </dev/null || :
	} 2>/dev/null &
	traced_job=$!
	tries=0
	while [ "$(cat "$work"/forkwho.* 2>/dev/null | grep -c '^getppid()' || :)" -lt 3 ] &&
		[ "$tries" -lt 100 ]; do
		sleep 0.05
		tries=$((tries + 1))
	done
	for trace in "$work"/forkwho.*; do
		[ ! -e "$trace" ] || kill -TERM "${trace##*.}" 2>/dev/null || :
	done
	wait "$traced_job" || :
	# The first process's file is the one with the split.
	first=$(grep -lE '^(clone|clone3|fork|vfork)\(' "$work"/forkwho.* 2>/dev/null | head -n 1)
	first=${first##*.}
	if [ -z "$first" ]; then
		skip "strace left no trace of forkwho's split."
	else
		cp "$work/forkwho.$first" "$work/forkwho.trace"
		say "forkwho, traced with strace -ff, which follows the process that it splits off too, and keeps each process's calls apart; the tour puts the process's number in front. It asks for its own number and its parent's, which under strace is strace's:"
		sed -n "1,2s/^/  $first  /p" "$work/forkwho.$first"
		say "The split: the C library's fork makes it with clone (SIGCHLD: the parent is told when the new process ends). In the first process clone answers with the new process's number:"
		traced forkwho '(clone|clone3|fork|vfork)\(' | sed "s/^  /  $first  /"
		say "The new process starts just past that call, where clone answers it 0; strace does not show that answer, as it follows a new process from its first call on. From here both run the same code: each asks again and gets its own number, and the new process's parent is the first. The first process:"
		sed -n "4,5s/^/  $first  /p" "$work/forkwho.$first"
		for trace in "$work"/forkwho.[0-9]*; do
			[ "${trace##*.}" != "$first" ] || continue
			say "The new process:"
			sed "s/^/  ${trace##*.}  /" "$trace"
		done
		say "The tour ended both processes with a TERM signal once it had seen them past the split, rather than wait out their ten-second sleep, so they wrote nothing; step 8 runs forkwho in full."
	fi
fi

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

left
if [ -n "$skipped" ]; then
	say "End of the tour: not every step ran in full (step$skipped), as said above."
	exit 1
fi
say "End of the tour: all $steps steps ran."
