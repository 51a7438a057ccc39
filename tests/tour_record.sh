#!/bin/sh
# Checks where the guided tour keeps its record of the queues it made on
# the machine's own IPC namespace, and which queues of the record it
# removes. Each case takes the whole tour, as UNIXDEMOS_TOUR_PRIVATE=no makes
# it, in a private IPC namespace of its own, all side by side:
#  link: the record is a symbolic link to a file: the file stays as it was;
#  open: the record's folder may be written by others: no record is kept;
#  foreign: the record's folder is another user's: no record is kept;
#  bare: unixdemos-tour with neither XDG_STATE_HOME nor HOME: no record,
#    and the tour says why;
#  xdg, home: unixdemos-tour keeps it in XDG_STATE_HOME, else in HOME's
#    .local/state, in a folder only the user may enter;
#  owner: of two queues that the record names by key and id, the one whose
#    owner the record gets wrong stays (as root: a queue of uid 65534's,
#    which the record gives as root's), and the other goes.
# Every tour must run all its steps.
#
# usage: tests/tour_record.sh BUILD_FOLDER SOURCE_FOLDER
set -eu

build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
# The tour runs the programs under strace, where a sanitized build's leak
# checker cannot run.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"

# One case, in its own IPC namespace: tour_record.sh BUILD SOURCE case NAME
# WORK [STATE_FILE | VARIABLE=VALUE...].
if [ "$#" -gt 2 ] && [ "$3" = case ]; then
	name=$4
	work=$5
	shift 5
	case $name in
	link | open | foreign)
		UNIXDEMOS_TOUR_PRIVATE=no exec "$source/tour/tour.sh" "$build" "$build/tour" "$1" \
			</dev/null >"$work/$name.log" 2>&1
		;;
	owner)
		# Two queues of the tour's keys, each with a message, both in the
		# record: qpost's with an owner that is not its own. As root,
		# qpost's queue is uid 65534's and the record gives root, who
		# takes the tour; otherwise the record gives another user.
		if setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
			setpriv --reuid=65534 --regid=65534 --clear-groups "$build/qpost" 2>/dev/null
			recorded=0
		else
			"$build/qpost" 2>/dev/null
			recorded=12345
		fi
		"$build/tour/qsend" 9 "left before"
		# /proc/sysvipc/msg: key (decimal), id, ..., owner's uid eighth;
		# qpost's key has 8 in its top byte.
		awk -v recorded="$recorded" 'NR > 1 {
			printf "0x%08x %s %s\n", $1, $2, (int($1 / 16777216) == 8 ? recorded : $8) }' \
			/proc/sysvipc/msg >"$1"
		cp "$1" "$work/owner.record"
		UNIXDEMOS_TOUR_PRIVATE=no "$source/tour/tour.sh" "$build" "$build/tour" "$1" \
			</dev/null >"$work/$name.log" 2>&1 || :
		awk 'NR > 1 { printf "0x%08x %s %s\n", $1, $2, $8 }' /proc/sysvipc/msg >"$work/owner.after"
		exit 0
		;;
	*)
		exec env -i PATH=/usr/bin:/bin UNIXDEMOS_TOUR_PRIVATE=no ASAN_OPTIONS="$ASAN_OPTIONS" \
			"$@" "$work/usr/bin/unixdemos-tour" \
			</dev/null >"$work/$name.log" 2>&1
		;;
	esac
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
	echo "tour_record: $*" >&2
	failed=1
}

# The installed layout, for unixdemos-tour.
mkdir -p "$work/usr/bin" "$work/usr/libexec/unixdemos"
cp "$build/qpost" "$build/qfetch" "$build/forkwho" "$build/tour/unixdemos-tour" "$work/usr/bin/"
cp "$build/tour/qsend" "$build/tour/qpeek" "$work/usr/libexec/unixdemos/"
cp "$source/tour/tour.sh" "$work/usr/libexec/unixdemos/tour"
chmod 755 "$work/usr/bin/unixdemos-tour" "$work/usr/libexec/unixdemos/tour"

