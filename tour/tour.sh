#!/bin/sh
# A guided tour of qpost, qfetch and forkwho: each step says what it shows,
# then runs it. For a person it waits for Enter before each step after the
# first; q, or the end of input, stops it there. It ends with status 0 when
# every step ran, or was left out for a tool or a device that the system
# lacks, which it says, or when it was stopped so.
#
# usage: tour.sh [--no-pause] PROGRAM_FOLDER HELPER_FOLDER
#   --no-pause: run straight through, as when no person sees it.
#   HELPER_FOLDER holds qsend, qpeek, qnew and qshow.
set -eu

# The queue programs use fixed keys; a private IPC namespace keeps the
# tour's queues away from the machine's own and drops them at the end.
# UNIXDEMOS_TOUR_PRIVATE says which the tour has: ipc, user (inside a user
# namespace), or no, the machine's own queues.
tour_folder=$(dirname "$0")
# shellcheck source=tour/private-ipc.sh
. "$tour_folder/private-ipc.sh"
again_in_private_ipc UNIXDEMOS_TOUR_PRIVATE "$@" || UNIXDEMOS_TOUR_PRIVATE=no

# in_foreground: the tour's process group is the one that its terminal
# serves, so that it may read the terminal without being stopped.
in_foreground() {
	{ read -r line <"/proc/$$/stat"; } 2>/dev/null || return 1
	# After the command's name: state, parent, group, session, terminal,
	# the terminal's group.
	# shellcheck disable=SC2086 # the fields, one a word
	set -- ${line##*") "}
	[ "$3" = "$6" ]
}

# The tour waits before each step only where a person sees it: its output
# is a terminal, and Enter can be read from the terminal that it is run
# from, whatever its standard input is.
pause=no
if [ "${1:-}" = --no-pause ]; then
	shift
elif [ -t 1 ] && in_foreground && (exec 3</dev/tty) 2>/dev/null; then
	exec 3</dev/tty
	pause=yes
fi
bin=$1
helpers=$2

steps=8
step=0
skipped=
prompting=
# The queues that this run made, by id: the tour removes them at its end,
# and no other.
made=
# Set once the tour has said why it stops early.
told=
work=
finish() {
	status=$?
	# A closed output must not end the clean-up halfway.
	trap - EXIT INT HUP TERM
	trap '' PIPE
	if [ -n "$work" ]; then
		end_started
		remove_made || {
			status=1
			told=yes
		}
		rm -rf "$work"
	fi
	# A write to a closed output fails where SIGPIPE was left ignored: a
	# line end that cannot be written tells that case from the others.
	if [ "$status" -ne 0 ] && [ -z "$told" ]; then
		if [ "$status" -eq 141 ] || ! { printf '\n'; } 2>/dev/null; then
			echo "tour: stopped $(where): its standard output was closed" >&2
		else
			echo "tour: stopped $(where) with status $status, as a command of the step failed; what it said, if anything, is above" >&2
		fi
	fi
	exit "$status"
}
where() {
	if [ "$step" -eq 0 ]; then
		echo "before step 1"
	elif [ -n "$prompting" ]; then
		echo "before step $step of $steps"
	else
		echo "in step $step of $steps"
	fi
}
# stopped_by NAME STATUS: the tour ends on the signal NAME.
stopped_by() {
	told=yes
	printf '\ntour: stopped %s by SIG%s; it ends what the step started and removes the queues it made\n' \
		"$(where)" "$1" >&2
	exit "$2"
}
trap finish EXIT
trap 'stopped_by INT 130' INT
trap 'stopped_by HUP 129' HUP
trap 'stopped_by TERM 143' TERM
# A closed output: the end says so.
trap 'exit 141' PIPE
work=$(mktemp -d) || {
	told=yes
	echo "tour: no folder for its scratch files could be made in ${TMPDIR:-/tmp}" >&2
	exit 1
}

# end_started: ends every process that the tour started and that still
# runs, those that its children started included, and waits until they are
# gone. Those with no child that runs go first, so that a process that
# waits for its own ends by itself when they have gone (script, once it has
# a TERM, gives its child two seconds); in all, what still runs after some
# three seconds has KILL.
end_started() {
	cat /proc/[0-9]*/stat >"$work/processes" 2>/dev/null || :
	# Each process whose chain of parents leads to the tour, and its
	# parent; zombies have ended already.
	awk -v tour=$$ '{
		pid = $1
		sub(/.*\) /, "")
		parent[pid] = $2
		state[pid] = $1
	} END {
		for (pid in parent) {
			for (up = parent[pid]; up in parent && up != tour; up = parent[up])
				;
			if (up == tour && state[pid] != "Z")
				print pid, parent[pid]
		}
	}' "$work/processes" >"$work/started"
	# shellcheck disable=SC2046 # the numbers, one a word
	remaining=$(running $(cut -d ' ' -f 1 "$work/started"))
	tries=0
	while [ -n "$remaining" ] && [ "$tries" -lt 30 ]; do
		leaves=$(echo "$remaining" | awk 'NR == FNR { parent[$1] = $2; next } { left[$1] = 1 }
			END {
				for (pid in left)
					if (parent[pid] in left)
						busy[parent[pid]] = 1
				for (pid in left)
					if (!(pid in busy))
						print pid
			}' "$work/started" -)
		# shellcheck disable=SC2086
		kill -TERM $leaves 2>/dev/null || :
		# Until they have gone, and a moment for their parents.
		# shellcheck disable=SC2086
		while [ -n "$(running $leaves)" ] && [ "$tries" -lt 30 ]; do
			sleep 0.1
			tries=$((tries + 1))
		done
		sleep 0.1
		tries=$((tries + 1))
		# shellcheck disable=SC2086
		remaining=$(running $remaining)
	done
	[ -z "$remaining" ] ||
		echo "tour: processes $(echo "$remaining" | tr '\n' ' ')still ran some three seconds after their TERM: sent them KILL" >&2
	# shellcheck disable=SC2086
	kill -KILL $remaining 2>/dev/null || :
}

