# `cpack` in the build folder makes the Debian package: the three programs,
# the tour's command, the tour and its helpers, their manual pages, the
# copyright file, the changelog and lintian's overrides, depending on the C
# library that dpkg-shlibdeps finds the programs linked to. Built from one
# commit, it is the same file byte for byte wherever, whenever and by
# whomever it is built (check.cmake, members.cmake).
set(changelog ${CMAKE_CURRENT_BINARY_DIR}/package/changelog.gz)
add_custom_command(OUTPUT ${changelog}
	COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/package
	COMMAND gzip -9nc ${CMAKE_CURRENT_SOURCE_DIR}/package/changelog > ${changelog}
	DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/package/changelog
	VERBATIM)
add_custom_target(changelog ALL DEPENDS ${changelog})
if(UNIXDEMOS_INSTALL)
	install(FILES package/copyright ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
	install(FILES package/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
		RENAME unixdemos)
endif()

set(CPACK_PACKAGE_NAME unixdemos)
set(CPACK_PACKAGE_VENDOR "unixdemos developers")
set(CPACK_PACKAGE_CONTACT "unixdemos developers <unixdemos@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
	"qpost puts a fixed message on a System V message queue, qfetch takes at
most one message of a chosen type from its own queue without waiting, and
forkwho shows what becomes of a process's identity, and of its unwritten
standard output, when it splits in two with fork.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/package/check.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/package/members.cmake)
set(CPACK_UNIXDEMOS_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
include(CPack)
