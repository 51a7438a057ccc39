#!/bin/sh
# Checks that an install writes only where it is asked to, and that an
# uninstall removes only what the install wrote, where it wrote it, and only
# while it is still as written, following no symbolic link. It configures
# the programs in a scratch build folder, then, with all prefixes in scratch
# folders:
#  unbuilt: an install from a build folder that built only what the tour
#    runs stops before it writes anything, and names what is missing;
#  staged: an install under DESTDIR, as packagers make it, then the
#    uninstall, with a file of the same name at the live path that the
#    install never wrote: the staged files go, the live file stays;
#  relative: a relative prefix, and a relative DESTDIR, are taken from the
#    working folder: the install ends, writes there, and the uninstall
#    removes it all from anywhere;
#  refused: a prefix that the record cannot hold (a newline, a ';', a '[',
#    a ']' or a '\') stops the install before it writes anything;
#  elsewhere: so does an install that would write into the build folder
#    (the prefix or DESTDIR in it, or the build folder where the prefix's
#    bin would be), or through a symbolic link below the prefix or DESTDIR
#    (bin a link out of the prefix, share a link within it, a dangling
#    link, DESTDIR's bin a link as in a merged /usr, DESTDIR's usr a link
#    out of it), with one line that says why;
#  linked: a prefix that is a link, or lies below one, is the folder the
#    link leads to: the install says so and writes there, and the
#    uninstall removes it all and leaves the link;
#  changed: an install, then a file edited, a file replaced by a symbolic
#    link to another file, and a file of someone else's put in a folder the
#    install made: those files, the link's target and that folder stay, the
#    changed files are named on standard error, and the rest goes;
#  swapped: an install, then one of its folders moved away and, in its
#    place, a link to a folder of identical copies (bin, which holds files,
#    and libexec, which holds only a folder the install made), or another
#    folder of identical copies: the copies stay, the folder is named on
#    standard error, and the rest goes;
#  unpermitted (as root): an install of root's that another user may not
#    remove: the uninstall names each file with its reason, removes none,
#    fails and keeps the record, and root's uninstall then removes it all.
#
# usage: tests/install/install_check.sh SOURCE_FOLDER
set -eu

source=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
	echo "install_check: $*" >&2
	failed=1
}

# The build folder is named bin, as the programs' folder of a prefix
# would be.
build=$work/built/bin
cmake -S "$source" -B "$build" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=None >"$work/configure.log" 2>&1 ||
	{ cat "$work/configure.log"; exit 1; }
# What the tour builds, and nothing else.
cmake --build "$build" -j 4 --target qpost qfetch forkwho qsend qpeek >"$work/build.log" 2>&1 ||
	{ cat "$work/build.log"; exit 1; }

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

# unbuilt
mkdir "$work/unbuilt"
if cmake --install "$build" --prefix "$work/unbuilt/usr" >"$work/unbuilt.log" 2>&1; then
	fail "unbuilt: the install from a build folder that lacks what it installs succeeded"
fi
grep -q "unixdemos: $build/man/[a-z-]*\.1\.gz is not built yet: run cmake --build $build first" "$work/unbuilt.log" ||
	fail "unbuilt: the install does not name what is missing: $(cat "$work/unbuilt.log")"
[ -z "$(find "$work/unbuilt" -mindepth 1)" ] || fail "unbuilt: the install wrote $(find "$work/unbuilt" -mindepth 1)"
[ ! -e "$build/install_record.txt" ] || fail "unbuilt: the install left a record"
cmake --build "$build" -j 4 >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }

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