# running PID...: those of the processes that have not ended.
running() {
	for pid in "$@"; do
		{ read -r line <"/proc/$pid/stat"; } 2>/dev/null || continue
		case ${line##*") "} in
		Z*) ;;
		*) echo "$pid" ;;
		esac
	done
}

# remove_made: removes the queues that this run made, by their ids; an id
# holds a count of the queues made before, so a queue made since at the same
# key has another.
remove_made() {
	failed=0
	removed=
	for id in $made; do
		if ipcrm -q "$id" 2>"$work/ipcrm"; then
			removed="$removed, id $id"
		else
			echo "tour: the queue with id $id, which the tour made, could not be removed: $(cat "$work/ipcrm" 2>/dev/null || :)" >&2
			failed=1
		fi
	done
	if [ "$UNIXDEMOS_TOUR_PRIVATE" = no ] && [ -n "$removed" ]; then
		say "The tour removed the queues it made: ${removed#, }."
	fi
	return "$failed"
}

# The width of the prose: the terminal's, less a column, within 40 and 100;
# 78 where the output is no terminal, or one that gives no width. There, a
# line of a program's output or of strace that is wider than the terminal
# is wrapped where a blank falls, each line after the first marked with
# "  ... ", rather than broken wherever the terminal would break it.
width=78
columns=0
if [ -t 1 ]; then
	exec 4>&1
	columns=$(stty size <&4 2>/dev/null | cut -d ' ' -f 2) || columns=0
	exec 4>&-
	case $columns in
	'' | *[!0-9]*) columns=0 ;;
	esac
	if [ "$columns" -gt 0 ]; then
		width=$((columns - 1))
		[ "$width" -ge 40 ] || width=40
		[ "$width" -le 100 ] || width=100
	fi
fi
say() {
	printf '\n%s\n' "$*" | fold -s -w "$width"
}

# shown: standard input, a program's output as it is shown, wrapped at a
# blank where it is wider than the terminal.
shown() {
	if [ "$columns" -le 40 ]; then
		cat
		return
	fi
	awk -v most=$((columns - 1)) -v mark='  ... ' '{
		line = $0
		lead = ""
		while (length(lead line) > most) {
			room = most - length(lead)
			# At the last blank that fits, but not inside an indent
			# or between "=" and what follows it; else after the last
			# "|" or ","; else at the edge, but not inside an escape.
			at = 0
			skip = 1
			for (i = room + 1; i > 1 && at == 0; --i) {
				before = substr(line, i - 1, 1)
				if (substr(line, i, 1) == " " && before != " " && before != "=")
					at = i
			}
			if (at == 0) {
				skip = 0
				for (i = room; i > 1 && at == 0; --i)
					if (substr(line, i, 1) == "|" || substr(line, i, 1) == ",")
						at = i + 1
			}
			if (at == 0)
				at = substr(line, room, 1) == "\\" ? room : room + 1
			print lead substr(line, 1, at - 1)
			line = substr(line, at + skip)
			lead = mark
		}
		print lead line
	}'
}

