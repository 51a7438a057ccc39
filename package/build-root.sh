#!/bin/sh
# Builds the source package of the last commit (package/source.sh) where a
# Debian builder builds it: in a minimal Debian 12 build root, as mmdebstrap
# --variant=buildd makes it, with nothing else but the package's
# Build-Depends, which apt-get build-dep installs. Then:
#  as an ordinary user, in the root entered as its own / (bwrap), where the
#    user can have the namespaces the suite asks for: dpkg-buildpackage
#    -us -uc with a builder's DEB_BUILD_MAINT_OPTIONS (hardening=-format),
#    the whole suite run;
#  as the builder again, in the root entered by chroot with an IPC
#    namespace of the build's own, as sbuild --chroot-mode=unshare builds,
#    where no user namespace, and so no private IPC namespace for each
#    test, can be had: debian/rules' test target, the tests that use queues
#    taking turns in the build's namespace, which they leave empty;
#  as root, in the root entered by chroot, where / is not a mount point:
#    the suite that the first build built, again, but for the test of
#    qfetch's every moment (below, where it runs); a test that cannot have
#    what it needs there skips, with its reason;
#  as the builder, as the first build, but without the suite (nocheck), as
#    reprotest and CI's package step build: the same binary packages.
# It ends with status 0 when the suite passed each time, the build wrote
# the same source package again, the builder's option reached each compile
# beside the package's own, CPPFLAGS and each -ffile-prefix-map stood once
# on each compile, with stack clash and control-flow protection, and the
# build without the suite made the same files.
#
# The root, with the Build-Depends installed, is kept in CACHE_FOLDER
# (build/build-root when not given) and used again for as long as
# debian/control is unchanged. It must run as root; it writes nothing
# outside CACHE_FOLDER and its own scratch folder, and it leaves no mount
# behind: each is made in a mount namespace that ends with the command.
#
# usage: package/build-root.sh [CACHE_FOLDER]
set -eu

tree=$(git -c safe.directory='*' -C "$(dirname "$0")/.." rev-parse --show-toplevel)
cache=${1:-$tree/build/build-root}
[ "$(id -u)" -eq 0 ] || { echo "build-root: it makes and enters a build root, which needs root" >&2; exit 2; }
for tool in mmdebstrap bwrap; do
	command -v "$tool" >/dev/null ||
		{ echo "build-root: it needs $tool: apt-get install $([ "$tool" = bwrap ] && echo bubblewrap || echo "$tool")" >&2; exit 2; }
done
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

# The root, made once for each debian/control of a commit.
control=$(git -c safe.directory='*' -C "$tree" show HEAD:debian/control)
tarball=$cache/bookworm-buildd-$(echo "$control" | sha256sum | cut -c 1-16).tar
if [ ! -f "$tarball" ]; then
	echo "build-root: making $tarball"
	echo "$control" >"$cache/control"
	# shellcheck disable=SC2016 # mmdebstrap's hooks expand them
	mmdebstrap --variant=buildd --skip=output/dev \
		--customize-hook='mkdir -p "$1/tmp/unixdemos/debian"' \
		--customize-hook="copy-in $cache/control /tmp/unixdemos/debian" \
		--customize-hook='chroot "$1" apt-get build-dep --yes --no-install-recommends /tmp/unixdemos/' \
		--customize-hook='rm -rf "$1/tmp/unixdemos"' \
		bookworm "${tarball%.tar}.making.tar" </dev/null
	mv -T "${tarball%.tar}.making.tar" "$tarball"
	rm "$cache/control"
fi

