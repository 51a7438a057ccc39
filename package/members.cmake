# Run by cpack once the package is made: CPack's ar writer gives each member
# of the .deb the mode of the file it was made from, which follows the
# builder's umask. Each member's mode becomes 100644, as dpkg-deb writes it.
#
# An ar member's header is 60 bytes: name 16, time 12, owner 6, group 6,
# mode 8, size 10 and a 2-byte end; its data follows, padded to an even
# length, and the first header comes after the 8-byte "!<arch>\n".
set(mode ${CMAKE_CURRENT_BINARY_DIR}/unixdemos-ar-mode)
file(WRITE ${mode} "100644  ")
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
	if(NOT deb MATCHES "\\.deb$")
		continue()
	endif()
	file(SIZE ${deb} end)
	set(at 8)
	while(at LESS end)
		file(READ ${deb} header OFFSET ${at} LIMIT 60)
		string(SUBSTRING "${header}" 48 10 size)
		string(STRIP "${size}" size)
		if(NOT size MATCHES "^[0-9]+$")
			message(FATAL_ERROR "${deb}: no ar member's header at byte ${at}")
		endif()
		math(EXPR mode_at "${at} + 40")
		execute_process(COMMAND dd if=${mode} of=${deb} bs=1 seek=${mode_at} conv=notrunc status=none
			COMMAND_ERROR_IS_FATAL ANY)
		math(EXPR at "${at} + 60 + ${size} + ${size} % 2")
	endwhile()
endforeach()
file(REMOVE ${mode})
