#!/bin/sh
# Prints the instructions that one run of each program executes, counted by
# callgrind, which gives the same count for the same binary every time, and
# beside each the ratio to an empty C program (int main(void) { return 0; }),
# static PIE where the programs are and dynamic otherwise, with none of the
# build's hardening or other link options: what the program adds to the
# start-up that no program can avoid.
# Runs in a private IPC namespace, so it leaves no queue behind. Its second
# line names the machine, the C library, valgrind and the compiler of the
# count.
#
# The loader's and the C library's start-up work grows with the size of the
# environment and of the arguments, so each program runs with an empty
# environment, from a copy in a folder of its own, by a name of fixed length:
# the counts do not depend on who runs the script or from where.
#
# Then qfetch beside bench/qplain.c, qfetch's job as its bare steps with
# none of its checks, signal window or display, built as the empty program
# is and given the same answer: the ratio is what that care costs.
#
# usage: bench/instructions.sh [build folder]   (default: build/release)
set -eu

given=${1:-build/release}
build=$(cd "$given" && pwd)
bench=$(cd "$(dirname "$0")" && pwd)
[ -f "$build/programs.txt" ] || { echo "no $build/programs.txt: configure first" >&2; exit 1; }
programs=$(cat "$build/programs.txt")
for program in $programs; do
	[ -x "$build/$program" ] || { echo "no $build/$program: build first" >&2; exit 1; }
done
valgrind=$(command -v valgrind) || { echo "valgrind is not installed (apt-get install valgrind)" >&2; exit 1; }

# shellcheck source=tour/private-ipc.sh
. "$bench/../tour/private-ipc.sh"
again_in_private_ipc UNIXDEMOS_IN_NAMESPACE "$given" || {
	echo "no private IPC namespace can be had here: $($private_ipc_unshare true 2>&1)" >&2
	exit 1
}

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for program in $programs; do
	cp "$build/$program" "$out/"
done
cd "$out"

# The empty program and the plain one, static PIE where the programs are
# and dynamic otherwise; the build's other flags (hardening, -z now,
# --as-needed) are not copied.
link=
readelf -d "$build/qpost" | grep -q NEEDED || link=-static-pie
printf 'int main(void) { return 0; }\n' >"$out/empty.c"
cc -O2 $link -o empty empty.c
cc -O2 $link -o qplain "$bench/qplain.c"

# The total of one callgrind output file: its "summary:" line.
total() {
	sed -n 's/^summary: //p' "$1"
}

# count NAME INPUT: one run of ./NAME with INPUT on its standard input and
# no environment; a line for each process it was.
count() {
	# The exit status does not matter here: qfetch ends with 1 when it takes
	# nothing, as it does on the empty queue of a new namespace. The pipe
	# ends when every process of the run has ended and written its count:
	# forkwho's first process does not wait for the second.
	# Each run has a PID namespace of its own, where a shell is process 1
	# and the program 2: forkwho prints the same process numbers, and so
	# runs the same instructions, every time. Every signal is at its
	# default action, however the script was started: qfetch puts back the
	# actions of signals that it finds ignored, such as the SIGINT and
	# SIGQUIT of a command that a script starts with &.
	printf '%s' "$2" | unshare --pid --fork sh -c '"$@" 2>&1 | cat >/dev/null' sh \
		env -i --default-signal "$valgrind" --tool=callgrind --callgrind-out-file="$out/callgrind.out.%p" "./$1"
	for file in "$out"/callgrind.out.*; do
		n=$(total "$file")
		last=$n
		: "${base:=$n}"
		awk -v name="$1" -v n="$n" -v base="$base" \
			'BEGIN { printf "%-8s %7d instructions  %.3f of the empty program\n", name, n, n / base }'
	done
	rm -f "$out"/callgrind.out.*
}

echo "instructions of one run, from process start to exit ($given):"
# What the counts depend on besides the programs: the processor, whose
# features pick some of the C library's functions, the C library, valgrind
# and the compiler.
processor=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
library=$(ldd --version 2>/dev/null | sed -n '1s/^ldd (\(.*\)) .*/\1/p')
echo "measured on ${processor:-$(uname -m)}; ${library:-$(getconf GNU_LIBC_VERSION)};" \
	"$("$valgrind" --version); $(cc --version | head -n 1)"
base=
count empty ""
# qfetch reads the type it is to take; the others read nothing.
# forkwho's two processes each give a count; the run takes ten seconds.
qfetch_count=
for program in $programs; do
	count "$program" "0
"
	[ "$program" != qfetch ] || qfetch_count=$last
done

# The plain program, by a name as long as qfetch's.
count qplain "0
"
awk -v n="$qfetch_count" -v c="$last" \
	'BEGIN { printf "%-8s %7d instructions  %.3f of the plain program\n", "qfetch", n, n / c }'
