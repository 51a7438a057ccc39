#!/bin/sh
# Mutation testing of the programs: applies each one-change mutant of
# tests/mutation/mutants.tsv to a scratch copy of the tree, builds it with the
# default preset, runs the suite, and says which mutants the suite killed,
# which survived and which did not build. Slow (each mutant that survives
# the quick tests waits for the ten-second ones), so not part of CI.
#
# usage: tests/mutation/mutate.sh [-j WORKERS] [MUTANTS_FILE]
#        tests/mutation/mutate.sh --check [MUTANTS_FILE]
#
# With --check it builds and runs nothing: it says of each mutant whether
# its changes still apply to the tree's source, each original text standing
# exactly once, and exits 1 when one does not, naming it; the suite runs
# this, so that a change of the code names the mutants it made stale.
#
# Each worker has a scratch copy and build of its own and runs the suite of
# each mutant with ctest -j 16, the tests that take ten seconds only when
# the quick ones all passed, stopping at the first failure. The unmutated
# copy must pass first. Equivalent mutants (which no test can tell from the
# program) are listed in the file with the reason, built and run too: a
# killed one would not be equivalent. A mutant of the kind sanitizer, a fault
# that only AddressSanitizer or UndefinedBehaviorSanitizer can see, is built
# and run with the ci-sanitize preset instead, which a worker configures when
# it meets the first. Exits 1 when a mutant survived.
set -eu

source=$(cd "$(dirname "$0")/../.." && pwd)
workers=$(($(nproc) / 4))
[ "$workers" -ge 1 ] || workers=1
check=
if [ "${1:-}" = -j ]; then
	workers=$2
	shift 2
elif [ "${1:-}" = --check ]; then
	check=yes
	shift
