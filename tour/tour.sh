#!/bin/sh
# A guided tour of qpost, qfetch and forkwho: each step says what it shows,
# then runs it. For a person it waits for Enter before each step after the
# first; q, or the end of input, stops it there. It ends with status 0 when
# every step ran, or was left out for a tool or a device that the system
# lacks, which it says, or when it was stopped so; with status 1 when a
# step's program showed less than it must.
#
# usage: tour.sh [--no-pause] PROGRAM_FOLDER HELPER_FOLDER
#   --no-pause: run straight through, as when no person sees it.
#   HELPER_FOLDER holds qsend, qpeek, qnew and qshow.
#
# The folders' names go to commands as arguments, or in the environment,
# and never as words of a command that a shell reads again, so that a
# folder's name may hold blanks, quotes, "$" or any other character.
set -eu

# The queue programs use fixed keys; a private IPC namespace keeps the
# tour's queues away from everyone else's and drops them at the end.
# UNIXDEMOS_TOUR_PRIVATE says which the tour has: ipc, user (inside a user
# namespace), or no, the queues of the namespace it was started in (the
# machine's own, or a container's).
tour_folder=$(dirname "$0")
# shellcheck source=tour/private-ipc.sh
. "$tour_folder/private-ipc.sh"
again_in_private_ipc UNIXDEMOS_TOUR_PRIVATE "$@" || UNIXDEMOS_TOUR_PRIVATE=no

# The steps, in order, a line each: the function that runs the step, and
# its heading. The number of lines is the number of steps.
step_list() {
	cat <<'EOF'
step_qpost|qpost, twice
step_record|qpost's message as bytes
step_answers|qfetch's answers
step_nothing|an answer that takes nothing
step_back|a message that qfetch cannot show goes back
step_keys|where the keys come from
step_calls|the system calls, as strace sees them
step_forkwho|forkwho on a terminal and through a pipe, side by side
EOF
}

#
# What the steps share.
#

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

