#!/bin/sh
# Checks that every line of the programs' output that the manual pages,
# README or the documents in docs/ quote is what the programs print in the
# case the text describes, byte for byte. It runs the programs in each case,
# in private namespaces, then reads the rendered pages, README and each
# docs/*.md for quoted lines.
#
# Each quote belongs to the case named by the marker before it: in README
# and docs/*.md an HTML comment, <!-- case: NAME -->, and in a page a roff comment,
# .\" case: NAME, both unseen by a reader. A marker holds until the next
# one. Before a table, <!-- cases: A B --> names the case of each column.
# A quote passes when its own case printed it; a quote without a case, or
# one printed only in another case, fails. Then the figures of the
# documents that this check measures, by tests/docs/figures.sh.
#
# usage: tests/docs/docs_check.sh BUILD_FOLDER SOURCE_FOLDER
#
# The scripts given to sh -c take their arguments as $1, $2, and the
# backticks searched for are literal ones.
# shellcheck disable=SC2016
set -eu

build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)

# UNIXDEMOS_DOCS_PRIVATE: ipc where the check runs as root, user where it is
# root only inside a user namespace.
# shellcheck source=tour/private-ipc.sh
. "$source/tour/private-ipc.sh"
# Where the build has an IPC namespace of its own but can make none for
# the cases (as under sbuild's unshare mode), the check cannot run: its
# cases each need one, and some set its limits, which only the namespace's
# root may. The machine's first namespace holds the machine's own queues.
again_in_private_ipc UNIXDEMOS_DOCS_PRIVATE "$@" || {
	refused=$($private_ipc_unshare true 2>&1) || :
	case $(readlink /proc/self/ns/ipc 2>/dev/null) in
	'' | 'ipc:[4026531839]')
		echo "docs_check: no private IPC namespace can be had here: $refused" >&2
		exit 1 ;;
	esac
	echo "docs_check: skipped: the build runs in an IPC namespace of its own, but can make none for each case ($refused), and some cases set the namespace's limits"
	exit 77
}

work=$(mktemp -d)
reported=
finish() {
	status=$?
	[ "$status" -eq 0 ] || [ -n "$reported" ] ||
		echo "docs_check: stopped with status $status outside its steps" >&2
	keep_counts || echo "docs_check: the coverage counts of its runs were not kept" >&2
	rm -rf --one-file-system "$work"
}
trap finish EXIT
cases=$work/cases
mkdir "$cases"
: >"$work/failed"

# step NAME COMMAND...: one step of the check. When the command fails, or
# writes to standard error (where a pipeline's failure shows), the report
# names the step, the command and what it wrote there; the check goes on
# with the other steps and fails at the end.
step() {
	name=$1
	shift
	status=0
	"$@" 2>"$work/stderr.$name" || status=$?
	if [ "$status" -eq 0 ] && [ ! -s "$work/stderr.$name" ]; then
		rm -f "$work/stderr.$name"
		return 0
	fi
	{
		echo "docs_check: the step \"$name\" failed (status $status)"
		echo "  command:"
		printf '%s\n' "$*" | sed 's/^/    /'
		echo "  standard error:"
		sed 's/^/    /' "$work/stderr.$name"
		if [ -s "$cases/$name" ]; then
			echo "  what it printed:"
			sed 's/^/    /' "$cases/$name"
		fi
	} >>"$work/failed"
	rm -f "$work/stderr.$name"
}

# run_case NAME SCRIPT [ARGUMENT...]: runs SCRIPT with sh in a private IPC
# namespace of its own, as $1 the build folder and as $2 the file that keeps
# what the programs print in the case NAME; then the arguments. The
# programs' exit statuses do not matter here: what they print does.
run_case() {
	name=$1
	script=$2
	shift 2
	: >"$cases/$name"
	step "$name" unshare --ipc sh -ec "$script" sh "$build" "$cases/$name" "$@"
}