# private CASE ARGUMENT...: runs the case in a private IPC namespace, in
# the background.
private() {
	if [ "$(id -u)" -eq 0 ]; then
		unshare --ipc "$0" "$build" "$source" case "$@" &
	else
		unshare --user --map-root-user --ipc "$0" "$build" "$source" case "$@" &
	fi
}

mkdir "$work/link" "$work/open" "$work/foreign" "$work/home" "$work/owner"
echo "a file of the user's" >"$work/victim"
ln -s "$work/victim" "$work/link/queues-made"
chmod 777 "$work/open"
if [ "$(id -u)" -eq 0 ]; then
	chown 65534 "$work/foreign"
	foreign=$work/foreign/queues-made
else
	# In the user namespace, the machine's root owns /, and is no user
	# of its.
	foreign=/queues-made
fi

private link "$work" "$work/link/queues-made"
private open "$work" "$work/open/queues-made"
private foreign "$work" "$foreign"
private bare "$work"
private xdg "$work" XDG_STATE_HOME="$work/xdg" HOME="$work/home"
private home "$work" HOME="$work/home"
private owner "$work" "$work/owner/queues-made"
wait

for name in link open foreign bare xdg home owner; do
	grep -q "^End of the tour: all [0-9]* steps ran\.$" "$work/$name.log" ||
		{ sed 's/^/    /' "$work/$name.log" >&2; fail "$name: the tour did not run every step"; }
done
# The tour folds its sentences.
said() {
	tr '\n' ' ' <"$work/$1.log" | sed 's/  */ /g' | grep -qF "$2" ||
		fail "$1: the tour does not say \"$2\""
}
[ "$(cat "$work/victim")" = "a file of the user's" ] || fail "link: the file the link names was written"
[ -L "$work/link/queues-made" ] || fail "link: the link was replaced"
said link "is not a file but a link or a folder"
[ -z "$(ls "$work/open")" ] || fail "open: a record was kept in a folder others may write"
said open "may be written by others (mode 777)"
[ ! -e "$foreign" ] || fail "foreign: a record was kept in another user's folder"
said foreign "belongs to another user"
said bare "keeps no record of the queues it makes, since it keeps one only in a folder of your own, and neither XDG_STATE_HOME nor HOME names a folder of yours."
for name in xdg home; do
	case $name in
	xdg) record=$work/xdg/unixdemos/queues-made ;;
	home) record=$work/home/.local/state/unixdemos/queues-made ;;
	esac
	if [ ! -f "$record" ] || [ "$(wc -l <"$record")" != 2 ]; then
		fail "$name: $record does not name the two queues made"
		continue
	fi
	[ "$(stat -c %a "$(dirname "$record")")" = 700 ] || fail "$name: $(dirname "$record") is not the user's alone"
done
[ ! -e "$work/home/.local/state/unixdemos/queues-made" ] || [ -e "$work/xdg" ] ||
	fail "xdg: the record went to HOME"

# owner: qpost's queue, recorded with another owner, is still the one it
# was, with its message and the tour's two; the other was removed first.
sender=$(awk '$1 ~ /^0x08/' "$work/owner.after")
recorded=$(awk '$1 ~ /^0x08/ { print $1, $2 }' "$work/owner.record")
[ "$(echo "$sender" | cut -d ' ' -f 1,2)" = "$recorded" ] ||
	fail "owner: qpost's queue, which the record gives another owner, was removed (record: $recorded; now: $sender)"
said owner "Removed the queue with key $(awk '$1 ~ /^0x64/ { print $1, "(id " $2 ")" }' "$work/owner.record")"
if grep -q "Removed the queue with key 0x08" "$work/owner.log"; then
	fail "owner: the tour says it removed qpost's queue"
fi

[ "$failed" -eq 0 ] && echo "tour_record: each tour kept its record only where it should, and removed only its own queues"
exit "$failed"
