#!/bin/sh
# Runs the programs of two builds, this machine's and another
# architecture's (under an emulator), in the same queue and fork scenarios,
# each in a private IPC namespace, and fails unless both builds print the
# same lines, end with the same statuses and leave the same messages.
# Process numbers stand as letters, in the order in which they first show.
#
# usage: tests/cross/cross_check.sh NATIVE_BUILD TARGET_BUILD [EMULATOR...]
#
# The emulator defaults to qemu-aarch64 with the target's C library from
# /usr/aarch64-linux-gnu. Both runs meet the same peer, the native build's
# tests/cross_peer. The failed split runs as uid 65534, out of processes;
# the emulator holds a thread of its own, which counts against the limit.
#
# The scenarios are scripts for bash -c, whose words are expanded there.
# shellcheck disable=SC2016
set -eu

[ "$#" -ge 2 ] || {
	echo "usage: $0 NATIVE_BUILD TARGET_BUILD [EMULATOR...]" >&2
	exit 2
}
native=$(cd "$1" && pwd)
target=$(cd "$2" && pwd)
shift 2
[ "$#" -gt 0 ] || set -- qemu-aarch64 -L /usr/aarch64-linux-gnu
emulator="$*"
if [ "$(id -u)" -ne 0 ]; then
	echo "cross_check: needs root, for private IPC namespaces and uid 65534" >&2
	exit 1
fi
case "$native$target" in
*[[:space:]]*)
	echo "cross_check: the build folders' paths may hold no blanks" >&2
	exit 1
	;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
for side in native target; do
	mkdir "$work/$side"
done
cp "$native/forkwho" "$work/native/forkwho"
cp "$target/forkwho" "$work/target/forkwho"

cat >"$work/ids" <<'EOF'
#!/bin/sh
exec awk '{
	while (match($0, /(i am|parent is) [0-9]+/)) {
		n = substr($0, RSTART, RLENGTH); sub(/.* /, "", n)
		if (!(n in name)) name[n] = substr("ABCDEFGH", ++seen, 1)
		printf "%s", substr($0, 1, RSTART + RLENGTH - 1 - length(n)) name[n]
		$0 = substr($0, RSTART + RLENGTH)
	}
	print
}'
EOF
chmod 755 "$work/ids"

# run SIDE NAME SCRIPT: runs SCRIPT with bash in a private IPC namespace,
# with the side's programs as $qpost, $qfetch and $forkwho (command words),
# a copy of its forkwho that any user may run as $copy, the peer as $peer,
# $ids, which names process numbers by letters, and $here, a path of the
# scenario's own; then shows every queue and message left.
run() {
	if [ "$1" = native ]; then
		build=$native runner='' spare=0
	else
		build=$target runner=$emulator spare=1
	fi
	qpost="$runner $build/qpost" qfetch="$runner $build/qfetch" \
		forkwho="$runner $build/forkwho" copy="$runner $work/$1/forkwho" \
		spare=$spare peer="$native/tests/cross_peer" ids="$work/ids" \
		here="$work/$1/$2" \
		unshare --ipc bash -c 'set -o pipefail
			'"$3"'
			echo "status $?"
			$peer dump' >"$work/$1/$2.out" 2>"$work/$1/$2.err" || :
}

# The scenarios, a line each: a name, a tab, a script. The forkwho cases
# take ten seconds each and run side by side, while the rest run in turn.
# Where nothing else waits for the second process, a pipe of its standard
# error does: it ends only when both processes have.
while IFS='	' read -r name script; do
	run native "$name" "$script" &
	run target "$name" "$script" &
done <<'EOF'
forkwho-pipe	$forkwho | $ids | paste - - - - | sort | tr "\t" "\n"
forkwho-file	{ $forkwho >"$here.file"; echo $? >"$here.status"; } 2>&1 | cat; $ids <"$here.file" | paste - - - - | sort | tr "\t" "\n"; exit "$(cat "$here.status")"
forkwho-full	{ $forkwho >/dev/full; } 2>&1 | cat
forkwho-terminal	script -qec "$forkwho" /dev/null | tr -d "\r" | $ids | awk "NR <= 2 { print; next } { print | \"sort\" }"
forkwho-no-split	setpriv --reuid=65534 --regid=65534 --clear-groups unshare --user prlimit --nproc=$((1 + spare)) $copy | $ids
EOF

while IFS='	' read -r name script; do
	run native "$name" "$script"
	run target "$name" "$script"