fi
mutants=${1:-$source/tests/mutation/mutants.tsv}
[ -r "$mutants" ] || {
	echo "mutate: cannot read $mutants" >&2
	exit 2
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The mutants, numbered, without the comments and blank lines.
grep -v -e '^#' -e '^[[:space:]]*$' "$mutants" >"$work/list"
total=$(wc -l <"$work/list")
[ -n "$check" ] || echo "mutate: $total mutants, $workers workers, scratch copies in $work"

# apply FOLDER LINE [check]: makes the changes of one line of the list in
# FOLDER; each original text must stand exactly once in its file, the
# changes before it made. With check, the file is left as it was.
apply() {
	printf '%s\n' "$2" | perl -e '
		use strict;
		my ($folder, $check) = @ARGV;
		my @f = split /\t/, scalar(<STDIN>) =~ s/\n$//r, -1;
		my $kind = shift @f;
		my $file = shift @f;
		pop @f if $kind eq "equivalent";
		die "no change\n" if !@f || @f % 2;
		open my $in, "<", "$folder/$file" or die "$file: $!\n";
		local $/;
		my $text = <$in>;
		close $in;
		while (my ($from, $to) = splice @f, 0, 2) {
			s/\\([nt\\])/$1 eq "n" ? "\n" : $1 eq "t" ? "\t" : "\\"/ge for $from, $to;
			my $n = () = $text =~ /\Q$from\E/g;
			die "$file: \"$from\" stands $n times\n" if $n != 1;
			$text =~ s/\Q$from\E/$to/;
		}
		exit 0 if $check;
		open my $out, ">", "$folder/$file" or die "$file: $!\n";
		print $out $text;
	' "$1" "${3:-}"
}

if [ -n "$check" ]; then
	stale=0
	number=0
	while IFS= read -r line; do
		number=$((number + 1))
		if ! why=$(apply "$source" "$line" check 2>&1); then
			printf 'mutant %d does not apply: %s\n' "$number" "$why"
			stale=$((stale + 1))
		fi
	done <"$work/list"
	echo "mutate: $total mutants, $stale of them not applying to the source"
	[ "$stale" -eq 0 ]
	exit
fi

# suite: runs the suite of the build in $folder/build/$build; prints the
# first failed test, if any.
suite() {
	for tests in quick slow; do
		# MutantsApply fails on every mutant, whose original text is
		# gone from the copy: it is no test of the mutant.
		if [ "$tests" = quick ]; then
			set -- -E '^(Documentation|.*Forkwho.*|MutantsApply)$'
		else
			set -- -R '^(Documentation|.*Forkwho.*)$'
		fi
		if ! ASAN_OPTIONS=abort_on_error=0:halt_on_error=1:detect_leaks=1 \
			UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
			ctest --test-dir "$folder/build/$build" -j 16 --timeout 300 --stop-on-failure \
			"$@" >"$folder/ctest.log" 2>&1; then
			failed=$(sed -n '/The following tests FAILED/{n;p;q}' "$folder/ctest.log" |
				sed -E 's/^[[:space:]]*[0-9]+ - //; s/ \(.*//')
			echo "${failed:-the suite did not run}"
			return
		fi
	done
}

# worker N: takes every mutant whose number leaves N after division by the
# number of workers.
worker() {
	folder=$work/worker$1
	mkdir "$folder"
	(cd "$source" && git ls-files -z | xargs -0 tar -cf - | tar -xf - -C "$folder")
	(cd "$folder" && cmake --preset default >"$folder/configure.log" 2>&1 &&
		cmake --build --preset default >"$folder/build.log" 2>&1) || {
		echo "mutate: the unmutated tree does not build; see $folder" >&2
		return 1
	}
	build=default
	if [ "$1" -eq 0 ]; then
		failed=$(suite)
		if [ -n "$failed" ]; then
			echo "baseline: the unmutated suite fails: $failed" >"$work/baseline"
			return 1
		fi
	fi
	number=0
	while IFS= read -r line; do
		number=$((number + 1))
		[ $((number % workers)) -eq "$1" ] || continue
		files=$(printf '%s\n' "$line" | cut -f 2)
		kind=$(printf '%s\n' "$line" | cut -f 1)
		result=$work/result$(printf '%04d' "$number")
		build=default
		if [ "$kind" = sanitizer ]; then
			build=sanitize
			if [ ! -d "$folder/build/sanitize" ] &&
				! (cd "$folder" && cmake --preset ci-sanitize >"$folder/configure.log" 2>&1); then
				printf 'error\t%s\tthe ci-sanitize preset does not configure\n' "$kind" >"$result"
				continue
			fi
		fi
		if ! why=$(apply "$folder" "$line" 2>&1); then
			printf 'error\t%s\t%s\n' "$kind" "$why" >"$result"
			continue
		fi
		if ! cmake --build "$folder/build/$build" >"$folder/build.log" 2>&1; then
			printf 'no build\t%s\t\n' "$kind" >"$result"
		else
			failed=$(suite)
			if [ -n "$failed" ]; then
				printf 'killed\t%s\t%s\n' "$kind" "$failed" >"$result"
			else
				printf 'survived\t%s\t\n' "$kind" >"$result"
			fi
		fi
		# The original back, newer than the mutant's build.
		(cd "$source" && tar -cf - "$files") | tar -xf - -C "$folder"
		touch "$folder/$files"
	done <"$work/list"
}

w=0
while [ "$w" -lt "$workers" ]; do
	worker "$w" &
	w=$((w + 1))
done
wait

if [ -f "$work/baseline" ]; then
	cat "$work/baseline" >&2
	exit 2
fi

killed=0 survived=0 unbuilt=0 errors=0 equivalent=0 equivalent_killed=0
number=0
while IFS= read -r line; do
	number=$((number + 1))
	result=$work/result$(printf '%04d' "$number")
	what=$(printf '%s\n' "$line" | awk -F '\t' '{
		s = $2 ": "
		for (i = 3; i + 1 <= NF - ($1 == "equivalent"); i += 2)
			s = s (i > 3 ? "  and  " : "") $i "  =>  " $(i + 1)
		if ($1 == "equivalent") s = s "  (" $NF ")"
		print s }')
	if [ ! -f "$result" ]; then
		printf 'not run   %s\n' "$what"
		errors=$((errors + 1))
		continue
	fi
	IFS='	' read -r verdict kind detail <"$result"
	case $kind:$verdict in
	equivalent:killed)
		printf 'KILLED    %s, listed as equivalent, by %s\n' "$what" "$detail"
		equivalent_killed=$((equivalent_killed + 1))
		;;
	equivalent:*)
		printf 'equivalent %s\n' "$what"
		equivalent=$((equivalent + 1))
		;;
	*:killed)
		printf 'killed    %s, by %s\n' "$what" "$detail"
		killed=$((killed + 1))
		;;
	*:survived)
		printf 'SURVIVED  %s\n' "$what"
		survived=$((survived + 1))
		;;
	*:"no build")
		printf 'no build  %s\n' "$what"
		unbuilt=$((unbuilt + 1))
		;;
	*)
		printf 'ERROR     %s: %s\n' "$what" "$detail"
		errors=$((errors + 1))
		;;
	esac
done <"$work/list"

echo "mutate: $total mutants: $killed killed, $survived survived, $unbuilt failed to build," \
	"$equivalent equivalent ($equivalent_killed listed as equivalent but killed), $errors not applied"
[ "$survived" -eq 0 ] && [ "$errors" -eq 0 ] && [ "$equivalent_killed" -eq 0 ]
