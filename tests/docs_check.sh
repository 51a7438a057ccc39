#!/bin/sh
# Checks that every line of the programs' output that the manual pages or
# README quote is what the programs print, byte for byte: it runs them in the
# cases the documents describe, in private namespaces, and then searches the
# rendered pages and README for quoted lines.
#
# usage: tests/docs_check.sh BUILD_FOLDER SOURCE_FOLDER
#
# The scripts given to sh -c take their arguments as $1, and the backticks
# searched for are literal ones.
# shellcheck disable=SC2016
set -eu

build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)

if [ -z "${UNIXDEMOS_DOCS_PRIVATE:-}" ]; then
	export UNIXDEMOS_DOCS_PRIVATE=1
	if [ "$(id -u)" -eq 0 ]; then
		exec unshare --ipc --mount "$0" "$@"
	fi
	export UNIXDEMOS_MAPPED=1
	exec unshare --user --map-root-user --ipc --mount "$0" "$@"
fi

work=$(mktemp -d)
finish() {
	status=$?
	[ "$status" -eq 0 ] || echo "docs_check: a step failed (status $status)" >&2
	rm -rf --one-file-system "$work"
}
trap finish EXIT
said=$work/said
: >"$said"

# In a coverage build a run as another user, or in a chroot, cannot write
# the build folder's count files: it writes them under a folder of its own
# in UNIXDEMOS_GCOV_RUNS, which the coverage report merges. counts USER
# makes one for a run as USER and gives it as a GCOV_PREFIX setting, or
# gives nothing when no counts are gathered.
counts() {
	[ -n "${UNIXDEMOS_GCOV_RUNS:-}" ] || return 0
	mkdir -p "$UNIXDEMOS_GCOV_RUNS"
	folder=$(mktemp -d "$UNIXDEMOS_GCOV_RUNS/docs-XXXXXX")
	chown "$1" "$folder"
	echo "GCOV_PREFIX=$folder"
}

# What the programs print, in the cases the documents quote. The ten-second
# runs of forkwho go first, side by side.
"$build/forkwho" | cat >"$work/forkwho-pipe" &
"$build/forkwho" >/dev/full 2>"$work/forkwho-full" &
# Out of processes, which root never is: root runs it as uid 65534, anyone
# else in a user namespace of its own, where the limit counts afresh.
chmod 755 "$work"
cp "$build/forkwho" "$work/"
# The leak checker of a sanitized build would need a thread of its own.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
if [ "$(id -u)" -eq 0 ] && [ -z "${UNIXDEMOS_MAPPED:-}" ]; then
	# shellcheck disable=SC2046 # no setting at all outside a coverage build
	env $(counts 65534) setpriv --reuid=65534 --regid=65534 --clear-groups \
		prlimit --nproc=1 "$work/forkwho"
else
	unshare --user prlimit --nproc=1 "$work/forkwho"
fi >/dev/null 2>"$work/forkwho-nofork" &

"$build/qpost" 2>>"$said"
unshare --ipc sh -c 'echo 0 >/proc/sys/kernel/msgmni; exec "$1"' sh "$build/qpost" 2>>"$said" || :
unshare --ipc sh -c '
	echo 152 >/proc/sys/kernel/msgmnb
	"$1" 2>/dev/null
	"$1" & sleep 0.5
	ipcrm --all=msg
	wait $! || :' sh "$build/qpost" 2>>"$said"

root=$work/root
mkdir -p "$root/proc"
cp "$build/qpost" "$root/"
for library in $(ldd "$build/qpost" | grep -o '/[^ ]*'); do
	mkdir -p "$root$(dirname "$library")"
	cp "$library" "$root$library"
done
# The sanitizers' run-time, in a sanitized build, reads /proc; it is lent
# in a mount namespace that ends with the run.
# Its counts, in a coverage build, go to the root's /counts, and from there
# to a folder of UNIXDEMOS_GCOV_RUNS.
mkdir "$root/counts"
GCOV_PREFIX=/counts unshare --mount --ipc sh -c 'mount --bind /proc "$1/proc" && exec chroot "$1" /qpost' sh "$root" \
	2>>"$said"
if [ -n "${UNIXDEMOS_GCOV_RUNS:-}" ]; then
	setting=$(counts 0)
	cp -R "$root/counts/." "${setting#GCOV_PREFIX=}"
fi

unshare --ipc sh -c '
	echo 3 | "$1/qfetch" | cat -e
	"$1/tour/qsend" 3 hello
	echo 3 | "$1/qfetch" | cat -e
	"$1/tour/qsend" 3 hello
	echo 3 | "$1/qfetch"
	"$1/tour/qsend" 5 five
	echo 7 | "$1/qfetch" >/dev/full
	echo 5 | "$1/qfetch" >/dev/full
	# The reader stalls on a full pipe while the queue goes, then leaves.
	{ head -c 65536 /dev/zero; echo 5 | "$1/qfetch"; } | { sleep 0.5; ipcrm --all=msg; }
	' sh "$build" >>"$said" 2>&1 || :

wait
cat "$work"/forkwho-* >>"$said"

# The lines a document may quote; process numbers stand as N.
prefixes='^(sending |which mtype|message rcvd is|qfetch: |forkwho: |i am |and my parent is |after fork )'
numbers='s/(i am|parent is) [0-9]+/\1 N/'
sed -E "$numbers" "$said" | sort -u >"$work/known"

# quotes FILE: a document's quoted lines, one a line: the lines of its
# displays and code blocks, and what stands in "double quotes" or
# `backticks`, with their indentation gone.
quotes() {
	{
		sed -E 's/^[[:space:]]+//' "$1"
		grep -oE '"[^"]+"' "$1" | sed 's/^"//; s/"$//'
		grep -oE '`[^`]+`' "$1" | sed 's/^`//; s/`$//'
	} | grep -E "$prefixes" | sed -E "$numbers" | sort -u
}

failed=0
check() {
	quotes "$2" >"$work/quoted"
	if [ ! -s "$work/quoted" ]; then
		echo "$1 quotes none of the programs' lines"
		failed=1
	fi
	while IFS= read -r line; do
		grep -qxF -- "$line" "$work/known" && continue
		echo "$1 quotes \"$line\", which no program prints"
		failed=1
	done <"$work/quoted"
	echo "$1: $(wc -l <"$work/quoted") quoted lines checked"
}

for page in "$build"/man/*.1; do
	LC_ALL=C MANWIDTH=200 man -l "$page" >"$work/page"
	check "$(basename "$page")" "$work/page"
done
check README.md "$source/README.md"

if [ "$failed" -ne 0 ]; then
	echo "what the programs printed:"
	cat "$work/known"
	exit 1
fi
