# `cpack -G DEB` in the build folder makes the Debian package: the three
# programs and their manual pages, depending on the C library that
# dpkg-shlibdeps finds them linked to.
set(CPACK_PACKAGE_NAME unixdemos)
set(CPACK_PACKAGE_VENDOR "unixdemos developers")
set(CPACK_PACKAGE_CONTACT "unixdemos developers <unixdemos@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
	"qpost puts a fixed message on a System V message queue, qfetch takes at most one
message of a chosen type from its own queue without waiting, and forkwho shows
what becomes of a process's identity, and of its unwritten standard output,
when it splits in two with fork.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)