work=$(mktemp -d "$cache/run-XXXXXX")
trap 'rm -rf --one-file-system "$work"' EXIT
root=$work/root
mkdir "$root"
tar -x -p --same-owner -f "$tarball" -C "$root"
# The builder, an ordinary user of the root; the machine need not know it.
# Its name has a dash and a digit, as many users' names do, which the tour
# shows as its queues' owner where it shares the build's queues.
builder=2026
name='builder-1'
echo "$name:x:$builder:$builder:builder:/build:/bin/sh" >>"$root/etc/passwd"
echo "$name:x:$builder:" >>"$root/etc/group"
mkdir "$root/build"
"$tree/package/source.sh" "$root/build" >/dev/null
chown -R "$builder:$builder" "$root/build"
chmod 1777 "$root/tmp"
(cd "$root/build" && sha256sum ./*.dsc ./*.tar.xz) >"$work/source.sums"

# As many jobs as DEB_BUILD_OPTIONS' parallel=N, else as processors, and
# as many of the suite's tests at once in the package's build, as
# debian/rules runs them; its run in the build's own namespace below, whose
# tests mostly wait, sixteen at once, or as many as jobs when that is more.
jobs=$(echo "${DEB_BUILD_OPTIONS:-}" | sed -n 's/.*parallel=\([0-9][0-9]*\).*/\1/p')
jobs=${jobs:-$(nproc)}
test_jobs=$((jobs > 16 ? jobs : 16))
# The builder's own option, which must reach each compile beside the
# package's hardening=+all.
builder_options=hardening=-format
# shellcheck disable=SC2016 # the inner shell expands them
script='
	dpkg-source -x unixdemos_*.dsc >/dev/null
	cd unixdemos-*/
	dpkg-buildpackage -us -uc
'
echo "build-root: the package built as builder, the suite run"
status=0
bwrap --bind "$root" / --dev /dev --proc /proc --unshare-pid --unshare-net --unshare-uts \
	--hostname build-root --die-with-parent --chdir /build \
	setpriv --reuid="$builder" --regid="$builder" --clear-groups \
	env -i HOME=/build USER="$name" LOGNAME="$name" PATH=/usr/bin:/bin \
	DEB_BUILD_OPTIONS="parallel=$jobs" DEB_BUILD_MAINT_OPTIONS="$builder_options" \
	sh -ec "$script" </dev/null >"$work/build.log" 2>&1 || status=$?
cp "$work/build.log" "$cache/build.log"
if [ "$status" -ne 0 ]; then
	tail -n 60 "$work/build.log"
	echo "build-root: the build failed (status $status); its log is $cache/build.log" >&2
	exit 1
fi
failed=0
fail() {
	echo "build-root: $*" >&2
	failed=1
}
grep -E '^100% tests passed, 0 tests failed out of [0-9]+$' "$work/build.log" ||
	fail "the suite did not pass in the build"
if grep -E '\((Not Run|Disabled)\)|^unixdemos: tests skipped' "$work/build.log"; then
	fail "tests did not run in the build"
fi
grep -E '\(Skipped\)' "$work/build.log" || :
(cd "$root/build" && sha256sum ./*.dsc ./*.tar.xz) | cmp -s - "$work/source.sums" ||
	fail "the build from the extracted tree wrote another source package"
compiles=$(grep -cE -- ' -D_FORTIFY_SOURCE=2 .* -c /' "$work/build.log" || :)
ours=$(grep -E -- ' -D_FORTIFY_SOURCE=2 .* -c /' "$work/build.log" | grep -c -- ' -fstack-protector-strong ' || :)
theirs=$(grep -E -- ' -D_FORTIFY_SOURCE=2 .* -c /' "$work/build.log" | grep -c -- '-Werror=format-security' || :)
if [ "$compiles" -eq 0 ] || [ "$ours" -ne "$compiles" ] || [ "$theirs" -ne 0 ]; then
	fail "DEB_BUILD_MAINT_OPTIONS=$builder_options: of $compiles compiles, $ours have the package's hardening and $theirs the format checks it turns off"
fi
echo "build-root: $builder_options on each of $compiles compiles, with the package's hardening=+all"
# CPPFLAGS, which debhelper adds to CFLAGS and CXXFLAGS, once on each
# compile, the suite's included; each -ffile-prefix-map once (dpkg-buildflags'
# of the source folder, and the build's own of the build folder); and what
# dpkg-buildflags of Debian 12 does not give, which debian/rules adds, stack
# clash and control-flow protection, on each.
doubled=$(grep -E -- ' -D_FORTIFY_SOURCE=2 .* -c /' "$work/build.log" | grep -cE -- '-D_FORTIFY_SOURCE=2 .*-D_FORTIFY_SOURCE=2' || :)
[ "$doubled" -eq 0 ] || fail "CPPFLAGS on $doubled of $compiles compiles twice"
twice=$(grep -E -- ' -D_FORTIFY_SOURCE=2 .* -c /' "$work/build.log" |
	awk '{ split("", seen); for (i = 1; i <= NF; ++i) if ($i ~ /^-ffile-prefix-map=/ && seen[$i]++) { ++n; break } } END { print n + 0 }')
[ "$twice" -eq 0 ] || fail "a -ffile-prefix-map stands twice on $twice of $compiles compiles"
protected=$(grep -E -- ' -D_FORTIFY_SOURCE=2 .* -c /' "$work/build.log" |
	grep -cE -- ' -fstack-clash-protection .*-f(cf|branch)-protection| -f(cf|branch)-protection.* -fstack-clash-protection' || :)
[ "$protected" -eq "$compiles" ] ||
	fail "of $compiles compiles, $protected have both -fstack-clash-protection and control-flow protection"
echo "build-root: CPPFLAGS and each -ffile-prefix-map once, and stack clash and control-flow protection, on each of $compiles compiles"

# chrooted NAME HOW [OPTION...] -- COMMAND...: runs COMMAND, the suite HOW
# it is run (as whom, and where), in the root entered
# by chroot, where / is a folder, not a mount point, in mount and PID
# namespaces of its own (and those that unshare's options ask for), with
# /proc and /dev lent to it by mounts that end with them; its output goes to
# $cache/NAME.log. Fails, showing what failed, where COMMAND fails or its
# log does not say that every test passed.
chrooted() {
	log=$1
	how=$2
	shift 2
	options=
	while [ "$1" != -- ]; do
		options="$options $1"
		shift
	done
	shift
	status=0
	# shellcheck disable=SC2016,SC2086 # the inner shell expands them; the options' words
	unshare $options --mount --propagation private --pid --fork sh -ec '
		mount -t proc proc "$0/proc"
		mount --rbind /dev "$0/dev"
		exec chroot "$0" "$@"
	' "$root" "$@" </dev/null >"$work/$log.log" 2>&1 || status=$?
	cp "$work/$log.log" "$cache/$log.log"
	if [ "$status" -ne 0 ]; then
		grep -E 'Failed|\*\*\*|queues left' "$work/$log.log" | head -n 40
		fail "the suite failed $how (status $status); its log is $cache/$log.log"
		return 0
	fi
	grep -E '^100% tests passed, 0 tests failed out of [0-9]+$' "$work/$log.log" ||
		fail "the suite did not pass $how"
}

# The same suite as the builder where sbuild --chroot-mode=unshare builds:
# in a chroot, with an IPC namespace of the build's own, in which the kernel
# gives the builder no user namespace and so no private IPC namespace for
# each test. debian/rules' own test target decides, as in a build: the
# tests that use queues take turns in the build's namespace, which must be
# left empty.
src=$(find "$root/build" -mindepth 1 -maxdepth 1 -name 'unixdemos-*' -type d)
echo "build-root: the suite again, as builder in a chroot with an IPC namespace of the build's own"
# shellcheck disable=SC2016 # the inner shell expands them
chrooted shared "as builder in the build's own IPC namespace" --ipc -- setpriv --reuid="$builder" --regid="$builder" --clear-groups \
	env -i HOME=/build USER="$name" LOGNAME="$name" PATH=/usr/bin:/bin DEB_BUILD_OPTIONS="parallel=$jobs" \
	sh -ec '
		cd "$0"
		debian/rules override_dh_auto_test
		left=$(awk "NR > 1" /proc/sysvipc/msg)
		[ -z "$left" ] || { printf "queues left in the IPC namespace:\n%s\n" "$left"; exit 1; }
	' "${src#"$root"}"
grep -E "^unixdemos: the build runs in an IPC namespace of its own" "$work/shared.log" ||
	fail "debian/rules did not find the build's own IPC namespace"
grep -E "^The tests ran one at a time in the build's own IPC namespace" "$work/shared.log" ||
	fail "the tests did not say that they shared the build's IPC namespace"
echo "build-root: skipped there, each with its reason: $(grep -cE '\(Skipped\)' "$work/shared.log" || :) tests"

# The same suite as root, in a chroot. Two things are new here: the tests
# that need root, on the package's programs; and root's tests in a root
# where / is a folder, not a mount point, which the tests that mount and
# chroot meet. The test of qfetch's every moment is left out: it mounts
# nothing and needs no root. The first build ran it on these programs, as
# an ordinary user; the project's own builds run it as root, CI's default
# step and the clang and sanitized ones. Here it would only run again.
obj=$(find "$root/build" -mindepth 2 -maxdepth 2 -name 'obj-*' -type d)
echo "build-root: the suite again, but for the moments' test, as root in a chroot"
chrooted chroot "as root in the chroot" -- env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin \
	ctest --test-dir "${obj#"$root"}" -j "$test_jobs" --output-on-failure -E '^QfetchMoments[.]'
grep -qE '^[[:space:]]*Start +[0-9]+: QfetchMoments[.]' "$work/chroot.log" &&
	fail "the moments' test ran as root in the chroot, where it finds nothing new"
grep -E '\(Skipped\)' "$work/chroot.log" || :

# The package again as the builder, as first, but without the suite, as
# reprotest builds it and CI's package step: in the same folder, from the
# same source package. The suite must change none of the binary packages'
# files.
mkdir "$work/with-suite"
mv "$root"/build/*.deb "$work/with-suite/"
rm -rf "$src"
echo "build-root: the package again, without the suite"
status=0
# shellcheck disable=SC2016 # the inner shell expands them
bwrap --bind "$root" / --dev /dev --proc /proc --unshare-pid --unshare-net --unshare-uts \
	--hostname build-root --die-with-parent --chdir /build \
	setpriv --reuid="$builder" --regid="$builder" --clear-groups \
	env -i HOME=/build USER="$name" LOGNAME="$name" PATH=/usr/bin:/bin \
	DEB_BUILD_OPTIONS="parallel=$jobs nocheck" DEB_BUILD_MAINT_OPTIONS="$builder_options" \
	sh -ec '
		dpkg-source -x unixdemos_*.dsc >/dev/null
		cd unixdemos-*/
		dpkg-buildpackage -b -us -uc -Pnocheck
	' </dev/null >"$work/nocheck.log" 2>&1 || status=$?
cp "$work/nocheck.log" "$cache/nocheck.log"
if [ "$status" -ne 0 ]; then
	tail -n 60 "$work/nocheck.log"
	fail "the build without the suite failed (status $status); its log is $cache/nocheck.log"
else
	(cd "$work/with-suite" && sha256sum ./*.deb) >"$work/with-suite.sums"
	(cd "$root/build" && sha256sum ./*.deb) >"$work/nocheck.sums"
	cat "$work/nocheck.sums"
	if ! cmp -s "$work/with-suite.sums" "$work/nocheck.sums"; then
		diff "$work/with-suite.sums" "$work/nocheck.sums" >&2 || :
		fail "the build without the suite made other binary packages"
	fi
fi

[ "$failed" -eq 0 ] || exit 1
echo "build-root: built as builder in the minimal build root with its suite, the suite passed again as builder in the build's own IPC namespace and, but for the moments' test, as root in a chroot, and the build without the suite made the same binary packages"