# finish: the tour's end, however it comes: it ends what the step started,
# removes the queues it made and, where nothing has said why it stops
# early, says so.
finish() {
	status=$?
	# A closed output must not end the clean-up halfway.
	trap - EXIT INT HUP TERM
	trap '' PIPE
	if [ -n "$work" ]; then
		end_groups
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
# stop: ends the tour before the step that was next, at the reader's word.
stop() {
	told=yes
	echo "The tour stops $(where), as you asked." >&2
	exit 0
}
# fails WHAT: the step's programs showed less than they must, as WHAT says:
# the tour ends there, with status 1.
fails() {
	told=yes
	echo "tour: stopped $(where), which did not show what it must: $*" >&2
	exit 1
}

# in_group COMMAND...: COMMAND in the background, in a session and process
# group of its own, which the tour ends as a whole at the step's end, or its
# own (end_groups); it answers the terminal's signals for it.
in_group() {
	setsid "$@" &
	groups="$groups $!"
}
# end_groups: ends the process groups that the step started, and waits
# until they have gone; what still runs some three seconds after the TERM
# has KILL.
end_groups() {
	[ -n "$groups" ] || return 0
	for group in $groups; do
		kill -TERM -- "-$group" 2>/dev/null || :
	done
	tries=0
	while groups_run && [ "$tries" -lt 30 ]; do
		sleep 0.1
		tries=$((tries + 1))
	done
	if groups_run; then
		echo "tour: processes of the groups$groups still ran some three seconds after their TERM: sent them KILL" >&2
		for group in $groups; do
			kill -KILL -- "-$group" 2>/dev/null || :
		done
	fi
	for group in $groups; do
		{ wait "$group"; } 2>/dev/null || :
	done
	groups=
}
# wait_groups: waits until the leaders of the step's groups end by
# themselves, then ends what is left of their groups.
wait_groups() {
	for group in $groups; do
		# Not the shell's note of a signal that ended it.
		{ wait "$group"; } 2>/dev/null || :
	done
	end_groups
}
# groups_run: a process of the step's groups has not ended.
groups_run() {
	for group in $groups; do
		! kill -0 -- "-$group" 2>/dev/null || return 0
	done
	return 1
}

# remove_made: removes the queues that this run made, by their ids; an id
# holds a count of the queues made before, so a queue made since at the same
# key has another.
remove_made() {
	failed=0
	removed=
	for id in $made; do
		if error=$(ipcrm -q "$id" 2>&1); then
			removed="$removed, id $id"
		else
			echo "tour: the queue with id $id, which the tour made, could not be removed: $error" >&2
			failed=1
		fi
	done
	if [ "$UNIXDEMOS_TOUR_PRIVATE" = no ] && [ -n "$removed" ]; then
		say "The tour removed the queues it made: ${removed#, }."
	fi
	return "$failed"
}

# make_queue NAME KEY: makes the queue of the program NAME, at KEY, where
# none stands; one that stands there is named, and left as it is.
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

# tell_queues: says whose queues the tour works on. Whose a tour without a
# private namespace shares: the machine's own, in its first IPC namespace,
# which the kernel numbers 4026531839, or those of another that it runs in
# already, a container's or a test bed's.
tell_queues() {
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
}

# make_queues: the two queues, made by the tour, or it stops before step 1.
make_queues() {
	sender_key=$(key /usr/bin 8)
	receiver_key=$(key /home 100)
	make_queue qpost "$sender_key"
	make_queue qfetch "$receiver_key"
	if [ -n "$standing" ]; then
		told=yes
		echo "tour: it stops before step 1, since every step but two needs both queues to be its own; take it again once no queue stands at either key" >&2
		exit 1
	fi
}

# set_width: the terminal's rows and columns (0 where it gives none), and
# the width of the prose: the terminal's, less a column, within
# 40 and 100; 78 where the output is no terminal, or one that gives no
# width. There, a line of a program's output or of strace that is wider
# than the terminal is wrapped where a blank falls, each line after the
# first marked with "  ... ", rather than broken wherever the terminal
# would break it.
set_width() {
	width=78
	columns=0
	rows=0
	[ -n "$to_terminal" ] || return 0
	# The terminal is standard output, which a substitution takes over.
	exec 4>&1
	size=$(stty size <&4 2>/dev/null) || size=
	exec 4>&-
	case $size in
	[0-9]*' '[0-9]*)
		rows=${size%% *}
		columns=${size##* }
		;;
	esac
	case $rows$columns in
	*[!0-9]*) rows=0 columns=0 ;;
	esac
	if [ "$columns" -gt 0 ]; then
		width=$((columns - 1))
		[ "$width" -ge 40 ] || width=40
		[ "$width" -le 100 ] || width=100
	fi
}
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

