#!/bin/sh
# Checks the Debian package's two scripts that decide where queues are
# made, as they are and as a change to each would make them, a copy edited
# by sed, which one case at least must catch:
#  debian/private-ipc, which tells the build whether the suite runs: 0
#    where a private IPC namespace can be had (the real unshare, here), and
#    where none can (an unshare that fails) 1 in the machine's first IPC
#    namespace or one that cannot be told, 2 in another, as readlink shows
#    /proc/self/ns/ipc (a readlink that says so);
#  debian/tests/programs, the package's test of each installed program, on
#    a layout as installed: status 0 in a private namespace and on shared
#    queues, where it removes the two queues it made; 77, touching it not,
#    where a queue stands at qpost's key; and a failure where forkwho shows
#    nine lines through a pipe.
# Each run of programs has a private IPC namespace of its own, inside this
# test's own.
#
# usage: tests/install/debian_scripts.sh BUILD_FOLDER SOURCE_FOLDER
set -eu

build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"

# shellcheck source=tour/private-ipc.sh
. "$source/tour/private-ipc.sh"
if [ "${3:-}" != inside ]; then
	if ! why=$($private_ipc_unshare true 2>&1); then
		echo "debian_scripts: skipped: no private IPC namespace can be had here ($why)"
		exit 77
	fi
	# shellcheck disable=SC2086 # the command's words
	exec $private_ipc_unshare "$0" "$build" "$source" inside
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
failed=0
fail() {
	echo "debian_scripts: $*" >&2
	failed=1
}

# variant NAME FILE [SCRIPT]: a copy of the source tree's debian/FILE and
# tour/private-ipc.sh under WORK/NAME, edited by the sed SCRIPT if given,
# which must change it.
variant() {
	mkdir -p "$work/$1/debian/tests" "$work/$1/tour"
	cp "$source/tour/private-ipc.sh" "$work/$1/tour/"
	sed "${3:-}" "$source/debian/$2" >"$work/$1/debian/$2"
	chmod 755 "$work/$1/debian/$2"
	if [ -n "${3:-}" ] && cmp -s "$source/debian/$2" "$work/$1/debian/$2"; then
		fail "$1: the change ($3) changed nothing in debian/$2"
	fi
}

# private-ipc's cases: a name, then the status and a part of the line it
# must print (nothing where it must print nothing). Where a case names an
# IPC namespace, unshare fails and readlink shows that one ("none": it
# fails too).
private_ipc_cases='private	0	
first	1	the build runs in the machine'"'"'s own, with the machine'"'"'s queues
none	1	does not tell whether the build'"'"'s own is the machine'"'"'s
other	2	the tests that use queues take turns in it'
mkdir "$work/tools"
cat >"$work/tools/unshare" <<'EOF'
#!/bin/sh
echo "unshare: unshare failed: Operation not permitted" >&2
exit 1
EOF
cat >"$work/tools/readlink" <<'EOF'
#!/bin/sh
[ -n "$NAMESPACE" ] || exit 1
echo "$NAMESPACE"
EOF
chmod 755 "$work/tools/unshare" "$work/tools/readlink"
# try_private_ipc VARIANT: the number of private-ipc's cases that VARIANT
# fails, each said on standard output.
try_private_ipc() {
	tab=$(printf '\t')
	echo "$private_ipc_cases" | while IFS="$tab" read -r case status words; do
		path=$PATH
		namespace=
		case $case in
		private) ;;
		first) path=$work/tools:$PATH namespace='ipc:[4026531839]' ;;
		none) path=$work/tools:$PATH ;;
		other) path=$work/tools:$PATH namespace='ipc:[4026532999]' ;;
		esac
		got=0
		line=$(PATH=$path NAMESPACE=$namespace "$work/$1/debian/private-ipc") || got=$?
		if [ "$got" -ne "$status" ]; then
			echo "$case: status $got, not $status ($line)"
		elif [ -z "$words" ] && [ -n "$line" ]; then
			echo "$case: it printed: $line"
		elif [ -n "$words" ] && [ "${line#*"$words"}" = "$line" ]; then
			echo "$case: its line does not say \"$words\": $line"
		fi
	done
}
variant private-ipc private-ipc
variant private-ipc-exit-2 private-ipc 's/&& exit 0$/\&\& exit 2/'
variant private-ipc-first-claimed private-ipc "/^'ipc:\\[4026531839\\]')\$/,/exit 1 ;;/d"
found=$(try_private_ipc private-ipc)
[ -z "$found" ] || fail "debian/private-ipc: $found"
for mutant in private-ipc-exit-2 private-ipc-first-claimed; do
	[ -n "$(try_private_ipc "$mutant")" ] || fail "$mutant: a debian/private-ipc so changed passes every case"