# In a coverage build a run as another user, or in a chroot, cannot write
# the build folder's count files, nor even reach them when a folder above
# lets only its owner in: it writes them under a folder of its own in the
# check's scratch folder, and the check keeps them in UNIXDEMOS_GCOV_RUNS,
# which the coverage report merges, when it ends. counts USER makes one for
# a run as USER and gives it as a GCOV_PREFIX setting, or gives nothing
# when no counts are gathered.
counts() {
	[ -n "${UNIXDEMOS_GCOV_RUNS:-}" ] || return 0
	folder=$(mktemp -d "$work/counts-XXXXXX")
	chown "$1" "$folder"
	echo "GCOV_PREFIX=$folder"
}
keep_counts() {
	[ -n "${UNIXDEMOS_GCOV_RUNS:-}" ] || return 0
	mkdir -p "$UNIXDEMOS_GCOV_RUNS"
	for folder in "$work"/counts-*; do
		[ -d "$folder" ] || continue
		cp -R "$folder/." "$(mktemp -d "$UNIXDEMOS_GCOV_RUNS/docs-XXXXXX")"
	done
}

# The ten-second runs of forkwho go first, side by side.
run_case forkwho-pipe '"$1/forkwho" | cat >"$2"' &
run_case forkwho-terminal '
	script -qec "$1/forkwho" /dev/null </dev/null >"$2.tty"
	tr -d "\r" <"$2.tty" >"$2"
	rm "$2.tty"' &
run_case forkwho-full '"$1/forkwho" >/dev/full 2>"$2" || :' &
# A reader that has gone before the processes write, with SIGPIPE at its
# default action and ignored, as bash shows the first process's status.
run_case forkwho-reader-gone '
	env --default-signal=PIPE bash -c "\"\$0/forkwho\" | true; echo \"exit \${PIPESTATUS[0]}\"" "$1" >"$2"' &
run_case forkwho-reader-gone-ignored '
	env --ignore-signal=PIPE bash -c "\"\$0/forkwho\" | true; echo \"exit \${PIPESTATUS[0]}\"" "$1" >"$2" 2>&1' &
# Out of processes, which root never is: root runs it as uid 65534, anyone
# else in a user namespace of its own, where the limit counts afresh.
chmod 755 "$work"
cp "$build/forkwho" "$work/"
# The leak checker of a sanitized build would need a thread of its own.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
if [ "$UNIXDEMOS_DOCS_PRIVATE" = ipc ]; then
	become="env $(counts 65534) setpriv --reuid=65534 --regid=65534 --clear-groups"
else
	become='unshare --user'
fi
run_case forkwho-nofork '$3 prlimit --nproc=1 "$4" >/dev/null 2>"$2" || :' "$become" "$work/forkwho" &

run_case qpost '"$1/qpost" 2>"$2"'
run_case qpost-no-queue '
	echo 0 >/proc/sys/kernel/msgmni
	"$1/qpost" 2>"$2" || :'
run_case qpost-removed '
	echo 152 >/proc/sys/kernel/msgmnb
	"$1/qpost" 2>/dev/null
	"$1/qpost" 2>"$2" & sleep 0.5
	ipcrm --all=msg
	wait $! || :'

# Where /usr/bin cannot be examined: a root that holds only qpost and its
# libraries. The sanitizers' run-time, in a sanitized build, reads /proc: a
# /proc of its own is mounted there, in mount and PID namespaces that end
# with the run; any other build needs neither, nor can a build root whose /
# is not a mount point give the mount namespace. Its counts, in a coverage
# build, go to the root's /counts, and from there to a folder of
# UNIXDEMOS_GCOV_RUNS.
root=$work/root
make_root() {
	mkdir -p "$root/proc" "$root/counts"
	cp "$build/qpost" "$root/"
	for library in $(ldd "$build/qpost" | grep -o '/[^ ]*'); do
		mkdir -p "$root$(dirname "$library")"
		cp "$library" "$root$library"
	done
}
step make-root make_root
proc=
if grep -qx 'UNIXDEMOS_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
	proc='--mount --pid --fork --mount-proc'
fi
run_case qpost-no-usr-bin '
	GCOV_PREFIX=/counts exec unshare $4 --root="$3" /qpost 2>"$2"' "$root" "$proc"
if [ -n "${UNIXDEMOS_GCOV_RUNS:-}" ]; then
	setting=$(counts 0)
	cp -R "$root/counts/." "${setting#GCOV_PREFIX=}"
fi

# The options, as the first argument; the tour's command is run with sh, as
# the build leaves it unexecutable.
for program in qpost qfetch forkwho; do
	run_case "$program-help" '"$1/$3" --help >"$2"' "$program"
	run_case "$program-version" '"$1/$3" --version >"$2"' "$program"
	run_case "$program-help-full" '"$1/$3" --help >/dev/full 2>"$2" || :' "$program"