# narrow WIDTH: the terminal is too narrow for a line WIDTH wide.
narrow() {
	[ "$columns" -gt 0 ] && [ "$columns" -le "$1" ]
}
# ipcs_shown: standard input, a table of ipcs -q, its columns two blanks
# apart where a line of it is wider than the terminal, so that each row
# stays one line.
ipcs_shown() {
	if [ "$columns" -eq 0 ]; then
		cat
		return
	fi
	awk -v most=$((columns - 1)) 'length > most { narrow = 1 }
		NF == 6 { for (i = 1; i <= 6; ++i) if (length($i) > wide[i]) wide[i] = length($i) }
		{ line[NR] = $0; fields[NR] = NF; for (i = 1; i <= NF; ++i) field[NR, i] = $i }
		END {
			for (n = 1; n <= NR; ++n) {
				if (fields[n] != 6 || !narrow) {
					print line[n]
					continue
				}
				out = ""
				for (i = 1; i < 6; ++i)
					out = out sprintf("%-" wide[i] + 2 "s", field[n, i])
				print out field[n, 6]
			}
		}' | shown
}
# record_shown: standard input, qpeek's rows of a record, where the
# terminal is narrower than their sixteen bytes, as rows of eight, starred
# as qpeek stars its own: a row of zeros after one stands as "*", but for
# the last.
record_shown() {
	if ! narrow 73; then
		queue_shown
		return
	fi
	from_queue | awk '
		/^offset  / { lines[++count] = "offset  bytes in hexadecimal     as text"; next }
		/^ *\*$/ { next }
		/^  [ 0-9][ 0-9][ 0-9][0-9]  [0-9a-f][0-9a-f] / {
			at = substr($0, 1, 6) + 0
			text = substr($0, 58)
			for (half = 0; half * 8 < length(text); ++half) {
				n = length(text) - half * 8
				if (n > 8)
					n = 8
				bytes = ""
				for (i = 0; i < 8; ++i)
					bytes = bytes (i < n ? " " substr($0, 9 + 3 * (half * 8 + i), 2) : "   ")
				lines[++count] = sprintf("  %4d %s  %s", at + half * 8, bytes, substr(text, half * 8 + 1, n))
				row[count] = 1
				zero[count] = bytes ~ /^( 00)+ *$/
				full[count] = n == 8
			}
			next
		}
		{ lines[++count] = $0 }
		# A full row of zeros after one, with a row after it, stands as
		# the star.
		END {
			for (i = 1; i <= count; ++i) {
				if (row[i + 1] && zero[i] && zero[i - 1] && full[i] && full[i - 1]) {
					if (!starred)
						print "     *"
					starred = 1
					continue
				}
				starred = 0
				print lines[i]
			}
		}' | shown
}

# from_queue: standard input, lines of qpeek or qfetch, which may hold a
# text that another user sent. Into the tour's pipes they write its own
# bytes; where the tour's output is a terminal, qshow shows each line as
# they show a text on a terminal. Elsewhere the lines pass as they are.
# qfetch's standard error needs no such care: its lines hold its own words,
# and a message only as it quotes one, in printing ASCII; nor does strace,
# which quotes what it shows.
from_queue() {
	if [ -n "$to_terminal" ]; then
		"$helpers/qshow"
	else
		cat
	fi
}
queue_shown() {
	from_queue | shown
}

# through FILTER COMMAND...: COMMAND's output through FILTER, a command
# without arguments or a function; COMMAND's status in $status. A
# pipeline's status is its last command's: COMMAND's comes back on a
# descriptor of its own, 5, while the output goes on through 6.
through() {
	filter=$1
	shift
	exec 6>&1
	status=$({ {
		s=0
		"$@" || s=$?
		echo "$s" >&5
	} | "$filter" >&6; } 5>&1)
	exec 6>&-
}
# peeked QUEUE: what qpeek shows of QUEUE, from_queue, then shown; qpeek's
# status.
peeked() {
	through queue_shown "$helpers/qpeek" "$1"
	return "$status"
}

# asked ANSWER: qfetch, given ANSWER, with the answer shown after the
# prompt as a terminal shows what is typed; qfetch's status in $status.
asked() {
	given=$1
	through answered fetch "$1"
}
fetch() {
	echo "$1" | "$bin/qfetch"
}
answered() {
	from_queue | awk -v answer="$given" '{ print } NR == 1 { print answer }' | shown
}
# answer ANSWER WHAT: says WHAT, gives qfetch ANSWER, which must take a
# message, and shows what still waits.
answer() {
	say "$2"
	asked "$1"
	[ "$status" -eq 0 ] || fails "qfetch, given $1, ended with status $status, not 0"
	say "Still waiting:"
	peeked qfetch
}

# go_on WHAT: the prompt for WHAT, then Enter read from the terminal; q,
# or the end of input, ends the tour there.
go_on() {
	printf '\n-- Enter: %s; q: stop here -- ' "$1"
	if ! IFS= read -r reply <&3; then
		echo
		stop
	fi
	case $reply in
	q | Q) stop ;;
	esac
}

# heading TITLE: the next step's heading; for a person, after the first
# step, once Enter was pressed.
heading() {
	step=$((step + 1))
	if [ "$pause" = yes ] && [ "$step" -gt 1 ]; then
		prompting=yes
		go_on "step $step of $steps"
		prompting=
	fi
	printf '\n== Step %d of %d: %s\n' "$step" "$steps" "$*" | fold -s -w "$width"
}

