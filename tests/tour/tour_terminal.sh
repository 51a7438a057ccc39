#!/bin/sh
# Checks that README's command for the tour, cmake --workflow --preset tour,
# waits for a person: it is run in a copy of the source tree on a
# pseudo-terminal that script(1) lends, where a person reads each prompt,
# then answers it. Its standard input is /dev/null there, as the workflow
# gives it; the tour reads its answers from the terminal.
#  q: q at the first prompt stops the tour before step 2, with status 0;
#  Q: so does Q;
#  eof: so does the end of input, ^D, there;
#  interactive: so does q in a shell with job control, where the tour runs
#    in the foreground as a job of its own, not the session's first group;
#  enter: Enter at each prompt takes it through every step;
#  narrow: on a terminal 60 columns wide and 40 rows high, no line is
#    wider, and the tour pauses inside its long steps, each part from a
#    heading or a pause to the next pause at most 39 lines, so that it is
#    in sight at the pause, with the prompt on the 40th row;
#  piped: with its output on a pipe, no person sees it: it runs straight
#    through, with no prompt and no answer;
#  background: a job in the background of an interactive shell may not
#    read the terminal, which would stop it: it runs straight through too.
# Each step after the first must wait for its answer.
#
# usage: tests/tour/tour_terminal.sh CMAKE SOURCE_FOLDER
set -eu

cmake=$1
source=$(cd "$2" && pwd)
# The tour runs the programs under strace, where a sanitized build's leak
# checker cannot run.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
PATH=$(dirname "$cmake"):$PATH
export PATH

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
	echo "tour_terminal: $*" >&2
	failed=1
}

# The source tree without its build folders, where README's command builds
# build/release afresh.
mkdir "$work/unixdemos"
(cd "$source" && tar --exclude=./build --exclude=./.git --exclude='./obj-*' -cf - .) |
	tar -C "$work/unixdemos" -xf -

# The pause before a step, and the one inside a long step.
step_prompt='-- Enter: step [0-9]* of [0-9]*; q: stop here -- '
prompt='-- Enter: \(more of \)\{0,1\}step [0-9]* of [0-9]*; q: stop here -- '

# answer LOG KEY...: what a person types, one key and Enter at each prompt
# that the log shows, once the prompt has stood for half a second and
# nothing has started behind it: the step that it names, or, at a pause
# inside a step, the next. The one key --every: Enter at each prompt,
# until the tour ends.
answer() {
	log=$1
	shift
	every=
	[ "$*" != --every ] || every=yes
	n=0
	while [ -n "$every" ] || [ "$#" -gt 0 ]; do
		key=
		if [ -z "$every" ]; then
			key=$1
			shift
		fi
		n=$((n + 1))
		tries=0
		until [ "$(grep -c -- "$prompt" "$log" || :)" -ge "$n" ]; do
			tries=$((tries + 1))
			if [ -n "$every" ] && [ -e "$log.status" ]; then
				return 0
			elif [ -e "$log.status" ] || [ "$tries" -ge 3000 ]; then
				echo "no prompt $n" >>"$log.found"
				return 0
			fi
			sleep 0.1
		done
		sleep 0.5
		shown=$(grep -o -- "$prompt" "$log" | sed -n "${n}p")
		next=$(echo "$shown" | sed 's/.*step \([0-9]*\) of.*/\1/')
		case $shown in
		*'more of step'*) next=$((next + 1)) ;;
		esac
		! grep -q "^== Step $next of " "$log" || echo "step $next started before the answer to: $shown" >>"$log.found"
		printf '%s\n' "$key"
	done
}

# take NAME KEY...: README's command on the terminal, answered with the
# keys; its status in $status. Of the name piped, its output goes through
# cat; of interactive, a foreground job of an interactive bash; of
# background, a background job of one.
take() {
	log=$work/$1.log
	command='cmake --workflow --preset tour'
	case $1 in
	piped) command="$command | cat" ;;
	interactive) command="bash --norc --noprofile -i -c '$command; exit \$?'" ;;
	narrow) command="stty cols 60 rows 40; $command" ;;
	background) command="bash --norc --noprofile -i -c '$command & wait \$!'" ;;
	esac
	shift
	: >"$log"
	: >"$log.found"
	answer "$log" "$@" | (
		cd "$work/unixdemos"
		status=0
		timeout --kill-after=5 300 script -qec "$command" /dev/null >"$log" 2>&1 || status=$?
		echo "$status" >"$log.status"
	)
	status=$(cat "$log.status")
	[ "$status" -ne 124 ] || fail "$(basename "$log" .log): still running after 300 seconds, and ended"
	tr -d '\r' <"$log" >"$log.text"
	if [ -s "$log.found" ]; then
		fail "$(basename "$log" .log): $(cat "$log.found")"
	fi
}