done

# The layout as installed, for debian/tests/programs; a forkwho that shows
# nine lines through a pipe in a layout of its own.
layout() {
	mkdir -p "$work/$1/usr/bin" "$work/$1/usr/libexec/unixdemos"
	while read -r program; do cp "$build/$program" "$work/$1/usr/bin/"; done <"$build/programs.txt"
	while read -r helper; do cp "$build/tour/$helper" "$work/$1/usr/libexec/unixdemos/"; done <"$build/helpers.txt"
	cp "$source/tour/private-ipc.sh" "$work/$1/usr/libexec/unixdemos/"
}
layout installed
layout nine
printf '#!/bin/sh\nprintf "%%s\\n" "i am 2" "and my parent is 1" "after fork i am 2" "after fork and my parent is 1" "i am 2" "and my parent is 1" "after fork i am 3" "after fork and my parent is 2" "after fork i am 3"\n' \
	>"$work/nine/usr/bin/forkwho"
# programs VARIANT CASE: runs VARIANT's debian/tests/programs in a private
# IPC namespace of its own, in the background; its status and the queues
# left in WORK/VARIANT.CASE.*.
programs() {
	# shellcheck disable=SC2016 # the inner shell expands them
	$private_ipc_unshare sh -c '
		out=$1.out
		case $2 in
		private) layout=installed ;;
		shared) layout=installed; export UNIXDEMOS_PRIVATE=no ;;
		standing) layout=installed; export UNIXDEMOS_PRIVATE=no; "$3/installed/usr/bin/qpost" 2>/dev/null ;;
		nine) layout=nine; export UNIXDEMOS_PRIVATE=no ;;
		esac
		tail -n +2 /proc/sysvipc/msg | cut -c 1-60 >"$1.before"
		status=0
		PATH=$3/$layout/usr/bin:$PATH "$4" >"$out" 2>&1 || status=$?
		echo "$status" >"$1.status"
		tail -n +2 /proc/sysvipc/msg | cut -c 1-60 >"$1.after"
	' programs "$work/$1.$2" "$2" "$work" "$work/$1/debian/tests/programs" &
}
# programs_found VARIANT: what VARIANT's runs got wrong, a line each.
programs_found() {
	for case in private shared standing nine; do
		result=$work/$1.$case
		status=$(cat "$result.status" 2>/dev/null || echo none)
		case $case in
		private | shared) expected=0 ;;
		standing) expected=77 ;;
		nine) expected=1 ;;
		esac
		[ "$status" = "$expected" ] || echo "$case: status $status, not $expected: $(tr '\n' ' ' <"$result.out")"
		cmp -s "$result.before" "$result.after" || echo "$case: the queues were not left as they were: $(tr '\n' ' ' <"$result.after")"
	done
}
variant programs tests/programs
# shellcheck disable=SC2016 # sed's words
variant programs-nine-lines tests/programs 's/\[ "$lines" -eq 8 \]/[ "$lines" -ge 8 ]/'
variant programs-queues-left tests/programs "/^	trap 'for id in \$made/d"
for variant in programs programs-nine-lines programs-queues-left; do
	for case in private shared standing nine; do
		programs "$variant" "$case"
	done
done
wait
found=$(programs_found programs)
[ -z "$found" ] || fail "debian/tests/programs: $found"
for mutant in programs-nine-lines programs-queues-left; do
	[ -n "$(programs_found "$mutant")" ] || fail "$mutant: a debian/tests/programs so changed passes every case"
done
[ "$failed" -ne 0 ] ||
	echo "debian_scripts: debian/private-ipc and debian/tests/programs did as they must in every case, and each change to them was caught"
exit "$failed"