# from_queue: standard input, lines of qpeek or qfetch, which may hold a
# text that another user sent. Into the tour's pipes they write its own
# bytes; where the tour's output is a terminal, qshow shows each line as
# they show a text on a terminal. Elsewhere the lines pass as they are.
# qfetch's standard error needs no such care: its lines hold its own words,
# and a message only as it quotes one, in printing ASCII; nor does strace,
# which quotes what it shows.
if [ -t 1 ]; then
	from_queue() { "$helpers/qshow"; }
else
	from_queue() { cat; }
fi

# A pipeline's status is its last command's. keeping COMMAND..., as a part
# of one, runs COMMAND and keeps its status; kept then sets $status to it.
keeping() {
	"$@" || echo "$?" >"$work/status"
}
kept() {
	status=0
	[ ! -e "$work/status" ] || { status=$(cat "$work/status"); rm "$work/status"; }
}

# shown_run COMMAND...: COMMAND's output, shown; COMMAND's status.
shown_run() {
	keeping "$@" | shown
	kept
	return "$status"
}

# peeked QUEUE: what qpeek shows of QUEUE, from_queue, then shown; qpeek's
# status.
peeked() {
	keeping "$helpers/qpeek" "$1" | from_queue | shown
	kept
	return "$status"
}

# heading TITLE: the next step's heading; for a person, after the first
# step, once Enter was pressed. q, or the end of input, ends the tour there.
heading() {
	step=$((step + 1))
	if [ "$pause" = yes ] && [ "$step" -gt 1 ]; then
		printf '\n-- Enter: step %d of %d; q: stop here -- ' "$step" "$steps"
		prompting=yes
		if ! IFS= read -r answer <&3; then
			echo
			stop
		fi
		case $answer in
		q | Q) stop ;;
		esac
		prompting=
	fi
	printf '\n== Step %d of %d: %s\n' "$step" "$steps" "$*" | fold -s -w "$width"
}

# stop: ends the tour before the step that was next, at the reader's word.
stop() {
	told=yes
	echo "The tour stops $(where), as you asked." >&2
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

# Whose queues a tour without a private namespace shares: the machine's own,
# in its first IPC namespace, which the kernel numbers 4026531839, or those
# of another that it runs in already, a container's or a test bed's.
case $(readlink /proc/self/ns/ipc 2>/dev/null) in
'' | 'ipc:[4026531839]')
	shared_queues="the machine's own queues"
	shared_queue="the machine's queue" ;;
*)
	shared_queues="the queues of the IPC namespace that it runs in, one apart from the machine's own, as a container's or a test bed's is"
	shared_queue="that namespace's queue" ;;
esac
case $UNIXDEMOS_TOUR_PRIVATE in
ipc) say "The tour runs in a private IPC namespace: the queues it makes vanish when it ends." ;;
user) say "The tour runs in a private IPC namespace, inside a user namespace in which you are root: the queues it makes vanish when it ends, and ipcs -q shows root as their owner, since root is who you are in there." ;;
no) say "This system allows no private IPC namespace, so the tour works on $shared_queues. It makes the two that it uses itself, only where no queue stands at their keys yet, and at its end it removes those two and nothing else." ;;
esac

# make_queue NAME KEY: makes the queue of the program NAME, at KEY, where
# none stands; one that stands there is named, and left as it is.
standing=
make_queue() {
	status=0
	id=$("$helpers/qnew" "$1") || status=$?
	case $status in
	0) made="$made $id" ;;
	3)
		# shellcheck disable=SC2046 # the row's fields, one a word
		set -- "$1" "$2" $(ipcs -q | awk -v key="$2" '$1 == key { print $2, $3, $6 }')
		echo "tour: $1's queue, key $2, stands already: id ${3:-?}, owner ${4:-?}, ${5:-?} message(s). The tour sends nothing to it, takes nothing from it and removes nothing of it; its owner, or root, may remove it with: ipcrm -q ${3:-ID}" >&2
		standing=yes
		;;
	*)
		told=yes
		echo "tour: $1's queue could not be made, as said above, so the tour stops before step 1" >&2
		exit 1
		;;
	esac
}
make_queue qpost "$sender_key"
make_queue qfetch "$receiver_key"
if [ -n "$standing" ]; then
	told=yes
	echo "tour: it stops before step 1, since every step but two needs both queues to be its own; take it again once no queue stands at either key" >&2
	exit 1
fi

say "The tour has $steps steps: qpost twice; qpost's message as bytes; qfetch's answers; an answer that takes nothing; a message that qfetch cannot show, which goes back; where the keys come from; the system calls of each program, as strace sees them; forkwho on a terminal and through a pipe, side by side.$(
	[ "$pause" = no ] || echo " Before each step after the first it waits for Enter; q stops it.")"

