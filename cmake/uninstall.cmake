# Uninstalling. Each install outside the build folder adds to a record in
# the build folder, install_record.txt, where it wrote: each file with its
# SHA-256, the folders it made, those that did not exist before it, and the
# identity (device, inode and birth time) of every folder on the path of a
# file it wrote, all under DESTDIR when the install had one. `cmake -P
# build/release/uninstall.cmake` removes each file that is still the one
# the install wrote, in folders that are still the ones it wrote into, then
# those folders it made once they are empty, and nothing else.
#
# Before anything is written, the install stops when the build folder lacks
# a file that it would install, or when DESTDIR or the prefix holds a
# character that the record cannot carry; a relative DESTDIR or prefix is
# taken from the working folder, as CMake would write there, and made
# absolute, and the folders that already exist on it are resolved, so that
# the record names no symbolic link. It stops too when a folder it would
# write into, below the prefix (or below DESTDIR), is a symbolic link or
# lies under one, or lies in the build folder.
#
# Include this before the first install rule, and call
# unixdemos_install_record_end() after the last.

set(UNIXDEMOS_INSTALL_RECORD ${CMAKE_BINARY_DIR}/install_record.txt)

# The install scripts run with CMake's oldest policies; the record's code
# asks for the ones it uses (IN_LIST).
set(code [[
cmake_policy(SET CMP0057 NEW)
set(record "@UNIXDEMOS_INSTALL_RECORD@")
set(binary_dir "@CMAKE_BINARY_DIR@")

# unixdemos_refuse(reason): stops the install, which has written nothing,
# with the reason in one line (CMake would wrap an error's text).
function(unixdemos_refuse reason)
	message(NOTICE "unixdemos: ${reason}")
	message(FATAL_ERROR "nothing was installed")
endfunction()

# The record is a line for each path, read back as a CMake list.
set(unixdemos_given "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
if(unixdemos_given MATCHES "[]\n;[\\]")
	string(REPLACE "\n" "\\n" shown "${unixdemos_given}")
	unixdemos_refuse("cannot install into ${shown}: a newline, ';', '[', ']' or '\\' in DESTDIR or the prefix cannot be recorded for the uninstall")
endif()

# unixdemos_absolute(variable resolve): the path in variable made absolute
# from the working folder, without . or .. or a slash at the end; when
# resolve is ON, the folders of it that exist are resolved too. Empty stays
# empty.
function(unixdemos_absolute variable resolve)
	set(path "${${variable}}")
	if(path STREQUAL "")
		return()
	endif()
	if(NOT IS_ABSOLUTE "${path}")
		execute_process(COMMAND pwd -P OUTPUT_VARIABLE here OUTPUT_STRIP_TRAILING_WHITESPACE)
		set(path "${here}/${path}")
	endif()
	cmake_path(NORMAL_PATH path)
	string(REGEX REPLACE "(.)/$" "\\1" path "${path}")
	if(resolve)
		set(rest "")
		set(existing "${path}")
		while(NOT EXISTS "${existing}")
			get_filename_component(name "${existing}" NAME)
			set(rest "/${name}${rest}")
			get_filename_component(existing "${existing}" DIRECTORY)
		endwhile()
		file(REAL_PATH "${existing}" existing)
		string(REGEX REPLACE "^/$" "" existing "${existing}")
		set(path "${existing}${rest}")
	endif()
	set(${variable} "${path}" PARENT_SCOPE)
endfunction()
set(unixdemos_destdir "$ENV{DESTDIR}")
unixdemos_absolute(unixdemos_destdir ON)
set(ENV{DESTDIR} "${unixdemos_destdir}")
# An empty prefix is "/", from which the install script took the slash.
# Under DESTDIR the prefix is a path of the staged tree, not of this
# system, and is not resolved.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "")
	if(unixdemos_destdir STREQUAL "")
		unixdemos_absolute(CMAKE_INSTALL_PREFIX ON)
	else()
		unixdemos_absolute(CMAKE_INSTALL_PREFIX OFF)
	endif()
endif()
# What the install scripts copy, each with the folder it goes to.
file(GLOB_RECURSE scripts "${binary_dir}/cmake_install.cmake")
list(FILTER scripts EXCLUDE REGEX "/_CPack_Packages/")
set(unixdemos_destinations)
foreach(script IN LISTS scripts)
	file(READ "${script}" text)
	string(REGEX MATCHALL "file\\(INSTALL DESTINATION \"[^\"]*\"[^)]*\\)" copies "${text}")
	foreach(copy IN LISTS copies)
		string(REGEX MATCH "DESTINATION \"([^\"]*)\"" _ "${copy}")
		list(APPEND unixdemos_destinations "${CMAKE_MATCH_1}")
		string(REGEX REPLACE "^.* FILES" "" sources "${copy}")
		string(REGEX MATCHALL "\"[^\"]+\"" sources "${sources}")
		foreach(source IN LISTS sources)
			string(REPLACE "\"" "" source "${source}")
			if(NOT EXISTS "${source}")
				unixdemos_refuse("${source} is not built yet: run cmake --build ${binary_dir} first, then install")
			endif()
		endforeach()
	endforeach()
endforeach()

# The install writes through no symbolic link below the prefix (or below
# DESTDIR), which could lead out of it, where the record could not follow
# its files, and nowhere in the build folder, whose own files an uninstall
# could not tell from the install's. The prefix and DESTDIR are resolved
# already, so the folders below them name the real paths.
set(unixdemos_where "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(unixdemos_shown "${unixdemos_where}")
if(unixdemos_shown STREQUAL "")
	set(unixdemos_shown "/")
endif()
set(unixdemos_top "$ENV{DESTDIR}")
if(unixdemos_top STREQUAL "")
	set(unixdemos_top "${CMAKE_INSTALL_PREFIX}")
endif()
file(REAL_PATH "${binary_dir}" unixdemos_build)
set(unixdemos_places)
foreach(destination IN LISTS unixdemos_destinations)
	string(REPLACE "\${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_PREFIX}" place "${destination}")
	set(place "$ENV{DESTDIR}${place}")
	list(APPEND unixdemos_places "${place}")
	set(folder "${place}")
	while(NOT folder STREQUAL unixdemos_top AND NOT folder STREQUAL "/")
		if(IS_SYMLINK "${folder}")
			unixdemos_refuse("cannot install into ${unixdemos_shown}: ${folder} is a symbolic link; the install writes through no link, which would put its files where the link leads, out of the prefix and of the uninstall's reach")
		endif()
		get_filename_component(folder "${folder}" DIRECTORY)
	endwhile()
	string(FIND "${place}/" "${unixdemos_build}/" at)
	if(at EQUAL 0)
		unixdemos_refuse("cannot install into ${unixdemos_shown}: it would write into the build folder ${unixdemos_build}, whose own files an uninstall could not tell from the install's")
	endif()
endforeach()
if(NOT unixdemos_where STREQUAL unixdemos_given)
	message(STATUS "Installing into ${unixdemos_where}")
endif()

# The folders that the install is about to make.
set(unixdemos_folders)
foreach(folder IN LISTS unixdemos_places)
	while(NOT EXISTS "${folder}" AND NOT IS_SYMLINK "${folder}")
		list(APPEND unixdemos_folders "${folder}")
		get_filename_component(folder "${folder}" DIRECTORY)
	endwhile()
endforeach()
]])
string(CONFIGURE "${code}" code @ONLY)
install(CODE "${code}")

function(unixdemos_install_record_end)
	install(CODE [[
cmake_policy(SET CMP0057 NEW)
# The manifest names the files without DESTDIR; the record names them
# where they were written. A file written again replaces its entry, and
# a folder's identity now replaces the one recorded before.
set(written)
set(entries "destdir $ENV{DESTDIR}")
set(on_paths)
foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
	set(path "$ENV{DESTDIR}${file}")
	file(SHA256 "${path}" sum)
	list(APPEND written "${path}")
	list(APPEND entries "file ${sum} ${path}")
	get_filename_component(folder "${path}" DIRECTORY)
	while(NOT folder STREQUAL "/" AND NOT folder IN_LIST on_paths)
		list(APPEND on_paths "${folder}")
		get_filename_component(folder "${folder}" DIRECTORY)
	endwhile()
endforeach()
execute_process(COMMAND stat --printf "%d:%i:%W\\n" -- ${on_paths}
	OUTPUT_VARIABLE identities RESULT_VARIABLE failed)
string(REGEX MATCHALL "[^\n]+" identities "${identities}")
list(LENGTH on_paths count)
list(LENGTH identities got)
if(NOT failed EQUAL 0 OR NOT got EQUAL count)
	message(FATAL_ERROR "unixdemos: cannot record the folders of the install: stat failed")
endif()
foreach(folder identity IN ZIP_LISTS on_paths identities)
	list(APPEND entries "identity ${identity} ${folder}")
endforeach()
if(EXISTS "${record}")
	file(READ "${record}" earlier)
	string(REGEX MATCHALL "[^\n]+" earlier "${earlier}")
	foreach(entry IN LISTS earlier)
		if(entry MATCHES "^file [0-9a-f]+ (.*)$" AND CMAKE_MATCH_1 IN_LIST written)
			continue()
		endif()
		if(entry MATCHES "^identity [^ ]+ (.*)$" AND CMAKE_MATCH_1 IN_LIST on_paths)
			continue()
		endif()
		list(APPEND entries "${entry}")
	endforeach()
endif()
foreach(folder IN LISTS unixdemos_folders)
	list(APPEND entries "folder ${folder}")
endforeach()
list(REMOVE_DUPLICATES entries)
list(JOIN entries "\n" text)
file(WRITE "${record}" "${text}\n")
]])
	configure_file(${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake.in ${CMAKE_BINARY_DIR}/uninstall.cmake @ONLY)
endfunction()