# more: a pause inside a long step, for a person whose terminal has fewer
# than a hundred rows, so that what the step has shown since its heading,
# or its last pause, is still in sight at the next (in forty rows, sixty
# columns wide, at the least).
more() {
	[ "$pause" = yes ] && [ "$rows" -gt 0 ] && [ "$rows" -lt 100 ] || return 0
	go_on "more of step $step of $steps"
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

# row KEY: the fields of a queue's row in ipcs -q: id, bytes and messages;
# nothing when there is no such queue.
row() {
	ipcs -q | awk -v key="$1" '$1 == key { print $2, $5, $6 }'
}

# traced NAME CALL [PROCESS]: the lines of the trace NAME that begin with
# CALL, a pattern, as strace wrote them, indented, after PROCESS if given,
# and shown.
traced() {
	grep -E "^$2" "$work/$1.trace" | sed "s/^/  ${3:+$3  }/" | shown || :
}

# The two runs of step 8, by a shell of their own, in a process group of
# its own: sh -c "$forkwho_runs" runs START TERMINAL PIPE SCRIPT_ERROR, with
# forkwho's path in FORKWHO. Each line that a run shows goes to its file as
# it arrives, with the time since START at which it arrived, in tenths of a
# second. The run on a terminal, which script lends, is left out where
# TERMINAL is empty; script runs FORKWHO by the name of the variable, so
# that its shell reads no folder's name.
# shellcheck disable=SC2016 # the runs' shell expands them
forkwho_runs='start=$1 terminal=$2 pipe=$3 script_error=$4
stamp() {
	cr=$(printf "\r")
	while IFS= read -r line; do
		tenths=$((($(date +%s%N) - start) / 100000000))
		printf "  %2d.%d s  %s\n" $((tenths / 10)) $((tenths % 10)) "${line%"$cr"}"
	done
}
if [ -n "$terminal" ]; then
	SHELL=/bin/sh script -qec "\"\$FORKWHO\"" /dev/null </dev/null 2>"$script_error" | stamp >"$terminal" &
fi
"$FORKWHO" | stamp >"$pipe" &
wait'
# forkwho_lines FILE: how many of FILE's lines are forkwho's own.
forkwho_lines() {
	grep -cE '^ +[0-9]+\.[0-9] s  (i am|and my parent is|after fork i am|after fork and my parent is) [0-9]+$' "$1" || :
}

#
# The steps, a function each, in the order of step_list.
#

step_qpost() {
	say "qpost puts one message of type 21, 152 text bytes, on the queue whose key ftok derives from /usr/bin and 8, and says how the send went on standard error:"
	"$bin/qpost"
	"$bin/qpost"
	# shellcheck disable=SC2046 # the row's fields, one a word
	set -- $(row "$sender_key")
	say "ipcs -q shows the queue: key $sender_key, mode 666, $3 messages, $2 bytes; and qfetch's queue, which the tour made before step 1, as it did qpost's, and which is empty until step 3:"
	through ipcs_shown ipcs -q
	return "$status"
}

step_record() {
	# The machine's byte order, which the type's 8 bytes follow.
	if [ "$(printf '\001\000' | od -An -tu2 | tr -d ' ')" = 1 ]; then
		order="lowest byte first, as this machine keeps a number"
	else
		order="highest byte first, as this machine keeps a number"
	fi
	say "The record as a receive hands it over, copied off the queue by the tour's helper qpeek, which leaves it there: 8 bytes of type (21 is hexadecimal 15, $order), then the 152 bytes of text, the 17 characters of \"not your birthday\", their zero byte, and zeros to the end. qpost clears its record, so nothing of its stack travels with the message to a queue that every user may read."
	row_bytes=sixteen
	! narrow 73 || row_bytes=eight
	say "Each row gives the offset of its first byte in the record, counted in decimal, then $row_bytes bytes in hexadecimal, then the same bytes as text, with a dot for each that does not print; a star stands for rows of zeros like the one above it:"
	"$helpers/qpeek" qpost bytes | sed -n '1,/^ *152 /p' | record_shown
}

step_answers() {
	say "qfetch reads from another queue, of /home and 100. The tour's helper qsend puts five messages on it, oldest first:"
	"$helpers/qsend" 7 "seven" 3 "first three" 5 "five" 2 "two" 3 "second three"
	peeked qfetch
	answer 0 "Answer 0 takes the oldest message, whatever its type: the seven."
	answer 5 "Answer 5 takes the oldest message of type 5: the five, past the first three, which is older."
	more
	answer -4 "Answer -4 takes, of the messages whose type is at most 4 (the threes and the two), the oldest of the lowest type: the two, past the first three, which is older and also at most 4."
	answer -4 "Answer -4 again: the lowest type at most 4 is now 3, and of the two threes the older goes."
	if [ "$UNIXDEMOS_TOUR_PRIVATE" = no ]; then
		left="It stays on $shared_queue until the tour, at its end, removes the queue that it made."
	else
		left="It vanishes with the namespace when the tour ends."
	fi
	say "The second three is left: each run takes at most one message, and no answer since took it. $left"
}

step_nothing() {
	say "Answer 21 takes nothing: what qpost sent is on the other queue. qfetch prints an empty text and ends with status 1."
	asked 21
	echo "(exit status $status)"
	[ "$status" -eq 1 ] || fails "qfetch, given 21, ended with status $status, not 1"
}

step_back() {
	if [ ! -c /dev/full ]; then
		skip "this system has no /dev/full, the device that refuses every write."
		return
	fi
	say "qsend puts a six behind the second three:"
	"$helpers/qsend" 6 "six"
	peeked qfetch
	say "Answer 3 takes the second three, but qfetch's standard output is /dev/full, a device that refuses every write as a full disk does. The line cannot be shown, so qfetch puts the message back on its queue, says so on standard error, and ends with status 2:"
	through shown fetch_to_full 3
	echo "(exit status $status)"
	[ "$status" -eq 2 ] || fails "qfetch, given 3 and /dev/full, ended with status $status, not 2"
	say "The second three is back, unchanged, at the tail of the queue: behind the six, which came after it. It is no longer the oldest message there:"
	peeked qfetch
	say "Answer 6 takes the six, and the queue is again as step 3 left it:"
	asked 6
	[ "$status" -eq 0 ] || fails "qfetch, given 6, ended with status $status, not 0"
}
# fetch_to_full ANSWER: qfetch, given ANSWER, its standard output /dev/full
# and its standard error the pipe.
fetch_to_full() {
	# shellcheck disable=SC2069 # standard error to the pipe, and only it
	echo "$1" | "$bin/qfetch" 2>&1 >/dev/full
}

step_keys() {
	say "ftok puts the project number's low 8 bits on top, then the low 8 bits of the path's device number and the low 16 bits of its inode number, as stat shows them:"
	for pair in "/usr/bin 8" "/home 100"; do
		# shellcheck disable=SC2086 # the path and the project number
		set -- $pair
		device=$(stat -c %d "$1")
		inode=$(stat -c %i "$1")
		printf '  %-9s project %3d = 0x%02x, device %d & 0xff = 0x%02x, inode %d & 0xffff = 0x%04x: key %s\n' \
			"$1" "$2" $(($2 & 0xff)) "$device" $((device & 0xff)) "$inode" $((inode & 0xffff)) "$(key "$1" "$2")"
	done | shown
	ipcs -q | awk -v a="$sender_key" -v b="$receiver_key" 'NR <= 3 || $1 == a || $1 == b' | ipcs_shown
	say "Project numbers 8 and 100 differ in those top 8 bits, so the two keys always differ. A path that cannot be examined gives the key -1 (0xffffffff) instead, and two programs whose paths both fail would share that one queue."
}

step_calls() {
	if ! command -v strace >/dev/null; then
		skip "strace is not installed: apt-get install strace"
		return
	elif ! strace -qq -e trace=none true 2>"$work/strace-error"; then
		skip_line "strace may not trace here (ptrace is refused): $(head -n 1 "$work/strace-error")"
		return
	fi
	say "strace runs a program and writes each system call it makes, with its arguments and, after the =, the kernel's answer. The tour asks it for the calls that each program is about, and no others (strace -e trace=msgget,msgsnd for qpost; msgget, read, msgrcv and write for qfetch; getpid, getppid and clone for forkwho), leaving out the loader's calls and the C library's own set-up; -e signal=none leaves out the signals, -qq the notes on each process's end."

	strace -qq -e signal=none -e trace=msgget,msgsnd -o "$work/qpost.trace" "$bin/qpost" 2>/dev/null
	say "qpost first asks for its queue: msgget with the key, which strace writes in hexadecimal without its leading zero, and IPC_CREAT|0666, which makes the queue, readable and writable by every user, where there is none. The answer is the queue's identifier:"
	traced qpost 'msgget\('
	say "msgsnd sends the record to that identifier: the type, 21, and the text, of which strace shows the first 32 bytes; 152, the size of the text; and 0, no flags, so a full queue would make the send wait. The answer 0 means it was sent:"
	traced qpost 'msgsnd\('

	more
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

	more
	# forkwho, traced with -ff: each process's calls in a file of its own,
	# forkwho.PID. The first process's calls up to its getppid after the
	# split, and the new process's two, hold three getppid; the tour then
	# ends both in their sleep, and step 8 shows a whole run.
	in_group strace -qq -ff -e signal=none -e trace=getpid,getppid,clone,?clone3,?fork,?vfork \
		-o "$work/forkwho" "$bin/forkwho" >/dev/null </dev/null 2>/dev/null
	# Up to half a minute, for a machine that is slow to start a traced
	# program (a sanitized build's, on a busy machine, took more than five
	# seconds); it goes on as soon as the calls are there.
	tries=0
	while [ "$(cat "$work"/forkwho.* 2>/dev/null | grep -c '^getppid()' || :)" -lt 3 ] &&
		[ "$tries" -lt 600 ]; do
		sleep 0.05
		tries=$((tries + 1))
	done
	# The traced processes, which strace follows to their end.
	for trace in "$work"/forkwho.*; do
		[ ! -e "$trace" ] || kill -TERM "${trace##*.}" 2>/dev/null || :
	done
	wait_groups
	# The first process's file is the one with the split.
	first=$(grep -lE '^(clone|clone3|fork|vfork)\(' "$work"/forkwho.* 2>/dev/null | head -n 1)
	first=${first##*.}
	if [ -z "$first" ]; then
		skip "strace left no trace of forkwho's split."
		return
	fi
	cp "$work/forkwho.$first" "$work/forkwho.trace"
	say "forkwho, traced with strace -ff, which follows the process that it splits off too, and keeps each process's calls apart; the tour puts the process's number in front. It asks for its own number and its parent's, which under strace is strace's:"
	# Its last getpid and getppid before the split: a sanitized build's
	# run-time makes calls of its own before main.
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
}

step_forkwho() {
	terminal=$work/terminal
	if ! command -v script >/dev/null; then
		terminal=
		why="script(1), from bsdutils, is not installed"
	fi
	: >"$work/terminal"
	: >"$work/pipe"
	in_group env FORKWHO="$bin/forkwho" sh -c "$forkwho_runs" forkwho-runs \
		"$(date +%s%N)" "$terminal" "$work/pipe" "$work/script-error"
	if [ -n "$terminal" ]; then
		say "Two runs at once: one with a terminal for its standard output (lent by script), one with a pipe. Their parents differ: script starts the first, and holds the terminal's other side, the tour's shell the second. On the terminal each line leaves at its line end, so the opening lines come out once; what came before the two processes sleep:"
		# Its six lines, however long a busy machine takes to give them,
		# but no longer than the sleep; a second at least. The lines shown
		# are those counted: a copy's whole lines.
		sleep 1
		tenths=10
		while [ "$(forkwho_lines "$terminal")" -lt 6 ] && [ "$tenths" -lt 90 ]; do
			sleep 0.1
			tenths=$((tenths + 1))
		done
		cp "$terminal" "$work/early"
		early=$(wc -l <"$work/early")
		head -n "$early" "$work/early"
	else
		skip "the terminal half of this step: $why. Only the run with a pipe for its standard output follows."
		sleep 1
	fi
	sleeping="Both runs now sleep"
	[ -n "$terminal" ] || sleeping="The run now sleeps"
	printf '\n%s ten seconds; the pipe has shown %d lines so far.\n' "$sleeping" "$(wc -l <"$work/pipe")" |
		fold -s -w "$width"
	printf ' '
	for second in 9 8 7 6 5 4 3 2 1; do
		printf ' %d' "$second"
		sleep 1
	done
	echo
	wait_groups
	say "Through the pipe, when the two processes ended: the opening lines were still in the stream's buffer at the fork, so both processes wrote them; eight lines, in two blocks of four, one block per process:"
	cat "$work/pipe"
	if [ -n "$terminal" ]; then
		if [ ! -s "$terminal" ] && [ -s "$work/script-error" ]; then
			skip "the terminal half of this step: script could not lend a terminal: $(cat "$work/script-error")."
			terminal=
		elif [ "$(wc -l <"$terminal")" -eq "$early" ]; then
			say "The terminal got nothing more: its $early lines all came before the sleep."
		else
			say "The terminal got more lines during the sleep, which a busy machine can delay:"
			tail -n +$((early + 1)) "$terminal"
		fi
	fi
	lines=$(wc -l <"$work/pipe")
	shown_lines=$(forkwho_lines "$work/pipe")
	if [ "$shown_lines" -ne 8 ] || [ "$lines" -ne 8 ]; then
		fails "the pipe showed $lines lines, $shown_lines of them forkwho's, not its eight alone"
	fi
	if [ -n "$terminal" ]; then
		lines=$(wc -l <"$terminal")
		shown_lines=$(forkwho_lines "$terminal")
		if [ "$shown_lines" -ne 6 ] || [ "$lines" -ne 6 ]; then
			fails "the terminal showed $lines lines, $shown_lines of them forkwho's, not its six alone"
		fi
	fi
}

#
# The set-up: the options, the width, the scratch folder, the two queues.
#

# The tour waits before each step only where a person sees it: its output
# is a terminal, and Enter can be read from the terminal that it is run
# from, whatever its standard input is.
pause=no
to_terminal=
[ ! -t 1 ] || to_terminal=yes
if [ "${1:-}" = --no-pause ]; then
	shift
elif [ -n "$to_terminal" ] && in_foreground && (exec 3</dev/tty) 2>/dev/null; then
	exec 3</dev/tty
	pause=yes
fi
bin=$1
helpers=$2
set_width
steps=$(step_list | wc -l)
step=0
skipped=''
prompting=''
told=''
work=''
groups=''
made=''
standing=''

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

tell_queues
make_queues
say "The tour has $steps steps: qpost twice; qpost's message as bytes; qfetch's answers; an answer that takes nothing; a message that qfetch cannot show, which goes back; where the keys come from; the system calls of each program, as strace sees them; forkwho on a terminal and through a pipe, side by side.$(
	[ "$pause" = no ] || echo " Before each step after the first it waits for Enter; q stops it.")"

# Each step: its heading, its function, and the end of what it started.
step_list >"$work/steps"
while IFS='|' read -r run title <&7; do
	heading "$title"
	"$run"
	end_groups
done 7<"$work/steps"

if [ -n "$skipped" ]; then
	say "End of the tour: not every step ran in full (step$skipped), for what this system lacks, as said above; the others ran."
	exit 0
fi
say "End of the tour: all $steps steps ran."
