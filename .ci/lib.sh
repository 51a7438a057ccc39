# shellcheck shell=bash
# What the steps in .ci/steps share. Each step sources this file first: it
# runs from the top of the tree, with build/ made, and stops on the first
# command that fails.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
mkdir -p build

# fail MESSAGE: ends the step, with MESSAGE on standard error.
fail() {
	echo "ci: $*" >&2
	exit 1
}

# needs FILE STEP: ends the step unless FILE exists, which STEP makes.
needs() {
	[ -e "$1" ] || fail "no $1: run .ci/run $2 first"
}

# read_programs BUILD [STEP]: the programs that the build folder BUILD
# builds, as its programs.txt names them, in the array programs, and the
# tour's helpers, which are installed and packaged with them, as its
# helpers.txt names them, in the array helpers; STEP made the folder (the
# tour, when not named).
read_programs() {
	needs "$1/programs.txt" "${2:-tour}"
	mapfile -t programs <"$1/programs.txt"
	needs "$1/helpers.txt" "${2:-tour}"
	mapfile -t helpers <"$1/helpers.txt"
}

# project_version BUILD [STEP]: the project's version, as CMake declares it
# (project() in CMakeLists.txt), in $version, read from the cache of the
# build folder BUILD, which STEP made (the tour, when not named).
project_version() {
	needs "$1/CMakeCache.txt" "${2:-tour}"
	version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt")
	[ -n "$version" ] || fail "$1/CMakeCache.txt holds no project version"
}

# make_scratch: a folder of the step's own in $scratch, removed when the
# step ends.
make_scratch() {
	scratch=$(mktemp -d)
	# shellcheck disable=SC2064 # the folder's name, now
	trap "rm -rf '$scratch'" EXIT
}

# workflow PRESET: runs the workflow preset, its log in build/ci-PRESET.log,
# which checked_log reads.
workflow() {
	local log=build/ci-$1.log
	cmake --workflow --preset "$1" </dev/null 2>&1 | tee "$log"
	checked_log "$log"
}

# checked_log LOG: fails when the suite's run that LOG holds skipped a test
# or did not run one, or a sanitizer reported.
checked_log() {
	if grep -E '\((Skipped|Not Run|Disabled)\)|tests did not run' "$1"; then
		fail "tests were skipped; CI runs as root and none may be"
	fi
	if grep -E 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$1"; then
		fail "a sanitizer reported"
	fi
}

# The ordinary user as whom the README's commands and the package are run
# (UNIXDEMOS_CI_USER, else unixdemos-ci),
# made when missing. Its home is a folder that only it may enter.
ci_user() {
	user=${UNIXDEMOS_CI_USER:-unixdemos-ci}
	if ! id -u "$user" >/dev/null 2>&1; then
		local useradd
		useradd=$(PATH=/usr/sbin:/sbin:$PATH command -v useradd)
		"$useradd" --create-home --shell /bin/sh "$user"
	fi
	home=$(getent passwd "$user" | cut -d : -f 6)
	chmod 700 "$home"
}

# as_user COMMAND...: runs COMMAND as the user, in the folder $clone, with
# Debian's PATH for an ordinary user and nothing else of this environment.
as_user() {
	# shellcheck disable=SC2016 # the inner shell expands them
	setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups \
		env -i HOME="$home" USER="$user" LOGNAME="$user" PATH=/usr/local/bin:/usr/bin:/bin \
		sh -c 'cd "$1" && shift && "$@"' sh "$clone" "$@"
}

# run_as_user LOG COMMAND...: as_user, the command's output going to LOG,
# which the user owns: a skipped test reopens ctest's output to give its
# reason there, which a pipe or a file of root's would refuse.
run_as_user() {
	local log=$1 status=0
	shift
	rm -f "$log"
	touch "$log"
	chown "$user" "$log"
	as_user "$@" </dev/null >>"$log" 2>&1 || status=$?
	cat "$log"
	return "$status"
}

# user_clone FOLDER: a clone of this tree's last commit at FOLDER/unixdemos,
# the user's, in $clone.
user_clone() {
	rm -rf "$1"
	mkdir -p "$1"
	git clone --quiet --no-hardlinks "$PWD" "$1/unixdemos"
	chown -R "$user:$(id -gn "$user")" "$1"
	clone=$1/unixdemos
}

