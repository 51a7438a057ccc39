# Read by cpack before it makes the package.
find_program(UNIXDEMOS_SHLIBDEPS dpkg-shlibdeps)
if(NOT UNIXDEMOS_SHLIBDEPS)
	message(FATAL_ERROR "cpack needs dpkg-shlibdeps to find the package's dependencies: apt-get install dpkg-dev")
endif()