done
run_case tour-version 'sh "$1/tour/unixdemos-tour" --version >"$2"'
run_case tour-help 'sh "$1/tour/unixdemos-tour" --help >"$2"'

run_case qfetch-empty 'echo 3 | "$1/qfetch" >"$2" || :'
run_case qfetch-empty-cat-e 'echo 3 | "$1/qfetch" | cat -e >"$2"'
run_case qfetch-hello '
	"$1/tour/qsend" 3 hello
	echo 3 | "$1/qfetch" >"$2"'
run_case qfetch-hello-cat-e '
	"$1/tour/qsend" 3 hello
	"$1/tour/qpeek" qfetch >"$2"
	echo 3 | "$1/qfetch" | cat -e >>"$2"'
# The tour's helpers.
run_case qsend-help '"$1/tour/qsend" --help >"$2"'
run_case qsend-full '
	echo 152 >/proc/sys/kernel/msgmnb
	"$1/tour/qsend" 3 three 4 four 2>"$2" || :'
run_case qpeek-empty '
	"$1/tour/qnew" qfetch >/dev/null
	"$1/tour/qpeek" qfetch >"$2"'
run_case qpeek-usage '"$1/tour/qpeek" 2>"$2" || :'
run_case qpeek-two '
	"$1/tour/qsend" 7 seven 3 three
	"$1/tour/qpeek" qfetch >"$2"'