# not_stripped FILE...: names the files that still hold a symbol table.
not_stripped() {
	local file
	for file in "$@"; do
		readelf -S "$file" | grep -qE '\.(symtab|debug_info)' && echo "$file"
	done
	return 0
}

# hardening_check FOLDER BUILD: hardening-check on the programs that the
# build folder BUILD lists, and the tour's helpers, as FOLDER holds them
# (BUILD itself, or where they were installed from it). Where a check cannot apply it is named, with why:
#  control flow integrity: ld marks a program for IBT and SHSTK only when
#    every object it links is marked, and Debian 12's C start-up files
#    (crt1.o, crti.o, crtn.o) are not; the programs' own objects are, which
#    marked_for_cet checks of each build that this function examines;
#  the stack protector of forkwho, qpeek and qnew: no function of theirs
#    holds an array or lends a local's address (qpeek's record is static),
#    so -fstack-protector-strong has nothing to guard; qshow's main lends
#    the array that holds a zero byte's escape, and is guarded.
hardening_check() {
	local program file skip
	read_programs "$2"
	for program in "${programs[@]}" "${helpers[@]}"; do
		skip=()
		[ "$(uname -m)" != x86_64 ] || skip+=(--nocfprotection)
		case $program in forkwho | qpeek | qnew) skip+=(--nostackprotector) ;; esac
		file=$(find "$1" -name "$program" -type f -perm -u+x | head -n 1)
		[ -n "$file" ] || fail "no $program in $1"
		hardening-check "${skip[@]}" "$file"
	done
}

# marked_for_cet BUILD: on x86-64, fails unless every object that the build
# folder BUILD compiled for a target is marked for IBT and SHSTK.
marked_for_cet() {
	local object count=0
	[ "$(uname -m)" = x86_64 ] || return 0
	while read -r object; do
		readelf -n "$object" | grep -q 'x86 feature: IBT, SHSTK' ||
			fail "$object is not built for IBT and SHSTK"
		count=$((count + 1))
	done < <(find "$1" -path '*/CMakeFiles/*.dir/*' -name '*.o' | sort)
	[ "$count" -gt 0 ] || fail "no objects in $1"
	echo "all $count objects of $1 are marked for IBT and SHSTK"
}

# unhardened_check FOLDER BUILD: the opposite of hardening_check and
# marked_for_cet, for a build with DEB_BUILD_MAINT_OPTIONS=hardening=-all:
# hardening-check finds no PIE, stack protector, fortified function, BIND_NOW
# or control-flow protection in any program that the build folder BUILD
# lists, or tour helper, as FOLDER holds them, and no object of BUILD is
# marked for IBT or SHSTK. RELRO is left out: Debian's ld marks every program
# relro unless told -z norelro, which dpkg-buildflags does not give (that
# its -z,relro is gone, the link lines show).
unhardened_check() {
	local program file found object count=0
	read_programs "$2"
	for program in "${programs[@]}" "${helpers[@]}"; do
		file=$(find "$1" -name "$program" -type f -perm -u+x | head -n 1)
		[ -n "$file" ] || fail "no $program in $1"
		found=$(hardening-check "$file" | grep -E '^ (Position Independent Executable|Stack protected|Fortify Source functions|Immediate binding|Control flow integrity): yes' || :)
		[ -z "$found" ] || fail "$program is hardened all the same:"$'\n'"$found"
	done
	while read -r object; do
		! readelf -n "$object" | grep -qE 'x86 feature: .*(IBT|SHSTK)|AArch64 feature: .*(BTI|PAC)' ||
			fail "$object is built for control-flow protection"
		count=$((count + 1))
	done < <(find "$2" -path '*/CMakeFiles/*.dir/*' -name '*.o' | sort)
	[ "$count" -gt 0 ] || fail "no objects in $2"
	echo "none of the ${#programs[@]} programs and ${#helpers[@]} helpers of $1 is hardened, nor any of $count objects marked for control-flow protection"
}
