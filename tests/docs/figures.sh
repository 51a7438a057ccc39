#!/bin/sh
# Checks the figures that README, the documents of docs/ and the manual
# pages state against a fresh measurement, names each one that moved, and
# prints the value to write in its place.
#
# usage: tests/docs/figures.sh FRESH
#
# FRESH holds what one measurement gave, a line for each figure:
#   NAME VALUE [TOLERANCE]
# and a line for each output that a document shows whole:
#   output NAME FILE TOLERANCE [COUNT_TOLERANCE]
#
# A document marks a figure where it stands. In README and docs/*.md an
# HTML comment, <!-- figures: NAME... -->, and in a page a roff comment,
# .\" figures: NAME..., names the numbers that follow it in order, up to the
# end of the paragraph, and not in `backticks`, which are code: written in
# digits (a comma between thousands), or, right after the marker, as a word
# from none and one to twenty. A stated figure holds when it is within TOLERANCE of the
# measured value (0 when none is given).
#
# <!-- output: NAME --> before a block of code marks the block as a
# command's output, the FILE of its output line: every line but those that
# start with "$ " (the command) must be the file's, word for word, but for
# the numbers. A number with a decimal point, a ratio, holds within
# TOLERANCE. Whole numbers, counts, are compared within COUNT_TOLERANCE
# (0 when none is given) when the line that starts with "measured on" is the
# same in both, and not at all when the document's was measured on another
# machine.
#
# A figure's name starts with the name of the measurement that gives it,
# a family of the list below. A measurement checks every figure of its
# families, and fails when a document names one of them that it did not
# measure; a name of no family fails in every measurement.
#   docs          tests/docs/docs_check.sh, in the suite
#   coverage      tests/coverage/coverage.sh report, in the coverage workflow
#   instructions  .ci/steps/instructions
#   mutation      .ci/steps/mutation
#   tour          .ci/steps/tour
#   cross         .ci/steps/aarch64
set -eu

if [ "$#" -ne 1 ] || [ ! -r "$1" ]; then
	echo "usage: $0 FRESH" >&2
	exit 2
fi
fresh=$1
source=$(cd "$(dirname "$0")/../.." && pwd)
cd "$source"

