#!/bin/sh
# Writes the Debian source package of the last commit, unixdemos_VERSION.dsc
# and unixdemos_VERSION.tar.xz, into FOLDER (the folder above the tree when
# none is given). dpkg-source names the tarball's top folder after the
# folder it builds from, and keeps the files' modes as it finds them, so the
# commit's files go to a folder of the name that dpkg-source -x gives,
# unixdemos-VERSION, with the modes git gives them, and the package is the
# same from a checkout of any name, whoever owns it and whatever the umask:
# the package that dpkg-buildpackage writes again from the tree that
# dpkg-source -x makes of it.
#
# usage: package/source.sh [FOLDER]
set -eu

tree=$(git -c safe.directory='*' -C "$(dirname "$0")/.." rev-parse --show-toplevel)
out=$(cd "${1:-$tree/..}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/tree"
git -c safe.directory='*' -c tar.umask=022 -C "$tree" archive --format=tar HEAD | tar -x -p -C "$work/tree"
chmod 755 "$work/tree"
changelog=$work/tree/debian/changelog
source=$(dpkg-parsechangelog -l "$changelog" -S Source)
version=$(dpkg-parsechangelog -l "$changelog" -S Version)
# Every time in the tarball is the last changelog entry's, as
# dpkg-buildpackage gives it.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$changelog" -S Timestamp)
export SOURCE_DATE_EPOCH
mv "$work/tree" "$work/$source-$version"
(cd "$work" && dpkg-source -b "$source-$version") >"$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }
cp "$work/${source}_$version.dsc" "$work/${source}_$version.tar.xz" "$out/"
echo "source.sh: ${source}_$version.dsc and ${source}_$version.tar.xz in $out"
