#!/bin/sh
# Builds the Debian package twice from the last commit with
# dpkg-buildpackage, and compares what the two builds made: the source
# package and the binary packages, the debugging symbols' included. The two
# builds differ in all that a builder may:
#   first:  as root, in a checkout another user owns (which git calls of
#           dubious ownership), umask 022, TZ=UTC0, LC_ALL=C, one job,
#           host name unixdemos-first, today's date, the suite run;
#   second: as uid 65534 in its own checkout, in a folder of a much longer
#           path, umask 002, TZ=XYZ-14, LC_ALL=C.UTF-8, as many jobs as
#           there are processors, host name unixdemos-second, the date 400
#           days on (faketime), the suite not run (nocheck).
# Run as an ordinary user, both builds are that user's, on the machine's
# host name, and it says so. SOURCE_DATE_EPOCH is left unset, as a builder
# leaves it. It ends with status 0 only when the two builds made the same
# files.
#
# usage: package/reproducible.sh
set -eu

source=$(git -c safe.directory='*' -C "$(dirname "$0")/.." rev-parse --show-toplevel)
# Both builds are of this commit, whatever is committed meanwhile.
commit=$(git -c safe.directory='*' -C "$source" rev-parse HEAD)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset SOURCE_DATE_EPOCH
chmod 755 "$work"

if [ "$(id -u)" -eq 0 ]; then
	other=65534
else
	other=
	echo "reproducible: not root, so both builds are $(id -un)'s, on this host name"
fi

# build NAME FOLDER UMASK TZ LOCALE JOBS OPTIONS HOST [COMMAND...]: the
# packages built in a checkout at FOLDER/unixdemos, by COMMAND (a user
# switch, a date); NAME's files are listed in $work/NAME.sums.
build() {
	name=$1 folder=$2 mask=$3 zone=$4 locale=$5 jobs=$6 options=$7 host=$8
	shift 8
	mkdir -p "$folder"
	git -c safe.directory='*' clone --quiet --no-checkout "$source" "$folder/unixdemos"
	git -C "$folder/unixdemos" checkout --quiet --detach "$commit"
	[ -z "$other" ] || chown -R "$other:$other" "$folder"
	# shellcheck disable=SC2016 # the inner shell expands them
	script='
		umask "$1"
		cd "$2/unixdemos"
		[ -z "$3" ] || hostname "$3"
		shift 3
		exec "$@" dpkg-buildpackage -us -uc
	'
	set -- env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$folder" TZ="$zone" LC_ALL="$locale" \
		DEB_BUILD_OPTIONS="parallel=$jobs $options" \
		sh -ec "$script" sh "$mask" "$folder" "$host" "$@"
	if [ -n "$other" ]; then
		unshare --uts "$@" >"$work/$name.log" 2>&1 || { cat "$work/$name.log"; exit 1; }
	else
		"$@" >"$work/$name.log" 2>&1 || { cat "$work/$name.log"; exit 1; }
	fi
	(cd "$folder" && sha256sum ./*.deb ./*.dsc ./*.tar.*) >"$work/$name.sums"
	echo "built in $folder (umask $mask, TZ=$zone, LC_ALL=$locale, parallel=$jobs $options):"
	cat "$work/$name.sums"
}

if [ -n "$other" ]; then
	first_host=unixdemos-first second_host=unixdemos-second
	become="setpriv --reuid=$other --regid=$other --clear-groups"
else
	first_host='' second_host='' become=
fi
build first "$work/a" 022 UTC0 C 1 '' "$first_host"
# shellcheck disable=SC2086 # the user switch, its words
build second "$work/a-folder-with-a-much-longer-name/for/the/second/build" 002 XYZ-14 C.UTF-8 \
	"$(nproc)" nocheck "$second_host" $become faketime -f +400d

if ! cmp -s "$work/first.sums" "$work/second.sums"; then
	echo "reproducible: the two builds differ:" >&2
	diff "$work/first.sums" "$work/second.sums" >&2 || :
	exit 1
fi
echo "reproducible: the two builds made the same files"