# relative: "rel" with no DESTDIR, and DESTDIR "stage" with a prefix that
# the live system lacks. A walk that never reaches "/" would not end, so
# each install has a minute.
for row in "rel:" "/usr/unixdemos-nowhere:stage"; do
	prefix=${row%%:*} destdir=${row#*:}
	cwd=$work/relative/cwd
	mkdir -p "$cwd"
	status=0
	(cd "$cwd" && DESTDIR=$destdir timeout 60 cmake --install "$build" --prefix "$prefix") \
		>"$work/relative-install.log" 2>&1 || status=$?
	where=$cwd/$destdir${destdir:+/}${prefix#/}
	if [ "$status" -ne 0 ]; then
		fail "relative: prefix $prefix, DESTDIR ${destdir:-(none)}: the install ended with status $status: $(cat "$work/relative-install.log")"
	elif [ ! -f "$where/bin/qpost" ]; then
		fail "relative: prefix $prefix, DESTDIR ${destdir:-(none)}: no $where/bin/qpost"
	fi
	[ ! -e "/usr/unixdemos-nowhere" ] || fail "relative: the install wrote /usr/unixdemos-nowhere"
	cmake -P "$build/uninstall.cmake" >"$work/relative-uninstall.log" 2>&1 ||
		fail "relative: prefix $prefix, DESTDIR ${destdir:-(none)}: the uninstall failed: $(cat "$work/relative-uninstall.log")"
	[ -z "$(find "$cwd" -mindepth 1)" ] ||
		fail "relative: prefix $prefix, DESTDIR ${destdir:-(none)}: left after the uninstall: $(find "$cwd" -mindepth 1 | head -n 3)"
	rm -rf "$work/relative"
done

# refused: each prefix below a folder that must stay empty.
newline='
'
for name in "a${newline}b" "a;b" "a[b" "a]b" 'a\b'; do
	mkdir "$work/refused"
	if cmake --install "$build" --prefix "$work/refused/$name/usr" >"$work/refused.log" 2>&1; then
		fail "refused: the install into a prefix with $(echo "$name" | od -An -c | tr -s ' ') succeeded"
	fi
	grep -q "^unixdemos: cannot install into .*: a newline, ';', '\[', '\]' or '.*' in DESTDIR or the prefix cannot be recorded for the uninstall$" "$work/refused.log" ||
		fail "refused: the install does not say why it stopped: $(cat "$work/refused.log")"
	[ -z "$(find "$work/refused" -mindepth 1)" ] ||
		fail "refused: the install wrote $(find "$work/refused" -mindepth 1 | head -n 3)"
	[ ! -e "$build/install_record.txt" ] || fail "refused: the install left a record"
	rm -rf "$work/refused"
done

# elsewhere: each row the case, the prefix, DESTDIR, what the refusal
# names (the build folder, or a link), and the command that lays out
# $work/elsewhere first.
out=$work/elsewhere
for row in \
	"the build folder|$build|||" \
	"a prefix in the build folder|$build/usr/local|||" \
	"DESTDIR in the build folder|/usr|$build/stage||" \
	"the build folder as the prefix's bin|$work/built|||" \
	"bin a link out of the prefix|$out/usr/local||$out/usr/local/bin|mkdir -p usr/local away && ln -s ../../away usr/local/bin" \
	"share a link within the prefix|$out/usr/local||$out/usr/local/share|mkdir -p usr/local/data && ln -s data usr/local/share" \
	"libexec/unixdemos a dangling link|$out/usr/local||$out/usr/local/libexec/unixdemos|mkdir -p usr/local/libexec && ln -s gone usr/local/libexec/unixdemos" \
	"DESTDIR's bin a link, as in a merged /usr|/|$out/root|$out/root/bin|mkdir -p root/usr/bin && ln -s usr/bin root/bin" \
	"DESTDIR's usr a link out of it|/usr/local|$out/root|$out/root/usr|mkdir -p root away && ln -s ../away root/usr"; do
	IFS='|' read -r case prefix destdir link setup <<ROW
$row
ROW
	mkdir "$out"
	(cd "$out" && eval "${setup:-:}")
	out_before=$(tree "$out")
	find "$work/built" | sort >"$work/built-before"
	status=0
	DESTDIR=$destdir cmake --install "$build" --prefix "$prefix" >"$work/elsewhere.log" 2>&1 || status=$?
	[ "$status" -ne 0 ] || fail "elsewhere: $case: the install succeeded"
	if [ -n "$link" ]; then
		reason="$link is a symbolic link; the install writes through no link, which would put its files where the link leads, out of the prefix and of the uninstall's reach"
	else
		reason="it would write into the build folder $build, whose own files an uninstall could not tell from the install's"
	fi
	grep -qxF "unixdemos: cannot install into $destdir${prefix%/}: $reason" "$work/elsewhere.log" ||
		fail "elsewhere: $case: the install does not say why it stopped: $(cat "$work/elsewhere.log")"
	[ "$(tree "$out")" = "$out_before" ] || fail "elsewhere: $case: the install wrote into $out: $(tree "$out")"
	find "$work/built" | sort | diff "$work/built-before" - >"$work/built-diff" ||
		fail "elsewhere: $case: the install wrote into $work/built: $(head -n 3 "$work/built-diff")"
	[ ! -e "$build/install_record.txt" ] || fail "elsewhere: $case: the install left a record"
	rm -rf "$out" "$build/install_record.txt"
done

# linked: the prefix a link, and a prefix below a link.
linked=$work/linked
for row in "link:real" "link/usr/local:real/usr/local"; do
	mkdir -p "$linked/real"
	ln -s real "$linked/link"
	prefix=$linked/${row%%:*} real=$linked/${row#*:}
	cmake --install "$build" --prefix "$prefix" >"$work/linked-install.log" 2>&1 ||
		fail "linked: prefix $prefix: the install failed: $(cat "$work/linked-install.log")"
	grep -qxF -- "-- Installing into $real" "$work/linked-install.log" ||
		fail "linked: prefix $prefix: the install does not say that it installs into $real"
	[ -f "$real/bin/qpost" ] || fail "linked: prefix $prefix: no $real/bin/qpost"
	cmake -P "$build/uninstall.cmake" >"$work/linked-uninstall.log" 2>&1 ||
		fail "linked: prefix $prefix: the uninstall failed: $(cat "$work/linked-uninstall.log")"
	[ -z "$(find "$linked/real" -mindepth 1)" ] ||
		fail "linked: prefix $prefix: left after the uninstall: $(find "$linked/real" -type f | wc -l) files, $(find "$linked/real" -mindepth 1 | head -n 1) among them"
	[ "$(readlink "$linked/link")" = real ] || fail "linked: prefix $prefix: the link did not stay"
	rm -rf "$linked"
done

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

# swapped: bin and libexec each swapped for a link to a folder of
# identical copies, and share/doc/unixdemos for another folder of identical
# copies.
for row in bin:link libexec:link share/doc/unixdemos:folder; do
	swap=${row#*:}
	prefix=$work/swapped/usr/local
	mkdir -p "$prefix"
	cmake --install "$build" --prefix "$prefix" >"$work/swapped-install.log" 2>&1 ||
		{ cat "$work/swapped-install.log"; exit 1; }
	folder=$prefix/${row%:*}
	if [ "$swap" = link ]; then
		cp -a "$folder" "$work/swapped/copies"
		mv "$folder" "$work/swapped/away"
		ln -s "$work/swapped/copies" "$folder"
	else
		cp -a "$folder" "$work/swapped/copies"
		mv "$folder" "$work/swapped/away"
		mv "$work/swapped/copies" "$folder"
	fi
	copies=$(tree "$folder/")
	cmake -P "$build/uninstall.cmake" >"$work/swapped-out.log" 2>"$work/swapped-err.log" ||
		fail "swapped $row: the uninstall failed: $(cat "$work/swapped-err.log")"
	if [ ! -d "$folder/" ] || [ "$(tree "$folder/")" != "$copies" ]; then
		fail "swapped $row: the copies in $folder did not stay"
	fi
	grep -qxF "Keeping: $folder/, $([ "$swap" = link ] && echo 'now a symbolic link' ||
		echo 'no longer the folder the install wrote into'), and all under it" "$work/swapped-err.log" ||
		fail "swapped $row: standard error does not name $folder: $(cat "$work/swapped-err.log")"
	# What the swap left alone goes.
	[ ! -e "$prefix/bin/qpost" ] || [ "$row" = bin:link ] || fail "swapped $row: $prefix/bin/qpost stayed"
	[ ! -e "$prefix/share/man/man1/qpost.1.gz" ] || fail "swapped $row: $prefix/share/man/man1/qpost.1.gz stayed"
	# The link stays, as the folder that the copies are in.
	[ "$swap" = folder ] || [ -L "$folder" ] || fail "swapped $row: the link $folder did not stay"
	rm -rf "$work/swapped"
done

# unpermitted: an install of root's, uninstalled by another user, who may
# remove none of it: each file is named with its reason, nothing goes, the
# status is not 0 and the record stays; root's uninstall then removes it all.
if [ "$(id -u)" -eq 0 ]; then
	chmod 755 "$work"
	mkdir "$work/unpermitted"
	prefix=$work/unpermitted/usr/local
	cmake --install "$build" --prefix "$prefix" >"$work/unpermitted-install.log" 2>&1 ||
		{ cat "$work/unpermitted-install.log"; exit 1; }
	installed=$(find "$work/unpermitted" -type f | wc -l)
	# A folder that the user may write holds one that the user cannot empty:
	# that one is not empty, and stays in the record too.
	chown 65534:65534 "$prefix/share/doc"
	before=$(tree "$work/unpermitted")
	# The record is the user's to rewrite: it must keep what is still there.
	chown 65534:65534 "$build/install_record.txt"
	status=0
	setpriv --reuid=65534 --regid=65534 --clear-groups cmake -P "$build/uninstall.cmake" \
		>"$work/unpermitted-out.log" 2>"$work/unpermitted-err.log" || status=$?
	[ "$status" -ne 0 ] || fail "unpermitted: the uninstall that could remove nothing ended with status 0"
	[ "$(tree "$work/unpermitted")" = "$before" ] || fail "unpermitted: the install changed"
	named=$(grep -c "^Cannot remove: $prefix/[^:]*[^/]: " "$work/unpermitted-err.log" || :)
	[ "$named" -eq "$installed" ] ||
		fail "unpermitted: $named of the $installed files named as not removed: $(cat "$work/unpermitted-err.log")"
	! grep -q '^-- Removing: ' "$work/unpermitted-out.log" || fail "unpermitted: it says it removed what it did not"
	[ -f "$build/install_record.txt" ] || fail "unpermitted: the record was lost"
	cmake -P "$build/uninstall.cmake" >"$work/unpermitted-root.log" 2>&1 ||
		fail "unpermitted: root's uninstall after it failed: $(cat "$work/unpermitted-root.log")"
	[ -z "$(find "$work/unpermitted" -mindepth 1)" ] ||
		fail "unpermitted: left after root's uninstall: $(find "$work/unpermitted" -mindepth 1 | head -n 3)"
	rm -rf "$work/unpermitted"
else
	echo "install_check: unpermitted: left out: it needs root, to install as one user and uninstall as another"
fi

[ "$failed" -eq 0 ] && echo "install_check: the installs wrote only where they were asked to, and the uninstalls removed only what they wrote"
exit "$failed"
