#!/bin/sh
# The coverage workflow's first and last steps, in a build made with
# UNIXDEMOS_COVERAGE.
#
# usage: tests/coverage/coverage.sh start|report BUILD_FOLDER SOURCE_FOLDER
#
# start clears the counts of earlier runs. The suite then runs with
# UNIXDEMOS_GCOV_RUNS naming BUILD_FOLDER/gcov-runs: a program that runs as
# another user, or in a chroot, cannot write the build folder's count files,
# so the harness and tests/docs/docs_check.sh give each such run a folder of
# its own there (as GCOV_PREFIX). report merges those folders into the build
# folder's counts and fails unless every line and every branch of the
# programs ran: the folder of each program that BUILD_FOLDER/programs.txt
# names, and common/. A branch that no input can reach is marked where it
# stands, with the reason beside it. report also fails when the counts of
# lines and branches that the documents give are not this run's
# (tests/docs/figures.sh), and prints the ones to write.
set -eu

[ "$#" -eq 3 ] || {
	echo "usage: $0 start|report BUILD_FOLDER SOURCE_FOLDER" >&2
	exit 2
}
build=$(cd "$2" && pwd)
source=$(cd "$3" && pwd)
runs=$build/gcov-runs

case $1 in
start)
	find "$build" -name '*.gcda' -delete
	rm -rf "$runs"
	# Each run's folder is made inside by the harness or the check, for the
	# run's own user.
	mkdir -m 755 "$runs"
	echo "coverage: counts cleared"
	;;
report)
	merged=0
	if [ -d "$runs" ]; then
		scratch=$(mktemp -d)
		trap 'rm -rf "$scratch"' EXIT
		for run in "$runs"/*; do
			# A run that ended by a signal wrote no counts.
			[ -d "$run$build" ] || continue
			rm -rf "$scratch/merged"
			gcov-tool merge "$run$build" "$build" -o "$scratch/merged"
			cp -R "$scratch/merged/." "$build/"
			merged=$((merged + 1))
		done
	fi
	echo "coverage: merged the counts of $merged runs made as another user or in a chroot"
	folders=$(paste -sd '|' "$build/programs.txt")
	summary=$(mktemp)
	status=0
	(cd "$build" && gcovr --root "$source" --object-directory "$build" \
		--filter "$source/($folders|common)/" \
		--txt --print-summary --fail-under-line 100 --fail-under-branch 100) >"$summary" || status=$?
	cat "$summary"
	# The figures that the documents give of the last run, checked against
	# this one's: "lines: 100.0% (163 out of 163)".
	sed -n -E 's/^(lines|branches): [0-9.]+% \(([0-9]+) out of ([0-9]+)\)$/coverage-\1-run \2\ncoverage-\1 \3/p' \
		"$summary" >"$summary.figures"
	"$source/tests/docs/figures.sh" "$summary.figures" || status=1
	rm -f "$summary" "$summary.figures"
	exit "$status"
	;;
*)
	echo "usage: $0 start|report BUILD_FOLDER SOURCE_FOLDER" >&2
	exit 2
	;;
esac
