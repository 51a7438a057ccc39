#!/bin/sh
# Checks that the four lists of the Debian packages that the build and the
# tests need agree:
#   README's apt-get install line: everything, for a fresh machine;
#   debian/control's Build-Depends: the same, less the compiler and make,
#     which build-essential gives every package build, and with the tests'
#     own marked <!nocheck>;
#   tests/CMakeLists.txt's message when one is missing: the tests' own, the
#     ones debian/control marks <!nocheck>;
#   .ci/run's packages: all of README's, among CI's other tools.
# Says each disagreement, naming the packages one list has and another
# lacks, and exits 1 when there is one.
#
# usage: tests/docs/package_lists.sh SOURCE_FOLDER
set -eu

source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each list, a package a line, sorted.
sed -n 's/^apt-get install //p' "$source/README.md" | tr ' ' '\n' | sed '/^$/d' | sort -u >"$work/readme"
sed -n 's/^[[:space:]]*list(APPEND missing \([^ )]*\))$/\1/p' "$source/tests/CMakeLists.txt" |
	sort -u >"$work/tests"
# Build-Depends and its continuation lines, an entry a line: the name,
# then "nocheck" for one that the tests alone need.
awk '
	/^Build-Depends:/ { field = 1; sub(/^Build-Depends:/, ""); }
	field && /^[^ \t]/ && !/^Build-Depends:/ { field = 0 }
	field { text = text " " $0 }
	END {
		n = split(text, entries, ",")
		for (i = 1; i <= n; i++) {
			entry = entries[i]
			if (split(entry, words, " ") == 0)
				continue
			print words[1], (entry ~ /<!nocheck>/ ? "nocheck" : "build")
		}
	}' "$source/debian/control" >"$work/control.all"
awk '$1 != "debhelper-compat" { print $1 }' "$work/control.all" | sort -u >"$work/control"
awk '$2 == "nocheck" { print $1 }' "$work/control.all" | sort -u >"$work/control.nocheck"
printf '%s\n' g++ make | sort -u | cat - "$work/control" | sort -u >"$work/control+essential"
awk '
	/^packages=\(/ { field = 1; sub(/^packages=\(/, "") }
	field { line = $0; if (sub(/\).*$/, "", line)) field = 0; print line; if (!field) exit }
' "$source/.ci/run" | tr -s ' \t' '\n' | sed '/^$/d' | sort -u >"$work/ci"

status=0
for list in readme tests control.nocheck ci; do
	if [ ! -s "$work/$list" ]; then
		echo "package_lists: no packages found for $list" >&2
		status=1
	fi
done

# same A B WHAT: the lists A and B hold the same packages.
same() {
	if ! cmp -s "$work/$1" "$work/$2"; then
		echo "package_lists: $3 differ:" >&2
		comm -23 "$work/$1" "$work/$2" | sed "s/^/  only in $1: /" >&2
		comm -13 "$work/$1" "$work/$2" | sed "s/^/  only in $2: /" >&2
		status=1
	fi
}

same readme control+essential "README's apt-get install line and debian/control's Build-Depends with g++ and make"
same tests control.nocheck "tests/CMakeLists.txt's missing packages and debian/control's <!nocheck> ones"
if [ -n "$(comm -23 "$work/readme" "$work/ci")" ]; then
	echo "package_lists: .ci/run does not install all of README's line:" >&2
	comm -23 "$work/readme" "$work/ci" | sed 's/^/  only in readme: /' >&2
	status=1
fi
[ "$status" -ne 0 ] || echo "package_lists: README, debian/control, tests/CMakeLists.txt and .ci/run agree: $(paste -sd ' ' "$work/readme")"
exit "$status"
