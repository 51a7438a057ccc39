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
	execute_process(COMMAND git -C ${CPACK_UNIXDEMOS_SOURCE_DIR} log -1 --format=%ct
		OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
		RESULT_VARIABLE failed ERROR_QUIET)
	if(failed OR NOT epoch MATCHES "^[0-9]+$")
		execute_process(COMMAND dpkg-parsechangelog
			-l ${CPACK_UNIXDEMOS_SOURCE_DIR}/package/changelog -STimestamp
			OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
			COMMAND_ERROR_IS_FATAL ANY)
	endif()
	set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