# stopped NAME: the take NAME ran step 1 alone and stopped, as asked.
stopped() {
	was=$failed
	failed=0
	[ "$status" -eq 0 ] || fail "$1: status $status, not 0"
	grep -q '^== Step 1 of ' "$work/$1.log.text" || fail "$1: step 1 did not run"
	! grep -q '^== Step 2 of ' "$work/$1.log.text" || fail "$1: step 2 ran"
	grep -q '^The tour stops before step 2 of [0-9]*, as you asked\.$' "$work/$1.log.text" ||
		fail "$1: the tour does not say that it stops"
	[ "$failed" -eq 0 ] || sed 's/^/    /' "$work/$1.log.text" >&2
	[ "$was" -eq 0 ] || failed=1
}
take q q
stopped q
take Q Q
stopped Q
# ^D at the start of a line is the terminal's end of input.
take eof "$(printf '\004')"
stopped eof
take interactive q
stopped interactive

steps=$(sed -n 's/^The tour has \([0-9]*\) steps: .*/\1/p' "$work/q.log.text")
keys=
n=1
while [ "$n" -lt "${steps:-2}" ]; do
	keys="$keys ''"
	n=$((n + 1))
done
eval "take enter $keys"
[ "$status" -eq 0 ] || fail "enter: status $status, not 0"
[ "$(grep -c -- "$step_prompt" "$work/enter.log.text" || :)" -eq $((steps - 1)) ] ||
	fail "enter: not $((steps - 1)) prompts"
"$source/tour/check-output" "$work/enter.log.text" || fail "enter: the tour did not show what each step must"

# On a terminal 60 columns wide, no line is wider: the prose is folded to
# it, and a line of a program or of strace wraps at a blank, marked, never
# inside a number, as the end of strace's line for msgrcv shows.
take narrow --every
[ "$status" -eq 0 ] || fail "narrow: status $status, not 0"
[ "$(grep -c -- "$step_prompt" "$work/narrow.log.text" || :)" -eq $((steps - 1)) ] ||
	fail "narrow: not $((steps - 1)) pauses before a step"
# From the tour's first line, and from each pause, to the next pause.
long=$(awk -v prompt="$(echo "$prompt" | sed 's/\\{0,1\\}/?/; s/\\//g')" '
	/^(The tour runs|This system allows)/ { n = 0; counting = 1 }
	counting && $0 ~ prompt { if (n > 39) printf "%d lines before: %s; ", n, $0; n = 0; next }
	counting { ++n }' "$work/narrow.log.text")
[ -z "$long" ] || fail "narrow: more than 39 lines before a pause, out of sight on 40 rows: $long"
# What the tour wrote, between what the workflow's make says before and
# after it (a package build's make names the folders it leaves).
wide=$(awk '/^(The tour runs|This system allows)/ { tour = 1 } tour && length > 59; /^End of the tour/ { tour = 0 }' \
	"$work/narrow.log.text")
[ -z "$wide" ] || fail "narrow: lines wider than the terminal's 60 columns: $wide"
grep -qE '^  \.\.\. .*IPC_NOWAIT\) = 152$' "$work/narrow.log.text" ||
	fail "narrow: strace's msgrcv line does not wrap, marked, with its answer whole"
grep -q '^End of the tour: all [0-9]* steps ran\.$' "$work/narrow.log.text" || fail "narrow: not every step ran"

take piped
[ "$status" -eq 0 ] || fail "piped: status $status, not 0"
! grep -q -- "$prompt" "$work/piped.log.text" || fail "piped: the tour waited for Enter"
grep -q '^End of the tour: all [0-9]* steps ran\.$' "$work/piped.log.text" || fail "piped: not every step ran"

take background
[ "$status" -eq 0 ] || fail "background: status $status, not 0"
! grep -q -- "$prompt" "$work/background.log.text" || fail "background: the tour waited for Enter"
grep -q '^End of the tour: all [0-9]* steps ran\.$' "$work/background.log.text" ||
	fail "background: not every step ran"
if [ "$failed" -ne 0 ]; then
	tail -n 40 "$work/enter.log.text" | sed 's/^/    /' >&2
	exit 1
fi
echo "tour_terminal: README's tour on a terminal stopped at q before step 2, as at ^D and at q from an interactive shell, and waited for Enter before each of steps 2 to $steps; with its output on a pipe, or in the background, it ran straight through"
