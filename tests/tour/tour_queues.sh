#!/bin/sh
# Checks the guided tour where it shares the machine's IPC namespace, as
# UNIXDEMOS_TOUR_PRIVATE=no makes it: it makes its two queues itself, leaves
# any queue that stands at their keys as it is, messages and all, and stops;
# however it ends, by its last step or by a signal, it removes the queues it
# made and ends every process it started; a tour that KILL ended leaves its
# queues, and the next one names them and touches them not. Each case takes
# the tour in private IPC and PID namespaces of its own, so that the queues
# and processes that it leaves are its own, all side by side:
#  lookalike: a queue of the user's at qfetch's key holding just the second
#    three, which the tour itself leaves there;
#  qpost, both: a queue stands at qpost's key, and at both keys;
#  int, term, hup: the signal at step 8, while forkwho's pairs sleep; INT,
#    as Ctrl-C sends it, to the tour's whole process group;
#  killed: KILL at step 8, then a second tour;
#  replaced: at step 8 the tour's queue at qfetch's key is removed, and
#    another made there: the tour says that it could not remove its own,
#    and leaves the other;
#  no-home, home-unwritable: unixdemos-tour without HOME, and with a HOME
#    that cannot be written, runs in full, and shows what each step must
#    on the machine's own queues;
#  closed, closed-ignoring: its output closed after 100 bytes, with SIGPIPE
#    at its default and left ignored: it says that its output was closed;
#  no-strace, strace-refused: where strace is missing, or may not trace,
#    the tour says so at step 7, runs the other steps, and says at its end
#    which step did not run in full;
#  user: an ordinary user's tour, run by root as uid 65534 with nothing of
#    UNIXDEMOS_TOUR_PRIVATE, makes its queues in a private IPC namespace
#    inside a user namespace, and none in the namespace it was started in.
#
# usage: tests/tour/tour_queues.sh BUILD_FOLDER SOURCE_FOLDER
set -eu

build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
# The tour runs the programs under strace, where a sanitized build's leak
# checker cannot run.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"

# The rows of /proc/sysvipc/msg, whose times and process numbers change
# with every send and receive.
queues() {
	tail -n +2 /proc/sysvipc/msg
}

# tour LOG [ARGUMENT...]: the tour of the build folder in the background,
# in a session of its own, with INT at its default, as a shell started by
# a terminal has it; its number in $tour.
tour() {
	log=$1
	shift
	UNIXDEMOS_TOUR_PRIVATE=no TMPDIR=$scratch setsid env --default-signal=INT \
		"$source/tour/tour.sh" --no-pause "$build" "$build/tour" "$@" >"$log" 2>&1 &
	tour=$!
}

# at_sleep: waits until the tour's step 8 has both runs of forkwho asleep.
at_sleep() {
	tries=0
	until grep -q 'now sleep ten seconds' "$log" 2>/dev/null; do
		tries=$((tries + 1))
		[ "$tries" -lt 300 ] || { echo "the tour did not reach the sleep of step 8" >>"$log"; return 1; }
		sleep 0.1
	done
}

# left: the processes of this namespace that still run, but this one.
left() {
	for folder in /proc/[0-9]*; do
		[ "${folder#/proc/}" != 1 ] || continue
		{ read -r line <"$folder/stat"; } 2>/dev/null || continue
		case ${line##*") "} in
		Z*) ;;
		*) echo "$line" ;;
		esac
	done
}