heading "qpost, twice"
say "qpost puts one message of type 21, 152 text bytes, on the queue whose key ftok derives from /usr/bin and 8, and says how the send went on standard error:"
"$bin/qpost"
"$bin/qpost"
# shellcheck disable=SC2046 # the row's fields, one a word
set -- $(row "$sender_key")
say "ipcs -q shows the queue: key $sender_key, mode 666, $3 messages, $2 bytes; and qfetch's queue, which the tour made before step 1, as it did qpost's, and which is empty until step 3:"
shown_run ipcs -q

heading "qpost's message as bytes"
# The machine's byte order, which the type's 8 bytes follow.
if [ "$(printf '\001\000' | od -An -tu2 | tr -d ' ')" = 1 ]; then
	order="lowest byte first, as this machine keeps a number"
else
	order="highest byte first, as this machine keeps a number"
fi
say "The record as a receive hands it over, copied off the queue by the tour's helper qpeek, which leaves it there: 8 bytes of type (21 is hexadecimal 15, $order), then the 152 bytes of text, the 17 characters of \"not your birthday\", their zero byte, and zeros to the end. qpost clears its record, so nothing of its stack travels with the message to a queue that every user may read."
say "Each row gives the offset of its first byte in the record, counted in decimal, then sixteen bytes in hexadecimal, then the same bytes as text, with a dot for each that does not print; a star stands for rows of zeros like the one above it:"
"$helpers/qpeek" qpost bytes | sed -n '1,/^ *152 /p' | from_queue | shown

heading "qfetch's answers"
say "qfetch reads from another queue, of /home and 100. The tour's helper qsend puts five messages on it, oldest first:"
"$helpers/qsend" 7 "seven" 3 "first three" 5 "five" 2 "two" 3 "second three"
peeked qfetch
# asked ANSWER: qfetch, given ANSWER, with the answer shown after the
# prompt as a terminal shows what is typed; qfetch's status in $status.
asked() {
	echo "$1" | keeping "$bin/qfetch" | from_queue |
		awk -v answer="$1" '{ print } NR == 1 { print answer }' | shown
	kept
}
answer() {
	say "$2"
	asked "$1"
	say "Still waiting:"
	peeked qfetch
}
answer 0 "Answer 0 takes the oldest message, whatever its type: the seven."
answer 5 "Answer 5 takes the oldest message of type 5: the five, past the first three, which is older."
answer -4 "Answer -4 takes, of the messages whose type is at most 4 (the threes and the two), the oldest of the lowest type: the two, past the first three, which is older and also at most 4."
answer -4 "Answer -4 again: the lowest type at most 4 is now 3, and of the two threes the older goes."
say "The second three is left: each run takes at most one message, and no answer since took it. $(
	if [ "$UNIXDEMOS_TOUR_PRIVATE" = no ]; then
		echo "It stays on $shared_queue until the tour, at its end, removes the queue that it made."
	else
		echo "It vanishes with the namespace when the tour ends."
	fi)"

heading "an answer that takes nothing"
say "Answer 21 takes nothing: what qpost sent is on the other queue. qfetch prints an empty text and ends with status 1."
asked 21
echo "(exit status $status)"

heading "a message that qfetch cannot show goes back"
if [ ! -c /dev/full ]; then
	skip "this system has no /dev/full, the device that refuses every write."
else
	say "qsend puts a six behind the second three:"
	"$helpers/qsend" 6 "six"
	peeked qfetch
	say "Answer 3 takes the second three, but qfetch's standard output is /dev/full, a device that refuses every write as a full disk does. The line cannot be shown, so qfetch puts the message back on its queue, says so on standard error, and ends with status 2:"
	{ echo 3 | keeping "$bin/qfetch" >/dev/full; } 2>&1 | shown
	kept
	echo "(exit status $status)"
	say "The second three is back, unchanged, at the tail of the queue: behind the six, which came after it. It is no longer the oldest message there:"
	peeked qfetch
	say "Answer 6 takes the six, and the queue is again as step 3 left it:"
	asked 6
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
done | shown
ipcs -q | awk -v a="$sender_key" -v b="$receiver_key" 'NR <= 3 || $1 == a || $1 == b' | shown
say "Project numbers 8 and 100 differ in those top 8 bits, so the two keys always differ. A path that cannot be examined gives the key -1 (0xffffffff) instead, and two programs whose paths both fail would share that one queue."