done <<'EOF'
qpost-once	$qpost
qpost-twice	$qpost; $qpost
qpost-no-queue-left	echo 0 >/proc/sys/kernel/msgmni; $qpost
qpost-queue-removed-while-it-waits	echo 152 >/proc/sys/kernel/msgmnb; $qpost 2>/dev/null; $qpost & pid=$!; for i in $(seq 100); do grep -q msgsnd /proc/$pid/wchan && break; sleep 0.05; done; ipcrm --all=msg; wait $pid
qfetch-new-queue	echo 0 | $qfetch
qfetch-0	$peer send 5 4 five; $peer send 3 5 three; $peer send 7 5 seven; echo 0 | $qfetch
qfetch-3-twice	$peer send 5 4 five; $peer send 3 6 three1; $peer send 3 6 three2; echo 3 | $qfetch; echo 3 | $qfetch
qfetch-minus-7	$peer send 5 4 five; $peer send 3 5 three; $peer send 7 5 seven; echo -7 | $qfetch
qfetch-minus-2	$peer send 5 4 five; $peer send 3 5 three; echo -2 | $qfetch
qfetch-4	$peer send 5 4 five; echo 4 | $qfetch
qfetch-010	$peer send 10 3 ten; $peer send 8 5 eight; echo 010 | $qfetch
qfetch-12abc	$peer send 12 6 twelve; echo 12abc | $qfetch
qfetch-0x10	$peer send 16 7 sixteen; $peer send 1 3 one; echo 0x10 | $qfetch
qfetch-plus-12	$peer send 12 6 twelve; printf "\n \t+12" | $qfetch
qfetch-greatest	$peer send 9223372036854775807 8 greatest; echo 9223372036854775807 | $qfetch
qfetch-least	$peer send 4 4 four; $peer send 2 3 two; echo -9223372036854775808 | $qfetch
qfetch-above-range	$peer send 4 4 four; echo 9223372036854775808 | $qfetch
qfetch-end-of-input	$peer send 4 4 four; $qfetch </dev/null
qfetch-letters	$peer send 4 4 four; echo ten | $qfetch
qfetch-lone-minus	$peer send 4 4 four; echo - | $qfetch
qfetch-empty-message	$peer send 4 0 ""; echo 4 | $qfetch
qfetch-152-bytes-no-zero	$peer send 4 152 $(printf "%0152d" 0 | tr 0 x); echo 4 | $qfetch
qfetch-153-bytes-stay	$peer send 4 153 $(printf "%0153d" 0 | tr 0 y); $peer send 4 5 after; echo 4 | $qfetch
qfetch-short-no-zero	$peer send 4 3 abc; echo 4 | $qfetch
qfetch-padded-with-zeros	$peer send 4 9 abc; echo 4 | $qfetch
qfetch-format-characters	$peer send 4 18 "100% %s %d %n %%\n"; echo 4 | $qfetch
qfetch-full-device	$peer send 5 4 five; $peer send 3 5 three; echo 5 | $qfetch >/dev/full
qfetch-full-device-nothing-taken	$peer send 5 4 five; echo 7 | $qfetch >/dev/full
qfetch-closed-output	$peer send 5 4 five; echo 5 | $qfetch >&-
qfetch-file-size-limit	$peer send 5 4 five; $peer send 3 5 three; (ulimit -f 0; echo 5 | $qfetch >"$here.file") 2>&1 | cat
EOF
wait

# A known answer first, so that two runs that fail alike do not pass.
if [ "$(cat "$work/native/qpost-once.err")" != "sending : Success" ]; then
	echo "cross_check: the native qpost does not run here:" >&2
	cat "$work/native/qpost-once.err" >&2
	exit 1
fi

failed=0
count=0
for out in "$work"/native/*.out; do
	name=$(basename "$out" .out)
	count=$((count + 1))
	if cmp -s "$out" "$work/target/$name.out" &&
		cmp -s "$work/native/$name.err" "$work/target/$name.err"; then
		echo "same     $name"
		continue
	fi
	echo "DIFFERS  $name"
	for stream in out err; do
		diff -u --label "native $stream" --label "target $stream" \
			"$work/native/$name.$stream" "$work/target/$name.$stream" | sed 's/^/    /' || :
	done
	failed=$((failed + 1))
done
echo "cross_check: $((count - failed)) of $count scenarios alike under $emulator"
[ "$failed" -eq 0 ]
