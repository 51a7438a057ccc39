#!/bin/sh
# Builds the Debian package twice from the last commit and compares the two
# files' SHA-256: two clones in folders of different path lengths, built
# under umasks 022 and 002, in two time zones and two locales, one after the
# other, with SOURCE_DATE_EPOCH unset. It ends with status 0 only when the
# two packages are the same file.
#
# usage: package/reproducible.sh
set -eu

source=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset SOURCE_DATE_EPOCH

# build FOLDER UMASK TZ LOCALE: the package built in a clone at FOLDER.
build() {
	git clone --quiet "$source" "$1"
	(
		umask "$2"
		cd "$1"
		export TZ="$3" LC_ALL="$4"
		cmake --preset release >/dev/null
		cmake --build --preset release >/dev/null
		cd build/release
		cpack -G DEB >cpack.log 2>&1 || { cat cpack.log >&2; exit 1; }
	)
	echo "built in $1 (umask $2, TZ=$3, LC_ALL=$4, $(date -u '+%H:%M:%S UTC')):"
	(cd "$1/build/release" && sha256sum ./*.deb)
}

build "$work/a" 022 UTC0 C
sleep 1
build "$work/a-folder-with-a-much-longer-name/for/the/second/build" 002 XYZ-14 C.UTF-8

one=$(cd "$work/a/build/release" && sha256sum ./*.deb)
two=$(cd "$work"/a-folder-*/for/the/second/build/build/release && sha256sum ./*.deb)
if [ "$one" != "$two" ]; then
	echo "reproducible: the two packages differ" >&2
	exit 1
fi
echo "reproducible: the two packages are the same file"