# One case, as PID 1 of its namespaces: tour_queues.sh BUILD SOURCE case
# NAME WORK. Its findings go to WORK/NAME.result, one line each; none when
# it passed.
if [ "$#" -gt 2 ] && [ "$3" = case ]; then
	name=$4
	work=$5
	result=$work/$name.result
	: >"$result"
	# The scratch folders of the tours, which a KILLed tour cannot remove.
	scratch=$work/$name.tmp
	mkdir "$scratch"
	finding() {
		echo "$*" >>"$result"
	}
	# stood: the queues stand as they were before, and no other.
	stood() {
		[ "$(queues)" = "$before" ] || finding "the queues were not left as they were: before
$before
after
$(queues)"
	}
	case $name in
	lookalike | qpost | both)
		case $name in
		lookalike) "$build/tour/qsend" 3 "second three" ;;
		qpost) "$build/qpost" 2>/dev/null && "$build/qpost" 2>/dev/null ;;
		both) "$build/qpost" 2>/dev/null && "$build/tour/qsend" 7 seven 5 five ;;
		esac
		before=$(queues)
		tour "$work/$name.log"
		status=0
		wait "$tour" || status=$?
		[ "$status" -eq 1 ] || finding "status $status, not 1"
		stood
		# Each queue that stands is named, with how to remove it.
		for id in $(awk '{ print $2 }' /proc/sysvipc/msg | tail -n +2); do
			grep -q "stands already: id $id, .*remove it with: ipcrm -q $id\$" "$log" ||
				finding "the queue with id $id is not named with ipcrm -q $id"
		done
		! grep -q '^== Step' "$log" || finding "a step ran"
		;;
	int | term | hup)
		tour "$work/$name.log"
		at_sleep || finding "it did not reach step 8"
		signal=$(echo "$name" | tr '[:lower:]' '[:upper:]')
		case $name in
		int) kill -INT -"$tour" ;;
		*) kill -"$signal" "$tour" ;;
		esac
		status=0
		wait "$tour" || status=$?
		# Its processes end by the TERM it sends them: only one that
		# outlived it would wait out the three seconds before KILL, which
		# the tour then says it sent. A busy machine may slow the end, but
		# not make the tour send it.
		! grep -q 'sent them KILL$' "$log" ||
			finding "its processes outlived their TERM: $(grep 'sent them KILL$' "$log")"
		case $name in
		int) expected=130 ;;
		term) expected=143 ;;
		hup) expected=129 ;;
		esac
		[ "$status" -eq "$expected" ] || finding "status $status, not $expected"
		grep -q "^tour: stopped in step 8 of [0-9]* by SIG$signal; " "$log" ||
			finding "it does not say that SIG$signal stopped it"
		[ -z "$(queues)" ] || finding "queues left: $(queues)"
		# In this shell, not in a subshell of its own, which would be one
		# more process.
		left >"$work/$name.left"
		[ ! -s "$work/$name.left" ] || finding "processes left: $(cat "$work/$name.left")"
		;;
	killed)
		tour "$work/$name.log"
		at_sleep || finding "it did not reach step 8"
		kill -KILL "$tour"
		{ wait "$tour"; } 2>/dev/null || :
		before=$(queues)
		[ "$(echo "$before" | wc -l)" -eq 2 ] || finding "the KILLed tour did not leave its two queues"
		tour "$work/$name-again.log"
		status=0
		wait "$tour" || status=$?
		[ "$status" -eq 1 ] || finding "the second tour's status $status, not 1"
		stood
		[ "$(grep -c 'stands already: id ' "$log")" -eq 2 ] || finding "the second tour does not name both queues"
		;;
	replaced)
		tour "$work/$name.log"
		at_sleep || finding "it did not reach step 8"
		id=$(awk 'NR > 1 && int($1 / 16777216) == 100 { print $2 }' /proc/sysvipc/msg)
		ipcrm -q "$id"
		"$build/tour/qsend" 5 "another's"
		before=$(awk 'NR > 1 && int($1 / 16777216) == 100' /proc/sysvipc/msg)
		status=0
		wait "$tour" || status=$?
		[ "$status" -eq 1 ] || finding "status $status, not 1"
		[ "$(queues)" = "$before" ] || finding "the queues are not the one made in its place alone: $(queues)"
		grep -q "^tour: the queue with id $id, which the tour made, could not be removed: " "$log" ||
			finding "it does not say that the queue it made could not be removed"
		;;
	no-home | home-unwritable)
		case $name in
		no-home) home= ;;
		home-unwritable) home=HOME=/nonexistent ;;
		esac
		status=0
		# shellcheck disable=SC2086 # the setting, when there is one
		env -i PATH=/usr/bin:/bin UNIXDEMOS_TOUR_PRIVATE=no TMPDIR="$scratch" ASAN_OPTIONS="$ASAN_OPTIONS" $home \
			"$work/usr/bin/unixdemos-tour" --no-pause </dev/null >"$work/$name.log" 2>&1 || status=$?
		[ "$status" -eq 0 ] || finding "status $status, not 0"
		grep -q '^End of the tour: all [0-9]* steps ran\.$' "$work/$name.log" || finding "not every step ran"
		"$source/tour/check-output" "$work/$name.log" 2>>"$result" || finding "the tour did not show what each step must"
		[ -z "$(queues)" ] || finding "queues left: $(queues)"
		;;
	closed | closed-ignoring)
		pipe=--default-signal=PIPE
		[ "$name" = closed ] || pipe=--ignore-signal=PIPE
		status=$(
			{
				UNIXDEMOS_TOUR_PRIVATE=no TMPDIR=$scratch env "$pipe" \
					"$source/tour/tour.sh" --no-pause "$build" "$build/tour" 2>"$work/$name.err" ||
					echo "$?" >"$work/$name.status"
			} | head -c 100 >/dev/null
			cat "$work/$name.status" 2>/dev/null || echo 0
		)
		cp "$work/$name.err" "$work/$name.log"
		[ "$status" -ne 0 ] || finding "status 0"
		grep -q '^tour: stopped [a-z0-9 ]*: its standard output was closed' "$work/$name.err" ||
			finding "it does not say that its standard output was closed"
		! grep -q 'as a command of the step failed' "$work/$name.err" ||
			finding "it says that a command of the step failed"
		[ -z "$(queues)" ] || finding "queues left: $(queues)"
		left >"$work/$name.left"
		[ ! -s "$work/$name.left" ] || finding "processes left: $(cat "$work/$name.left")"
		;;
	no-strace | strace-refused)
		# The tools of the tour, but strace: where it may not trace, one
		# that says so in its place.
		mkdir "$work/$name.bin"
		for tool in /usr/bin/* /bin/*; do
			[ -e "$work/$name.bin/${tool##*/}" ] || ln -s "$tool" "$work/$name.bin/${tool##*/}"
		done
		rm -f "$work/$name.bin/strace"
		if [ "$name" = strace-refused ]; then
			printf '#!/bin/sh\necho "strace: test_ptrace_get_syscall_info: PTRACE_TRACEME: Operation not permitted" >&2\nexit 1\n' \
				>"$work/$name.bin/strace"
			chmod 755 "$work/$name.bin/strace"
		fi
		status=0
		PATH=$work/$name.bin UNIXDEMOS_TOUR_PRIVATE=no TMPDIR=$scratch \
			"$source/tour/tour.sh" --no-pause "$build" "$build/tour" >"$work/$name.log" 2>&1 || status=$?
		[ "$status" -eq 0 ] || finding "status $status, not 0"
		case $name in
		no-strace) why='strace is not installed: apt-get install strace' ;;
		strace-refused) why='strace may not trace here (ptrace is refused): strace: test_ptrace_get_syscall_info: PTRACE_TRACEME: Operation not permitted' ;;
		esac
		awk -v why="Skipped: $why" '/^== Step 7 of / { seven = 1 } /^== Step 8 of / { seven = 0 }
			seven && $0 == why { found = 1 } END { exit !found }' "$work/$name.log" ||
			finding "step 7 does not say: Skipped: $why"
		grep -q '^== Step 8 of ' "$work/$name.log" || finding "step 8 did not run"
		tr '\n' ' ' <"$work/$name.log" | tr -s ' ' |
			grep -qF 'End of the tour: not every step ran in full (step 7), for what this system lacks, as said above; the others ran.' ||
			finding "its end does not say that step 7 did not run in full"
		! grep -q '^End of the tour: all' "$work/$name.log" || finding "it says that all steps ran"
		[ -z "$(queues)" ] || finding "queues left: $(queues)"
		;;
	user)
		chown 65534:65534 "$scratch"
		if ! why=$(setpriv --reuid=65534 --regid=65534 --clear-groups unshare --user --map-root-user --ipc true 2>&1); then
			echo "left out: uid 65534 may not have a user namespace here ($why)" >"$work/$name.note"
			exit 0
		fi
		status=0
		# A coverage build's programs write their counts where that user may.
		setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin TMPDIR="$scratch" \
			ASAN_OPTIONS="$ASAN_OPTIONS" GCOV_PREFIX="$scratch/counts" \
			"$work/usr/bin/unixdemos-tour" --no-pause </dev/null \
			>"$work/$name.log" 2>&1 || status=$?
		[ "$status" -eq 0 ] || finding "status $status, not 0"
		grep -q '^The tour runs in a private IPC namespace, inside a user namespace' "$work/$name.log" ||
			finding "it does not say that it runs in a private namespace inside a user namespace"
		"$source/tour/check-output" "$work/$name.log" 2>>"$result" || finding "the tour did not show what each step must"
		[ -z "$(queues)" ] || finding "queues left: $(queues)"
		;;
	esac
	exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