# The documents, as the tree holds them: README, docs/ and the pages'
# sources, outside the build folders and debian/; no file name of the tree
# holds a space.
# shellcheck disable=SC2046
set -- README.md docs/*.md $(find . \( -name build -o -name debian -o -name 'obj-*' -o -name '.*' ! -name . \) -prune -o \
	-name '*.1' -type f -print | sed 's|^\./||' | sort)

awk -v families='docs coverage instructions mutation tour cross' '
	function family(name) {
		sub(/-.*/, "", name)
		return name
	}
	function fail(where, text) {
		print where ": " text
		++wrong
	}
	# The value of a number as a document writes it.
	function value(text,   low) {
		low = tolower(text)
		if (low in words)
			return words[low]
		gsub(/,/, "", text)
		return text + 0
	}
	function holds(stated, measured, tolerance) {
		d = value(stated) - measured
		return (d < 0 ? -d : d) <= tolerance + 1e-9
	}
	function check(where, name, stated) {
		if (!(family(name) in known)) {
			fail(where, "the figure " name " belongs to no measurement")
			return
		}
		if (!(family(name) in measured_families))
			return
		++checked
		if (!(name in measured)) {
			fail(where, "the figure " name " is stated, but this measurement gives no such figure")
			return
		}
		if (!holds(stated, measured[name], tolerance[name])) {
			fail(where, "the figure " name " is stated as " stated ", and measured " measured[name] \
				(tolerance[name] > 0 ? " (within " tolerance[name] ")" : ""))
			if (!(name in told))
				moved = moved "  " name " " measured[name] "\n"
			told[name] = 1
		}
	}
	# The numbers of a piece of text, in order, into found[1..n].
	function numbers(text,   n, rest, word) {
		n = 0
		rest = text
		while (match(rest, /[0-9][0-9,]*(\.[0-9]+)?|[A-Za-z]+/)) {
			word = substr(rest, RSTART, RLENGTH)
			rest = substr(rest, RSTART + RLENGTH)
			sub(/,$/, "", word)
			if (word ~ /^[0-9]/ || (just_marked && tolower(word) in words))
				found[++n] = word
			just_marked = 0
		}
		return n
	}
	# Takes the numbers of text for the names still waiting.
	function take(text, where,   n, i) {
		n = numbers(text)
		for (i = 1; i <= n && waiting > 0; ++i) {
			check(where, names[first], found[i])
			++first
			--waiting
		}
	}
	function unfinished(where) {
		while (waiting > 0) {
			fail(where, "the figure " names[first] " has no number after its marker")
			++first
			--waiting
		}
	}
	function compare_output(where, name, stated, n,   file, tol, count_tol, line, count, i, j, m, s, f,
		same_machine, differs, a, b) {
		if (!("output " name in outputs))
			return
		split(outputs["output " name], a, " ")
		file = a[1]
		tol = a[2]
		count_tol = a[3] + 0
		split("", fresh_lines)
		split("", kept)
		count = 0
		while ((getline line < file) > 0)
			fresh_lines[++count] = line
		close(file)
		m = 0
		for (i = 1; i <= n; ++i)
			if (stated[i] !~ /^\$ /)
				kept[++m] = stated[i]
		same_machine = 0
		for (i = 1; i <= m; ++i)
			for (j = 1; j <= count; ++j)
				if (kept[i] ~ /^measured on/ && kept[i] == fresh_lines[j])
					same_machine = 1
		differs = ""
		if (m != count)
			differs = "it shows " m " lines, and the command printed " count
		for (i = 1; i <= m && i <= count && differs == ""; ++i) {
			if (kept[i] ~ /^measured on/ && fresh_lines[i] ~ /^measured on/)
				continue
			s = split(kept[i], sw, /[[:space:]]+/)
			f = split(fresh_lines[i], fw, /[[:space:]]+/)
			if (s != f) {
				differs = "its line \"" kept[i] "\" is now \"" fresh_lines[i] "\""
				break
			}
			for (j = 1; j <= s; ++j) {
				if (sw[j] ~ /^[0-9]+\.[0-9]+$/ && fw[j] ~ /^[0-9]+\.[0-9]+$/) {
					if (!holds(sw[j], fw[j], tol))
						differs = "its line \"" kept[i] "\" is now \"" fresh_lines[i] "\": " sw[j] " is more than " tol " from " fw[j]
				} else if (sw[j] ~ /^[0-9]+$/ && fw[j] ~ /^[0-9]+$/) {
					if (same_machine && !holds(sw[j], fw[j], count_tol))
						differs = "its line \"" kept[i] "\" is now \"" fresh_lines[i] "\", on the same machine" \
							(count_tol > 0 ? ": " sw[j] " is more than " count_tol " from " fw[j] : "")
				} else if (sw[j] != fw[j]) {
					differs = "its line \"" kept[i] "\" is now \"" fresh_lines[i] "\""
				}
				if (differs != "")
					break
			}
		}
		++checked
		if (differs != "") {
			fail(where, "the output " name " moved: " differs)
			moved = moved "  the output " name ", as the command printed it now:\n"
			for (j = 1; j <= count; ++j)
				moved = moved "    " fresh_lines[j] "\n"
		} else if (!same_machine) {
			note = note where ": the output " name " was measured on another machine: its ratios hold, its counts are not compared\n"
		}
	}
	BEGIN {
		split("none zero one two three four five six seven eight nine ten eleven twelve " \
			"thirteen fourteen fifteen sixteen seventeen eighteen nineteen twenty", list, " ")
		words["none"] = 0
		for (i = 2; i in list; ++i)
			words[list[i]] = i - 2
		split(families, list, " ")
		for (i in list)
			known[list[i]] = 1
	}
	FNR == 1 && NR != 1 {
		if (FILENAME != ARGV[1]) {
			unfinished(previous)
			in_block = 0
			block_name = ""
		}
	}
	FILENAME == ARGV[1] {
		if ($1 == "output") {
			outputs["output " $2] = $3 " " $4 " " ($5 == "" ? 0 : $5)
			measured_families[family($2)] = 1
		} else if (NF >= 2) {
			measured[$1] = $2
			tolerance[$1] = NF >= 3 ? $3 : 0
			measured_families[family($1)] = 1
		}
		next
	}
	{
		where = FILENAME ":" FNR
		previous = where
		line = $0
		if (in_block) {
			if (line ~ /^[[:space:]]*```/) {
				in_block = 0
				if (block_name != "")
					compare_output(block_start, block_name, block, block_lines)
				block_name = ""
			} else {
				block[++block_lines] = line
			}
			next
		}
		if (line ~ /^[[:space:]]*```/) {
			in_block = 1
			block_lines = 0
			block_start = where
			if (pending_output != "") {
				block_name = pending_output
				if (!(family(block_name) in known))
					fail(where, "the output " block_name " belongs to no measurement")
				else if (family(block_name) in measured_families && !("output " block_name in outputs))
					fail(where, "the output " block_name " is shown, but this measurement gives no such output")
			}
			pending_output = ""
			next
		}
		if (match(line, /<!-- output: [^ ]+ -->/)) {
			pending_output = substr(line, RSTART + 13, RLENGTH - 17)
			next
		}
		if (line ~ /^[[:space:]]*$/ || line ~ /^\.(PP|SH|SS|TP|IP|P|LP)( |$)/) {
			unfinished(where)
			next
		}
		# What stands in backticks is code, a marker shown included.
		gsub(/`[^`]*`/, "", line)
		while (1) {
			if (match(line, /<!-- figures: [^>]* -->/)) {
				start = RSTART
				length_ = RLENGTH
				marker = substr(line, RSTART + 14, RLENGTH - 18)
			} else if (match(line, /^\.\\" figures: .*/)) {
				start = RSTART
				length_ = RLENGTH
				marker = substr(line, RSTART + 13)
			} else {
				break
			}
			take(substr(line, 1, start - 1), where)
			unfinished(where)
			line = substr(line, start + length_)
			n = split(marker, list, " ")
			first = 1
			waiting = 0
			for (i = 1; i <= n; ++i)
				names[++waiting] = list[i]
			just_marked = 1
		}
		take(line, where)
	}
	END {
		unfinished(previous)
		printf "%s", note
		if (moved != "")
			printf "the figures that moved, as now measured:\n%s", moved
		print "figures: " checked + 0 " checked, " wrong + 0 " of them wrong"
		exit wrong > 0
	}' "$fresh" "$@"
