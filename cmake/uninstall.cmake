# Uninstalling. Each install outside the build folder adds to a record in
# the build folder, install_record.txt, where it wrote: each file with its
# SHA-256, and the folders it made, those that did not exist before it, all
# under DESTDIR when the install had one. `cmake -P
# build/release/uninstall.cmake` removes each file that is still the one
# the install wrote, then those folders once they are empty, and nothing
# else. Installs into the build folder itself are not recorded.
#
# Include this before the first install rule, and call
# unixdemos_install_record_end() after the last.

set(UNIXDEMOS_INSTALL_RECORD ${CMAKE_BINARY_DIR}/install_record.txt)

# Before the first file is written: the folders that the install is about
# to make, read off the destinations of the install scripts.
set(code [[
set(record "@UNIXDEMOS_INSTALL_RECORD@")
set(binary_dir "@CMAKE_BINARY_DIR@")
set(unixdemos_prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
string(FIND "${unixdemos_prefix}/" "${binary_dir}/" at)
if(at EQUAL 0)
	set(unixdemos_recording OFF)
else()
	set(unixdemos_recording ON)
	set(unixdemos_folders)
	file(GLOB_RECURSE scripts "${binary_dir}/cmake_install.cmake")
	list(FILTER scripts EXCLUDE REGEX "/_CPack_Packages/")
	foreach(script IN LISTS scripts)
		file(STRINGS "${script}" lines REGEX "file\\(INSTALL DESTINATION \"")
		foreach(line IN LISTS lines)
			string(REGEX MATCH "DESTINATION \"([^\"]*)\"" _ "${line}")
			string(REPLACE "\${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_PREFIX}" folder "${CMAKE_MATCH_1}")
			set(folder "$ENV{DESTDIR}${folder}")
			while(NOT EXISTS "${folder}" AND NOT folder STREQUAL "/")
				list(APPEND unixdemos_folders "${folder}")
				get_filename_component(folder "${folder}" DIRECTORY)
			endwhile()
		endforeach()
	endforeach()
endif()
]])
string(CONFIGURE "${code}" code @ONLY)
install(CODE "${code}")

function(unixdemos_install_record_end)
	install(CODE [[
if(unixdemos_recording)
	# The manifest names the files without DESTDIR; the record names them
	# where they were written. A file written again replaces its entry.
	set(written)
	set(entries "destdir $ENV{DESTDIR}")
	foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
		set(path "$ENV{DESTDIR}${file}")
		file(SHA256 "${path}" sum)
		list(APPEND written "${path}")
		list(APPEND entries "file ${sum} ${path}")
	endforeach()
	if(EXISTS "${record}")
		file(STRINGS "${record}" earlier)
		foreach(entry IN LISTS earlier)
			if(entry MATCHES "^file [0-9a-f]+ (.*)$" AND CMAKE_MATCH_1 IN_LIST written)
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
endif()
]])
	configure_file(${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake.in ${CMAKE_BINARY_DIR}/uninstall.cmake @ONLY)
endfunction()
