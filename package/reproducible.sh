#!/bin/sh
# Checks that the Debian package of the last commit is the same files
# whoever builds it, wherever and whenever:
#   the source package: package/source.sh writes it from two checkouts, one
#     named unixdemos, this user's, and one named unixdemos-main in a folder
#     of a much longer path, cloned with umask 002 and, run as root, owned
#     by another user (uid 65534), which git calls of dubious ownership: the
#     same .dsc and .tar.xz;
#   the tree from the .dsc: dpkg-buildpackage in the tree that dpkg-source
#     -x makes of it, as that other user, the suite run, writes the same
#     source package again, and the binary packages;
#   the binary packages: reprotest builds them from the .dsc twice, without
#     the suite, the second build varied in all that reprotest varies here
#     (the environment, the build path, the kernel's name and version, ASLR,
#     the number of processors, the date, the order of files in a folder,
#     the host and domain names, HOME, the locale, PATH, the time zone and
#     the umask), and diffoscope shows any difference; both builds are the
#     same files as the tree's build, which ran the suite.
# What reprotest varies of the user and group is left out: the other owner
# above is that. Run as an ordinary user, every build is that user's, and
# reprotest varies neither the host name nor the order of files, which
# need root; it says so. SOURCE_DATE_EPOCH is left unset, as a builder
# leaves it. It ends with status 0 only when all are the same.
#
# BUILT, when given, is a folder where dpkg-buildpackage has built the
# source package that it holds in the tree of its .dsc, as CI's package
# step leaves it, without the suite: when that source package is this
# commit's, its binary packages stand for the tree's build, which is left
# out. That the suite changes none of the files, package/build-root.sh
# checks then.
#
# usage: package/reproducible.sh [BUILT]
set -eu

source=$(git -c safe.directory='*' -C "$(dirname "$0")/.." rev-parse --show-toplevel)
# Every build is of this commit, whatever is committed meanwhile.
commit=$(git -c safe.directory='*' -C "$source" rev-parse HEAD)
built=
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset SOURCE_DATE_EPOCH
chmod 755 "$work"
# As many jobs as DEB_BUILD_OPTIONS' parallel=N, else as processors.
jobs=$(echo "${DEB_BUILD_OPTIONS:-}" | sed -n 's/.*parallel=\([0-9][0-9]*\).*/\1/p')
jobs=${jobs:-$(nproc)}

if [ "$(id -u)" -eq 0 ]; then
	other=65534
	become="setpriv --reuid=$other --regid=$other --clear-groups"
	vary=-user_group
else
	other=
	become=
	vary=-user_group,-domain_host,-fileordering
	echo "reproducible: not root, so every build is $(id -un)'s, on this host name, in the order the file system gives"
fi

# checkout NAME FOLDER UMASK: a clone of the commit at FOLDER/NAME, the
# other user's when there is one, its source package in FOLDER/source.
checkout() {
	mkdir -p "$2/source"
	(
		umask "$3"
		git -c safe.directory='*' clone --quiet --no-checkout "$source" "$2/$1"
		git -C "$2/$1" checkout --quiet --detach "$commit"
	)
	[ -z "$other" ] || chown -R "$other:$other" "$2/$1"
	"$2/$1/package/source.sh" "$2/source" >/dev/null
	(cd "$2/source" && sha256sum ./*.dsc ./*.tar.xz)
}
checkout unixdemos "$work/a" 022 >"$work/a.sums"
checkout unixdemos-main "$work/a-folder-with-a-much-longer-name/for/the/second/checkout" 002 >"$work/b.sums"
echo "the source package, from both checkouts:"
cat "$work/a.sums"
if ! cmp -s "$work/a.sums" "$work/b.sums"; then
	echo "reproducible: the checkouts gave other source packages:" >&2
	diff "$work/a.sums" "$work/b.sums" >&2 || :
	exit 1
fi

# build_the_tree: dpkg-buildpackage, with the suite, in the tree from the
# .dsc in $tree, as the other user; it must write the same source package.
build_the_tree() {
	mkdir "$tree"
	cp "$work/a/source"/* "$tree/"
	[ -z "$other" ] || chown -R "$other:$other" "$tree"
	# shellcheck disable=SC2016 # the inner shell expands them
	script='
		cd "$1"
		dpkg-source -x ./*.dsc >/dev/null
		cd unixdemos-*/
		dpkg-buildpackage -us -uc
	'
	# shellcheck disable=SC2086 # the user switch, its words
	$become env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$tree" DEB_BUILD_OPTIONS="parallel=$jobs" \
		sh -ec "$script" sh "$tree" </dev/null >"$work/tree.log" 2>&1 || { cat "$work/tree.log"; exit 1; }
	grep -qE '^100% tests passed, 0 tests failed out of [0-9]+$' "$work/tree.log" ||
		{ cat "$work/tree.log"; echo "reproducible: the suite did not run and pass in the tree's build" >&2; exit 1; }
	(cd "$tree" && sha256sum ./*.dsc ./*.tar.xz) >"$work/tree.sums"
	if ! cmp -s "$work/a.sums" "$work/tree.sums"; then
		echo "reproducible: the tree from the .dsc wrote another source package:" >&2
		diff "$work/a.sums" "$work/tree.sums" >&2 || :
		exit 1
	fi
}

# The tree from the .dsc, built as the other user with the suite, unless
# a build of the same source package is given.
if [ $# -gt 0 ]; then
	built=$1
	if ! (cd "$built" && sha256sum ./*.dsc ./*.tar.xz) 2>/dev/null | cmp -s - "$work/a.sums"; then
		echo "reproducible: $built does not hold the source package of this commit" >&2
		exit 2
	fi
	tree=$built
else
	tree=$work/tree
	build_the_tree
fi
(cd "$tree" && sha256sum ./*.deb) >"$work/debs.sums"
echo "the binary packages, from the tree of the .dsc${built:+ in $built}:"
cat "$work/debs.sums"

# reprotest, on a copy of the .dsc of its own.
mkdir "$work/reprotest"
cp "$work/a/source"/* "$work/reprotest/"
(
	cd "$work/reprotest"
	reprotest --verbosity 1 --vary="$vary" --store-dir="$work/reprotest/out" \
		--auto-preset-expr '_.str_replace.build_command("dpkg-buildpackage", "DEB_BUILD_OPTIONS=\"nocheck parallel='"$jobs"'\" dpkg-buildpackage -Pnocheck")' \
		./*.dsc
) </dev/null >"$work/reprotest.log" 2>&1 || {
	cat "$work/reprotest.log"
	echo "reproducible: reprotest found the two builds different" >&2
	exit 1
}
grep -A 3 -E '^Reproduction successful' "$work/reprotest.log"
for build in control experiment-1; do
	(cd "$work/reprotest/out/$build/source-root" && sha256sum ./*.deb) >"$work/$build.sums"
	if ! cmp -s "$work/debs.sums" "$work/$build.sums"; then
		echo "reproducible: reprotest's $build build differs from the tree's:" >&2
		diff "$work/debs.sums" "$work/$build.sums" >&2 || :
		exit 1
	fi
done
echo "reproducible: the source package from both checkouts and the tree of the .dsc, and the binary packages from the tree and both of reprotest's builds, are the same files"
