#!/bin/sh
# Prints the instructions that one run of each program executes, counted by
# callgrind, which gives the same count for the same binary every time, and
# beside each the ratio to an empty C program (int main(void) { return 0; })
# linked the same way: what the program adds to the start-up it cannot avoid.
# Runs in a private IPC namespace, so it leaves no queue behind.
#
# usage: bench/instructions.sh [build folder]   (default: build/release)
set -eu

build=${1:-build/release}
for program in qpost qfetch forkwho; do
	[ -x "$build/$program" ] || { echo "no $build/$program: build first" >&2; exit 1; }
done
command -v valgrind >/dev/null || { echo "valgrind is not installed (apt-get install valgrind)" >&2; exit 1; }

if [ -z "${UNIXDEMOS_IN_NAMESPACE:-}" ]; then
	export UNIXDEMOS_IN_NAMESPACE=1
	if [ "$(id -u)" -eq 0 ]; then
		exec unshare --ipc "$0" "$build"
	fi
	exec unshare --user --map-root-user --ipc "$0" "$build"
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# The empty program, linked as the build links the programs: static-pie for
# the static preset, dynamic otherwise.
link=
readelf -d "$build/qpost" | grep -q NEEDED || link=-static-pie
printf 'int main(void) { return 0; }\n' >"$out/empty.c"
cc -O2 $link -o "$out/empty" "$out/empty.c"

# The total of one callgrind output file: its "summary:" line.
total() {
	sed -n 's/^summary: //p' "$1"
}

# count NAME PROGRAM INPUT: one run of PROGRAM with INPUT on its standard
# input; a line for each process it was.
count() {
	# The exit status does not matter here: qfetch ends with 1 when it takes
	# nothing, as it does on the empty queue of a new namespace.
	printf '%s' "$3" | valgrind --tool=callgrind \
		--callgrind-out-file="$out/callgrind.out.%p" "$2" >/dev/null 2>&1 || :
	for file in "$out"/callgrind.out.*; do
		n=$(total "$file")
		: "${base:=$n}"
		awk -v name="$1" -v n="$n" -v base="$base" \
			'BEGIN { printf "%-8s %7d instructions  %.3f of the empty program\n", name, n, n / base }'
	done
	rm -f "$out"/callgrind.out.*
}

echo "instructions of one run, from process start to exit ($build):"
base=
count empty "$out/empty" ""
count qpost "$build/qpost" ""
count qfetch "$build/qfetch" "0
"
# forkwho's two processes each give a count; the run takes ten seconds.
count forkwho "$build/forkwho" ""