# The installed layout, for unixdemos-tour.
mkdir -p "$work/usr/bin" "$work/usr/libexec/unixdemos"
while read -r program; do cp "$build/$program" "$work/usr/bin/"; done <"$build/programs.txt"
cp "$build/tour/unixdemos-tour" "$work/usr/bin/"
while read -r helper; do cp "$build/tour/$helper" "$work/usr/libexec/unixdemos/"; done <"$build/helpers.txt"
cp "$source/tour/tour.sh" "$work/usr/libexec/unixdemos/tour"
cp "$source/tour/private-ipc.sh" "$work/usr/libexec/unixdemos/"
chmod 755 "$work/usr/bin/unixdemos-tour" "$work/usr/libexec/unixdemos/tour"

# Each case needs a PID namespace with its own /proc, which a build root or
# a container may refuse: then the test is skipped, with the reason.
# shellcheck source=tour/private-ipc.sh
. "$source/tour/private-ipc.sh"
enter="$private_ipc_unshare --pid --fork --mount-proc"
if ! why=$($enter true 2>&1); then
	echo "tour_queues: skipped: no PID namespace with a /proc of its own can be had here ($why)"
	exit 77
fi

cases="lookalike qpost both int term hup killed replaced no-home home-unwritable closed closed-ignoring no-strace strace-refused"
# Root may run the tour as another user; a user's tour is that case itself.
[ "$(id -u)" -ne 0 ] || cases="$cases user"
cases=${CASES:-$cases}
for name in $cases; do
	# shellcheck disable=SC2086 # the command's words
	$enter "$0" "$build" "$source" case "$name" "$work" &
done
wait

failed=0
for name in $cases; do
	if [ ! -f "$work/$name.result" ]; then
		echo "tour_queues: $name: the case did not run" >&2
		failed=1
	elif [ -s "$work/$name.result" ]; then
		sed "s/^/tour_queues: $name: /" "$work/$name.result" >&2
		for log in "$work/$name".log "$work/$name"-again.log; do
			[ ! -f "$log" ] || tail -n 20 "$log" | sed 's/^/    /' >&2
		done
		failed=1
	fi
done
for name in $cases; do
	[ ! -f "$work/$name.note" ] || echo "tour_queues: $name: $(cat "$work/$name.note")"
done
[ "$failed" -ne 0 ] || echo "tour_queues: each tour touched only the queues it made, removed them however it ended, and left no process"
exit "$failed"
