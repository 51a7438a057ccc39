# Read by cpack before it makes the package.

# Without dpkg-shlibdeps the package would have no Depends line.
cmake_policy(SET CMP0109 NEW)
find_program(UNIXDEMOS_SHLIBDEPS dpkg-shlibdeps)
if(NOT UNIXDEMOS_SHLIBDEPS)
	message(FATAL_ERROR "cpack needs dpkg-shlibdeps: apt-get install dpkg-dev")
endif()

# Every time in the package, of the ar members and the files alike, is
# SOURCE_DATE_EPOCH: when the builder does not set it, the time of the last
# commit, or outside a git checkout the date of the changelog's last entry,
# so that one commit makes one package whenever it is built.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
	# The source folder must be the checkout's top, not a tree unpacked
	# inside some other checkout.
	execute_process(COMMAND git -C ${CPACK_UNIXDEMOS_SOURCE_DIR} rev-parse --show-toplevel
		OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
	set(epoch "")
	if(top AND top STREQUAL CPACK_UNIXDEMOS_SOURCE_DIR)
		execute_process(COMMAND git -C ${top} log -1 --format=%ct
			OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
	endif()
	if(NOT epoch MATCHES "^[0-9]+$")
		execute_process(COMMAND dpkg-parsechangelog
			-l ${CPACK_UNIXDEMOS_SOURCE_DIR}/package/changelog -STimestamp
			OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
			COMMAND_ERROR_IS_FATAL ANY)
	endif()
	set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
