#!/bin/sh
# Checks the guided tour in a folder whose name holds a blank, quotes, "$"
# and a character beyond ASCII, as a learner's "~/My Projects" may: the
# tour's folder, the programs and the helpers are copied there, and its
# scratch folder made there too (TMPDIR), in a private IPC namespace of
# this test's own, where each tour makes one of its own. Each case runs the
# tour with its output on a pipe, side by side:
#  odd: the programs as built: it runs every step, and check-output, copied
#    with it, passes its log, forkwho's lines on the terminal of step 8 and
#    through its pipe included;
#  short-terminal, long-terminal, short-pipe, long-pipe: a forkwho that
#    shows five of its six lines on a terminal and a line of another's, or
#    all six and that line; or so through a pipe, seven of its eight or all
#    eight, and the line: step 8 shows less than it must, forkwho's lines
#    alone, so the tour ends there with status 1, says so, and never that
#    every step ran.
#
# usage: tests/tour/tour_folder_name.sh BUILD_FOLDER SOURCE_FOLDER
set -eu

build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
# The tour runs the programs under strace, where a sanitized build's leak
# checker cannot run.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"

if [ "${3:-}" != inside ]; then
	if ! command -v script >/dev/null; then
		echo "tour_folder_name: skipped: script(1), from bsdutils, is not installed"
		exit 77
	fi
	# shellcheck source=tour/private-ipc.sh
	. "$source/tour/private-ipc.sh"
	if ! why=$($private_ipc_unshare true 2>&1); then
		echo "tour_folder_name: skipped: no private IPC namespace can be had here ($why)"
		exit 77
	fi
	# shellcheck disable=SC2086 # the command's words
	exec $private_ipc_unshare "$0" "$build" "$source" inside
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
	echo "tour_folder_name: $*" >&2
	failed=1
}

# The folder's name, in UTF-8 whatever the locale.
name="a b'c\$d $(printf 'caf\303\251') \"x\""

# copy CASE: the tour, its check and the programs under WORK/CASE/NAME.
copy() {
	folder=$work/$1/$name
	mkdir -p "$folder/tour" "$folder/bin/tour" "$folder/tmp"
	cp "$source/tour/tour.sh" "$source/tour/private-ipc.sh" "$source/tour/check-output" "$folder/tour/"
	while read -r program; do cp "$build/$program" "$folder/bin/"; done <"$build/programs.txt"
	while read -r helper; do cp "$build/tour/$helper" "$folder/bin/tour/"; done <"$build/helpers.txt"
}

# fake_forkwho CASE TERMINAL OTHER PIPE OTHER: in CASE's copy, a forkwho
# that shows the first TERMINAL of its six lines on a terminal and the first
# PIPE of its eight through a pipe, at once, each followed by OTHER lines of
# another's. The two shells that it starts first make,
# with its own, the three calls of getppid that step 7 waits for under
# strace.
fake_forkwho() {
	cat >"$work/$1/$name/bin/forkwho" <<EOF
#!/bin/sh
sh -c :
sh -c :
if [ -t 1 ]; then
	printf '%s\n' 'i am 20' 'and my parent is 10' 'after fork i am 20' 'after fork and my parent is 10' \
		'after fork i am 21' 'after fork and my parent is 20' | head -n $2
	yes 'sh: 1: not forkwho' | head -n $3
else
	printf '%s\n' 'i am 20' 'and my parent is 10' 'after fork i am 20' 'after fork and my parent is 10' \
		'i am 20' 'and my parent is 10' 'after fork i am 21' 'after fork and my parent is 20' | head -n $4
	yes 'sh: 1: not forkwho' | head -n $5
fi
EOF
	chmod 755 "$work/$1/$name/bin/forkwho"
}

cases="odd short-terminal long-terminal short-pipe long-pipe"
for case in $cases; do
	copy "$case"
	case $case in
	short-terminal) fake_forkwho "$case" 5 1 8 0 ;;
	long-terminal) fake_forkwho "$case" 6 1 8 0 ;;
	short-pipe) fake_forkwho "$case" 6 0 7 1 ;;
	long-pipe) fake_forkwho "$case" 6 0 8 1 ;;
	esac
	(
		folder=$work/$case/$name
		status=0
		TMPDIR=$folder/tmp "$folder/tour/tour.sh" "$folder/bin" "$folder/bin/tour" \
			</dev/null >"$work/$case.log" 2>&1 || status=$?
		echo "$status" >"$work/$case.status"
	) &
done
wait

for case in $cases; do
	log=$work/$case.log
	status=$(cat "$work/$case.status")
	was=$failed
	case $case in
	odd)
		[ "$status" -eq 0 ] || fail "$case: status $status, not 0"
		"$work/$case/$name/tour/check-output" "$log" || fail "$case: the tour did not show what each step must"
		;;
	*-terminal | *-pipe)
		[ "$status" -eq 1 ] || fail "$case: status $status, not 1"
		case $case in
		short-terminal) what="the terminal showed 6 lines, 5 of them forkwho's, not its six alone" ;;
		long-terminal) what="the terminal showed 7 lines, 6 of them forkwho's, not its six alone" ;;
		short-pipe) what="the pipe showed 8 lines, 7 of them forkwho's, not its eight alone" ;;
		long-pipe) what="the pipe showed 9 lines, 8 of them forkwho's, not its eight alone" ;;
		esac
		grep -qF "tour: stopped in step 8 of 8, which did not show what it must: $what" "$log" ||
			fail "$case: it does not say that $what"
		! grep -q '^End of the tour' "$log" || fail "$case: it ends as if every step ran"
		;;
	esac
	[ -z "$(find "$work/$case/$name/tmp" -mindepth 1 -print -quit)" ] || fail "$case: its scratch folder was left"
	if [ "$failed" -ne "$was" ]; then
		tail -n 30 "$log" | sed 's/^/    /' >&2
	fi
done
[ "$failed" -ne 0 ] ||
	echo "tour_folder_name: in a folder named $name the tour showed every step, forkwho's lines on the terminal and through the pipe; where step 8 showed less, it failed there"
exit "$failed"
