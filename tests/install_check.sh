#!/bin/sh
# Checks that an uninstall removes only what the install wrote, where it
# wrote it, and only while it is still as written. It configures and builds
# the programs in a scratch build folder, then, with all prefixes in scratch
# folders:
#  staged: an install under DESTDIR, as packagers make it, then the
#    uninstall, with a file of the same name at the live path that the
#    install never wrote: the staged files go, the live file stays;
#  changed: an install, then a file edited, a file replaced by a symbolic
#    link to another file, and a file of someone else's put in a folder the
#    install made: those files, the link's target and that folder stay, the
#    changed files are named on standard error, and the rest goes.
#
# usage: tests/install_check.sh SOURCE_FOLDER
set -eu

source=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
	echo "install_check: $*" >&2
	failed=1
}

build=$work/build
cmake -S "$source" -B "$build" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=None >"$work/configure.log" 2>&1 ||
	{ cat "$work/configure.log"; exit 1; }
cmake --build "$build" -j 4 >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }

# tree FOLDER: every path under FOLDER, with the content's checksum for a
# file and the target for a link.
tree() {
	(cd "$1" && find . | sort | while read -r path; do
		if [ -L "$path" ]; then
			echo "$path -> $(readlink "$path")"
		elif [ -f "$path" ]; then
			echo "$path $(sha256sum <"$path" | cut -d ' ' -f 1)"
		else
			echo "$path/"
		fi
	done)
}

# staged
live=$work/staged-live/usr/local
stage=$work/stage
mkdir -p "$live/bin" "$stage"
echo "a qpost that this install never wrote" >"$live/bin/qpost"
live_before=$(tree "$work/staged-live")
DESTDIR=$stage cmake --install "$build" --prefix "$live" >"$work/staged-install.log" 2>&1 ||
	{ cat "$work/staged-install.log"; exit 1; }
[ -f "$stage$live/bin/qpost" ] || fail "staged: the install did not write $stage$live/bin/qpost"
cmake -P "$build/uninstall.cmake" >"$work/staged-uninstall.log" 2>&1 ||
	{ cat "$work/staged-uninstall.log"; fail "staged: the uninstall failed"; }
[ "$(tree "$work/staged-live")" = "$live_before" ] ||
	fail "staged: the live prefix changed: $(tree "$work/staged-live")"
[ -z "$(find "$stage" -mindepth 1)" ] ||
	fail "staged: left under DESTDIR: $(find "$stage" -type f | wc -l) files, $stage$live/bin/qpost among them"

# changed
prefix=$work/changed/usr/local
mkdir -p "$prefix/bin" "$prefix/share/man"
cmake --install "$build" --prefix "$prefix" >"$work/changed-install.log" 2>&1 ||
	{ cat "$work/changed-install.log"; exit 1; }
echo "edited" >>"$prefix/bin/qfetch"
edited=$(sha256sum <"$prefix/bin/qfetch" | cut -d ' ' -f 1)
echo "someone else's" >"$work/changed/victim"
rm "$prefix/bin/forkwho"
ln -s "$work/changed/victim" "$prefix/bin/forkwho"
echo "someone else's" >"$prefix/share/doc/unixdemos/notes"
cmake -P "$build/uninstall.cmake" >"$work/changed-out.log" 2>"$work/changed-err.log" ||
	{ cat "$work/changed-out.log" "$work/changed-err.log"; fail "changed: the uninstall failed"; }
expected=$(cat <<LIST
./
./usr/
./usr/local/
./usr/local/bin/
./usr/local/bin/forkwho -> $work/changed/victim
./usr/local/bin/qfetch $edited
./usr/local/share/
./usr/local/share/doc/
./usr/local/share/doc/unixdemos/
./usr/local/share/doc/unixdemos/notes $(echo "someone else's" | sha256sum | cut -d ' ' -f 1)
./usr/local/share/man/
./victim $(echo "someone else's" | sha256sum | cut -d ' ' -f 1)
LIST
)
[ "$(tree "$work/changed")" = "$expected" ] || {
	fail "changed: what stays is not what the install did not write:"
	echo "$expected" >"$work/expected"
	tree "$work/changed" | diff "$work/expected" - >&2 || :
}
for kept in bin/qfetch bin/forkwho; do
	grep -qF "$prefix/$kept" "$work/changed-err.log" ||
		fail "changed: standard error does not name $prefix/$kept: $(cat "$work/changed-err.log")"
done

[ "$failed" -eq 0 ] && echo "install_check: the uninstalls removed only what the installs wrote"
exit "$failed"
