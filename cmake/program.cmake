# unixdemos_c_linked(target) links a C++ target with the C driver: the
# programs use the C library alone, and nothing of the C++ runtime may be
# loaded when they start. CMake still names the C++ libraries on the link
# line; --as-needed drops them, as Debian's gcc does by default and clang
# does not. The .comment section, the compilers' names and versions, goes
# as Debian's strip would take it out: nothing runs or reads it.
macro(unixdemos_c_linked target)
	target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
	target_link_options(${target} PRIVATE LINKER:--as-needed)
	set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
	if(CMAKE_OBJCOPY)
		add_custom_command(TARGET ${target} POST_BUILD
			COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment $<TARGET_FILE:${target}>
			VERBATIM)
	endif()
endmacro()

# unixdemos_counted(target): in a coverage build, the target counts its lines
# and branches; only the programs' own code is counted, not the tests'.
macro(unixdemos_counted target)
	if(UNIXDEMOS_COVERAGE)
		target_compile_options(${target} PRIVATE --coverage)
		# What a run that ends by a signal must write itself.
		target_compile_definitions(${target} PRIVATE UNIXDEMOS_COVERAGE)
		# A library passes the counters' run-time on to what links it.
		target_link_options(${target} PUBLIC --coverage)
	endif()
endmacro()

# add_manual_page(name source) makes the manual page name.1 from source,
# with the package's version, into the build folder's man/, and installs it
# compressed, as Debian and most systems keep their pages. The target
# name-manual makes it, and its property UNIXDEMOS_PAGE gives the page's
# path, where the tests read what the page states.
function(add_manual_page name source)
	set(page ${CMAKE_BINARY_DIR}/man/${name}.1)
	configure_file(${source} ${page} @ONLY)
	add_custom_command(OUTPUT ${page}.gz
		COMMAND gzip -9nc ${page} > ${page}.gz
		DEPENDS ${page}
		VERBATIM)
	add_custom_target(${name}-manual ALL DEPENDS ${page}.gz)
	set_target_properties(${name}-manual PROPERTIES UNIXDEMOS_PAGE ${page})
	if(UNIXDEMOS_INSTALL)
		install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
	endif()
endfunction()

# add_program(name [SOURCES source...] [LIBRARIES library...]) builds
# name/main.cpp and the sources into the program name, linked with the
# libraries, installs it with its manual page, name/name.1, and adds it to
# UNIXDEMOS_PROGRAMS.
function(add_program name)
	cmake_parse_arguments(PARSE_ARGV 1 program "" "" "SOURCES;LIBRARIES")
	add_executable(${name} ${name}/main.cpp ${program_SOURCES})
	unixdemos_c_linked(${name})
	unixdemos_counted(${name})
	target_link_libraries(${name} PRIVATE ${program_LIBRARIES})
	# Its --version gives the package's version; common/ holds the options'
	# answer.
	target_compile_definitions(${name} PRIVATE UNIXDEMOS_VERSION="${PROJECT_VERSION}")
	target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/common)
	add_manual_page(${name} ${name}/${name}.1)
	if(UNIXDEMOS_INSTALL)
		install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
	endif()
	set(UNIXDEMOS_PROGRAMS ${UNIXDEMOS_PROGRAMS} ${name} PARENT_SCOPE)
endfunction()
