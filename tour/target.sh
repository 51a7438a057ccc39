#!/bin/sh
# How the build's tour target takes the tour, as make runs it:
#
# usage: tour/target.sh TOUR PROGRAM_FOLDER HELPER_FOLDER
#
# make runs its commands in its own process group, which Ctrl-C on the
# terminal signals as a whole: each make, cmake --build's and those below
# it, would add a line of its own after the tour's message that it stopped.
# Where a person sees the tour (its output a terminal whose foreground is
# make's group, and /dev/tty can be read), it runs as a job of a shell with
# job control (sh -m), in a process group of its own that the terminal
# serves until it ends, so that Ctrl-C reaches the tour alone; a tour that
# Ctrl-C stopped has said so, and the target ends with status 0, as at q.
# Elsewhere, in the background or with no person to see it, the tour runs
# as it is.
set -u
tour=$1
shift

# in_foreground: as the tour's: this process group is the one that its
# terminal serves.
in_foreground() {
	{ read -r line <"/proc/$$/stat"; } 2>/dev/null || return 1
	# shellcheck disable=SC2086 # the fields, one a word
	set -- ${line##*") "}
	[ "$3" = "$6" ]
}

if [ -t 1 ] && in_foreground && (exec 3</dev/tty) 2>/dev/null; then
	status=0
	# The tour as a job of its own, not the shell's last command, which
	# the shell would run in its own place.
	# shellcheck disable=SC2016 # the job's shell expands them
	sh -m -c '"$0" "$@"; exit $?' "$tour" "$@" || status=$?
	[ "$status" -ne 130 ] || status=0
	exit "$status"
fi
exec "$tour" "$@"