run_case qshow-qpeek '
	"$1/tour/qsend" 3 "$(printf "hi\033[2J\r")"
	"$1/tour/qpeek" qfetch | "$1/tour/qshow" >"$2"'
run_case qshow-usage '"$1/tour/qshow" qfetch 2>"$2" || :'
run_case qshow-full 'echo line | "$1/tour/qshow" >/dev/full 2>"$2" || :'
run_case qpeek-no-copy '
	"$1/tour/qsend" 3 three
	strace -o /dev/null -e inject=msgrcv:error=ENOSYS "$1/tour/qpeek" qfetch 2>"$2" || :'
# On a terminal, which script(1) gives it: what the terminal would act on
# is shown, not sent. The terminal ends each line with a carriage return.
run_case qfetch-terminal '
	"$1/tour/qsend" 3 "$(printf "hi\033[2J\r")"
	SHELL=/bin/sh script -qec "echo 3 | \"$1/qfetch\"" /dev/null </dev/null | tr -d "\r" >"$2"'
run_case qfetch-full-nothing '
	"$1/tour/qsend" 5 five
	echo 7 | "$1/qfetch" >/dev/full 2>"$2" || :'
run_case qfetch-full-taken '
	"$1/tour/qsend" 5 five
	echo 5 | "$1/qfetch" >/dev/full 2>"$2" || :'
# The reader stalls on a full pipe, and a supervisor's TERM, sent once
# qfetch has taken the message, cuts the write short; the reader reads once
# qfetch has said where the message went. Each step waits for the one
# before it, not for a time, which a loaded machine may overrun.
until_queue='
	# until_queue TEXT: waits, ten seconds at most, until qpeek shows
	# qfetch'"'"'s queue as TEXT.
	until_queue() {
		n=0
		until [ "$("$1/tour/qpeek" qfetch)" = "$2" ]; do
			n=$((n + 1))
			[ "$n" -lt 1000 ] || { echo "the queue never held $2" >&2; exit 1; }
			sleep 0.01
		done
	}'
run_case qfetch-interrupted "$until_queue"'
	"$1/tour/qsend" 5 five
	{
		head -c 65536 /dev/zero
		echo 5 | "$1/qfetch" 2>"$2" &
		until_queue "$1" "  (empty)"
		kill -TERM $!
		wait $! 2>/dev/null || :
	} | {
		n=0
		until [ -s "$2" ]; do
			n=$((n + 1))
			[ "$n" -lt 1000 ] || { echo "qfetch said nothing" >&2; exit 1; }
			sleep 0.01
		done
		cat >/dev/null
	}'
# The reader stalls on a full pipe; once qfetch has taken the message the
# queue goes, and the reader leaves.
run_case qfetch-lost "$until_queue"'
	"$1/tour/qsend" 5 five
	{ head -c 65536 /dev/zero; echo 5 | "$1/qfetch" 2>"$2"; } | { until_queue "$1" "  (empty)"; ipcrm --all=msg; }'

wait

if [ -s "$work/failed" ]; then
	cat "$work/failed" >&2
	reported=yes
	exit 1
fi

# The lines a document may quote, and the exit statuses that its examples
# echo as "exit N"; process numbers stand as N. A quote's indentation is
# not kept, nor is a printed line's.
prefixes='^(sending |which mtype|message rcvd is|qpost: |qfetch: |forkwho: |qsend: |qpeek: |qshow: |type [0-9][0-9]?  +[^ ]|\(empty\)$|i am |and my parent is |after fork |usage: |Its manual: |or, in the source tree, |unixdemos [0-9]+[.][0-9]+[.][0-9]+$|exit [0-9]+$)'
numbers='s/(i am|parent is) [0-9]+/\1 N/g'
for printed in "$cases"/*; do
	sed -E -e "$numbers" -e 's/^[[:space:]]+//' "$printed" | sort -u >"$printed.known"
done

# quotes FILE: a document's quoted lines, each after the case it belongs to
# (- for none) and a tab: the lines of its displays and code blocks, and what stands in
# "double quotes" or `backticks`, with their indentation gone. A line too
# wide for a page goes on in the lines after it that start with "... ",
# as the tour marks them: they are joined to it, a blank between.
quotes() {
	awk '{
		if (match($0, /^[[:space:]]*[.][.][.] /) && NR > 1) {
			held = held " " substr($0, RLENGTH + 1)
			next
		}
		if (NR > 1)
			print held
		held = $0
	}
	END { if (NR > 0) print held }' "$1" | awk -v prefixes="$prefixes" '
		function take(text, name) {
			sub(/^[[:space:]]+/, "", text)
			if (text ~ prefixes)
				print (name == "" ? "-" : name) "\t" text
		}
		# The quotes in a piece of text: the quoted strings, and the
		# piece itself.
		function piece(text, name,   rest, quote) {
			take(text, name)
			for (rest = text; match(rest, /"[^"]+"|`[^`]+`/); rest = substr(rest, RSTART + RLENGTH)) {
				quote = substr(rest, RSTART + 1, RLENGTH - 2)
				take(quote, name)
			}
		}
		{
			line = $0
			if (columns != "" && line !~ /^[[:space:]]*\|/)
				columns = ""
			if (columns != "") {
				n = split(line, cells, "|")
				split(columns, names, " ")
				for (i = 2; i < n; ++i)
					piece(cells[i], names[i - 1])
				next
			}
			while (match(line, /<!-- cases?: [^>]* -->/)) {
				before = substr(line, 1, RSTART - 1)
				marker = substr(line, RSTART, RLENGTH)
				line = substr(line, RSTART + RLENGTH)
				piece(before, current)
				sub(/^<!-- /, "", marker)
				sub(/ -->$/, "", marker)
				if (marker ~ /^cases: /) {
					columns = substr(marker, 8)
					current = ""
				} else {
					current = substr(marker, 7)
				}
			}
			piece(line, current)
		}' | sed -E "$numbers" | sort -u
}

# check NAME FILE [may-quote-none]: the quotes of a document. A page and
# README quote the programs' lines, so a document of theirs that quotes none
# was not read right; a document of docs/ may quote none.
failed=0
check() {
	wrong=0
	quotes "$2" >"$work/quoted"
	if [ ! -s "$work/quoted" ] && [ "${3:-}" != may-quote-none ]; then
		echo "$1 quotes none of the programs' lines"
		failed=1
	fi
	while IFS="$(printf '\t')" read -r name line; do
		if [ "$name" = - ]; then
			echo "$1 quotes \"$line\" without a case: mark the case before it"
			wrong=$((wrong + 1))
		elif [ ! -f "$cases/$name.known" ]; then
			echo "$1 quotes \"$line\" in the case $name, which this check does not run"
			wrong=$((wrong + 1))
		elif ! grep -qxF -- "$line" "$cases/$name.known"; then
			elsewhere=$(grep -lxF -- "$line" "$cases"/*.known | sed 's|.*/||; s|\.known$||' | tr '\n' ' ')
			if [ -n "$elsewhere" ]; then
				echo "$1 quotes \"$line\" in the case $name, which does not print it; it is printed in: $elsewhere"
			else
				echo "$1 quotes \"$line\" in the case $name, and no program prints it"
			fi
			wrong=$((wrong + 1))
		fi
	done <"$work/quoted"
	if [ ! -s "$work/quoted" ]; then
		echo "$1: no quoted lines"
	elif [ "$wrong" -eq 0 ]; then
		echo "$1: $(wc -l <"$work/quoted") quoted lines, each printed in its own case"
	else
		echo "$1: $(wc -l <"$work/quoted") quoted lines, $wrong of them wrong"
		failed=1
	fi
}

# A page's markers are comments, which man drops: each becomes text of the
# rendered page, in README's form, made one word by unbreakable blanks
# (\ ), so that no line ends inside it. The page is set ragged-right and
# unhyphenated, so that the blanks of each line are the page's own, never
# widened to fill the line out, and no word is split: a quote reads as the
# page writes it and a marker as written here, however the formatter's
# version fills its lines. groff 1.23's macros set adjustment and
# hyphenation anew at .TH and in later macros, from the string AD and the
# register HY, which are set before .TH; older ones never set adjustment,
# and set hyphenation as they load and after an example, from HY: for
# them, the requests after .TH.
for page in "$build"/man/*.1; do
	sed -e 's/^\.\\" case: \(.*\)$/\\\&<!--\\ case:\\ \1\\ -->/' -e '/^\.TH /{
i\
.ds AD l\
.nr HY 0
a\
.ad l\
.nh
}' "$page" >"$work/page.1"
	LC_ALL=C MANWIDTH=200 man -l "$work/page.1" >"$work/page"
	check "$(basename "$page")" "$work/page"
done
check README.md "$source/README.md"
for document in "$source"/docs/*.md; do
	[ -f "$document" ] || continue
	check "docs/$(basename "$document")" "$document" may-quote-none
done

# The page that each answer to --help names in the source tree is there.
for answer in "$cases"/*-help; do
	page=$(sed -n 's/^or, in the source tree, man -l //p' "$answer")
	if [ -z "$page" ] || [ ! -f "$source/$page" ]; then
		echo "docs_check: $(basename "$answer") names ${page:-no page} in the source tree, where there is no such page" >&2
		failed=1
	fi
done

# The version that the documents name in the package's file names is the
# project's, as CMakeLists.txt declares it.
version=$(sed -n 's/^[[:space:]]*VERSION \([0-9][0-9.]*\)$/\1/p' "$source/CMakeLists.txt" | head -n 1)
others=$(grep -noE 'unixdemos(-dbgsym)?[-_][0-9]+\.[0-9]+\.[0-9]+' "$source/README.md" "$source"/docs/*.md |
	grep -vE "[-_]$version\$" || :)
if [ -z "$version" ] || [ -n "$others" ]; then
	echo "docs_check: the documents name a version other than the project's, ${version:-(none found)}:" >&2
	echo "$others" >&2
	failed=1
fi

# The figures that the documents give of what this check measures: the
# lines forkwho prints on a terminal and through a pipe, the mutants of
# tests/mutation/mutants.tsv by kind, and qfetch's times as
# common/qfetch_times.h gives them, with the moments test's long stop, half
# a second past the put-back's bound (tests/docs/figures.sh).
times=$source/common/qfetch_times.h
bound=$(sed -n 's/^[[:space:]]*qfetch_put_back_seconds = \([0-9][0-9]*\),$/\1/p' "$times")
tick=$(sed -n 's/^[[:space:]]*qfetch_tick_milliseconds = \([0-9][0-9]*\),$/\1/p' "$times")
if [ -z "$bound" ] || [ -z "$tick" ]; then
	echo "docs_check: $times gives no put-back bound or tick period" >&2
	failed=1
fi
{
	echo "docs-put-back-seconds $bound"
	echo "docs-tick-milliseconds $tick"
	echo "docs-long-stop-seconds $bound.5"
	echo "docs-forkwho-terminal-lines $(wc -l <"$cases/forkwho-terminal")"
	echo "docs-forkwho-pipe-lines $(wc -l <"$cases/forkwho-pipe")"
	grep -v -e '^#' -e '^[[:space:]]*$' "$source/tests/mutation/mutants.tsv" | cut -f 1 |
		awk '{ ++kind[$1] } END { for (k in kind) print "docs-mutants-" k, kind[k]; print "docs-mutants", NR }'
} >"$work/figures"
"$source/tests/docs/figures.sh" "$work/figures" || failed=1

if [ "$failed" -ne 0 ]; then
	echo "what the programs printed, case by case:"
	for printed in "$cases"/*.known; do
		sed "s|^|$(basename "$printed" .known): |" "$printed"
	done
	reported=yes
	exit 1
fi
