# Read by cpack before it makes the package: without dpkg-shlibdeps the
# package would have no Depends line.
cmake_policy(SET CMP0109 NEW)
find_program(UNIXDEMOS_SHLIBDEPS dpkg-shlibdeps)
if(NOT UNIXDEMOS_SHLIBDEPS)
	message(FATAL_ERROR "cpack needs dpkg-shlibdeps: apt-get install dpkg-dev")
endif()
