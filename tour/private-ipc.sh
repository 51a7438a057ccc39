# shellcheck shell=sh
# Sourced, not run: how the package's scripts run in a private IPC
# namespace, where queues at the programs' fixed keys are their own and
# vanish at the end. Installed beside the tour, which sources it from its
# own folder; the tests, the instruction counts and the package's tests
# source it from the source tree or the installed package.
#
# private_ipc_unshare: the command that runs a command in a private IPC
# namespace: unshare --ipc for root, and for anyone else the same inside a
# user namespace in which they are root. private_ipc_kind: ipc or user,
# which of the two it is.
if [ "$(id -u)" -eq 0 ]; then
	private_ipc_kind=ipc
	private_ipc_unshare='unshare --ipc'
else
	private_ipc_kind=user
	private_ipc_unshare='unshare --user --map-root-user --ipc'
fi

# again_in_private_ipc GUARD [ARGUMENT...]: runs this script, $0, again with
# the arguments in a private IPC namespace of its own, with the variable
# GUARD set in its environment to private_ipc_kind; it does not come back.
# Where GUARD is set already (this is that run, or a run told to share the
# machine's queues) it returns 0 at once; where the system gives no private
# IPC namespace it returns 1, GUARD left unset.
again_in_private_ipc() {
	private_ipc_guard=$1
	shift
	eval "[ -z \"\${$private_ipc_guard:-}\" ]" || return 0
	# shellcheck disable=SC2086 # the command's words
	$private_ipc_unshare true 2>/dev/null || return 1
	export "$private_ipc_guard=$private_ipc_kind"
	# shellcheck disable=SC2086 # the command's words
	exec $private_ipc_unshare "$0" "$@"
}