heading "the system calls, as strace sees them"
# traced NAME CALL [PROCESS]: the lines of the trace NAME that begin with
# CALL, a pattern, as strace wrote them, indented, after PROCESS if given,
# and shown.
traced() {
	grep -E "^$2" "$work/$1.trace" | sed "s/^/  ${3:+$3  }/" | shown || :
}
if ! command -v strace >/dev/null; then
	skip "strace is not installed: apt-get install strace"
elif ! strace -qq -e trace=none true 2>"$work/strace-error"; then
	skip_line "strace may not trace here (ptrace is refused): $(head -n 1 "$work/strace-error")"
else
	say "strace runs a program and writes each system call it makes, with its arguments and, after the =, the kernel's answer. The tour asks it for the calls that each program is about, and no others (strace -e trace=msgget,msgsnd for qpost; msgget, read, msgrcv and write for qfetch; getpid, getppid and clone for forkwho), leaving out the loader's calls and the C library's own set-up; -e signal=none leaves out the signals, -qq the notes on each process's end."

	strace -qq -e signal=none -e trace=msgget,msgsnd -o "$work/qpost.trace" "$bin/qpost" 2>/dev/null
	say "qpost first asks for its queue: msgget with the key, which strace writes in hexadecimal without its leading zero, and IPC_CREAT|0666, which makes the queue, readable and writable by every user, where there is none. The answer is the queue's identifier:"
	traced qpost 'msgget\('
	say "msgsnd sends the record to that identifier: the type, 21, and the text, of which strace shows the first 32 bytes; 152, the size of the text; and 0, no flags, so a full queue would make the send wait. The answer 0 means it was sent:"
	traced qpost 'msgsnd\('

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
	# Up to half a minute, for a machine that is slow to start a traced
	# program (a sanitized build's, on a busy machine, took more than five
	# seconds); it goes on as soon as the calls are there.
	tries=0
	while [ "$(cat "$work"/forkwho.* 2>/dev/null | grep -c '^getppid()' || :)" -lt 3 ] &&
		[ "$tries" -lt 600 ]; do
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
		# Its last getpid and getppid before the split: a sanitized
		# build's run-time makes calls of its own before main.
		awk '/^(clone|clone3|fork|vfork)\(/ { exit } /^getpid\(\)/ { pid = $0 } /^getppid\(\)/ { ppid = $0 }
			END { if (pid != "") print pid; if (ppid != "") print ppid }' "$work/forkwho.$first" |
			sed "s/^/  $first  /" | shown
		say "The split: the C library's fork makes it with clone (SIGCHLD: the parent is told when the new process ends). In the first process clone answers with the new process's number:"
		traced forkwho '(clone|clone3|fork|vfork)\(' "$first"
		say "The new process starts just past that call, where clone answers it 0; strace does not show that answer, as it follows a new process from its first call on. From here both run the same code: each asks again and gets its own number, and the new process's parent is the first. The first process:"
		awk 'after && /^getp?pid\(\)/ && n++ < 2 { print } /^(clone|clone3|fork|vfork)\(/ { after = 1 }' \
			"$work/forkwho.$first" | sed "s/^/  $first  /" | shown
		for trace in "$work"/forkwho.[0-9]*; do
			[ "${trace##*.}" != "$first" ] || continue
			say "The new process:"
			sed "s/^/  ${trace##*.}  /" "$trace" | shown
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
	say "Two runs at once: one with a terminal for its standard output (lent by script), one with a pipe. Their parents differ: script starts the first, and holds the terminal's other side, the tour's shell the second. On the terminal each line leaves at its line end, so the opening lines come out once; what came before the two processes sleep:"
	# Its six lines, however long a busy machine takes to give them, but
	# no longer than the sleep; a second at least.
	sleep 1
	tenths=10
	while [ "$(wc -l <"$work/terminal")" -lt 6 ] && [ "$tenths" -lt 90 ]; do
		sleep 0.1
		tenths=$((tenths + 1))
	done
	cat "$work/terminal"
	early=$(wc -l <"$work/terminal")
else
	skip "the terminal half of this step: $terminal. Only the run with a pipe for its standard output follows."
	terminal=
	sleep 1
fi
sleeping="Both runs now sleep"
[ "$terminal" = yes ] || sleeping="The run now sleeps"
printf '\n%s ten seconds; the pipe has shown %d lines so far.\n' "$sleeping" "$(wc -l <"$work/pipe")" |
	fold -s -w "$width"
printf ' '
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

if [ -n "$skipped" ]; then
	say "End of the tour: not every step ran in full (step$skipped), for what this system lacks, as said above; the others ran."
	exit 0
fi
say "End of the tour: all $steps steps ran."
