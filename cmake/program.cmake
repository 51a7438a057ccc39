# add_program(name [library...]) builds name/main.cpp into the program name
# and installs it with its manual page, name/name.1, compressed as Debian
# and most systems keep their pages.
#
# The programs are linked by the C driver: they use the C library alone, and
# nothing of the C++ runtime may be loaded when they start.
function(add_program name)
	add_executable(${name} ${name}/main.cpp)
	target_link_libraries(${name} PRIVATE ${ARGN})
	target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti)
	set_target_properties(${name} PROPERTIES LINKER_LANGUAGE C)

	set(page ${CMAKE_CURRENT_SOURCE_DIR}/${name}/${name}.1)
	set(packed ${CMAKE_CURRENT_BINARY_DIR}/man/${name}.1.gz)
	add_custom_command(OUTPUT ${packed}
		COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
		COMMAND gzip -9nc ${page} > ${packed}
		DEPENDS ${page}
		VERBATIM)
	add_custom_target(${name}-manual ALL DEPENDS ${packed})

	if(UNIXDEMOS_INSTALL)
		install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
		install(FILES ${packed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
	endif()
endfunction()
