# add_program(name [library...]) builds name/main.cpp into the program name
# and installs it with its manual page, name/name.1.
#
# The programs are linked by the C driver: they use the C library alone, and
# nothing of the C++ runtime may be loaded when they start.
function(add_program name)
	add_executable(${name} ${name}/main.cpp)
	target_link_libraries(${name} PRIVATE ${ARGN})
	target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti)
	set_target_properties(${name} PROPERTIES LINKER_LANGUAGE C)
	set_property(GLOBAL APPEND PROPERTY UNIXDEMOS_PROGRAMS ${name})
	if(UNIXDEMOS_INSTALL)
		install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
		install(FILES ${name}/${name}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
	endif()
endfunction()
