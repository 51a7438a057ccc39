#!/bin/sh
# Prints the instructions that one run of each program executes, counted by
# callgrind, which gives the same count for the same binary every time.
# Runs in a private IPC namespace, so it leaves no queue behind.
#
# usage: bench/instructions.sh [build folder]   (default: build/default)
set -eu

build=${1:-build/default}
for program in qpost qfetch forkwho; do
	[ -x "$build/$program" ] || { echo "no $build/$program: build first" >&2; exit 1; }
done
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

if [ -z "${UNIXDEMOS_IN_NAMESPACE:-}" ]; then
	export UNIXDEMOS_IN_NAMESPACE=1
	if [ "$(id -u)" -eq 0 ]; then
		exec unshare --ipc "$0" "$build"
	fi
	exec unshare --user --map-root-user --ipc "$0" "$build"
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# The total of one callgrind output file: its "summary:" line.
total() {
	sed -n 's/^summary: //p' "$1"
}

# count NAME INPUT: one run of the program with INPUT on its standard input.
count() {
	# The exit status does not matter here: qfetch ends with 1 when it takes
	# nothing, as it does on the empty queue of a new namespace.
	printf '%s' "$2" | valgrind --tool=callgrind \
		--callgrind-out-file="$out/callgrind.out.%p" "$build/$1" >/dev/null 2>&1 || :
	for file in "$out"/callgrind.out.*; do
		printf '%-8s %12s instructions\n' "$1" "$(total "$file")"
	done
	rm -f "$out"/callgrind.out.*
}

echo "instructions of one run, from process start to exit:"
count qpost ""
count qfetch "0
"
# forkwho's two processes each give a count; the run takes ten seconds.
count forkwho ""
