# The build's own flags beyond the warnings: paths, hardening, sanitizers and
# static linking, each added to every compile or link after the builder's
# CMAKE_<LANG>_FLAGS.

include(CheckCXXCompilerFlag)
include(CheckPIESupported)

# Debug information names the sources relative to the source folder and the
# build folder, so the programs, and the build IDs that ld computes over
# them, do not depend on where the tree was built. The build folder comes
# last: the compiler tries the last mapping first, and it is often inside the
# source folder. dpkg-buildflags maps the source folder already, as the
# build does: that flag is not given twice.
separate_arguments(builder_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
if(NOT "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=." IN_LIST builder_flags)
	add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.)
endif()
add_compile_options(-ffile-prefix-map=${CMAKE_BINARY_DIR}=build)

# unixdemos_builder_chose(variable regex): sets variable when the builder's
# own flags name what the regex matches, so that the builder's choice stands.
function(unixdemos_builder_chose variable regex)
	set(${variable} OFF PARENT_SCOPE)
	string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
	foreach(flags "${CMAKE_CXX_FLAGS}" "${CMAKE_CXX_FLAGS_${config}}" "${CMAKE_EXE_LINKER_FLAGS}")
		if(flags MATCHES "${regex}")
			set(${variable} ON PARENT_SCOPE)
		endif()
	endforeach()
endfunction()

if(UNIXDEMOS_HARDENING)
	# As dpkg-buildflags gives them for hardening=+all, where the builder's
	# flags do not already decide. The fortified functions need the
	# optimiser, which the Debug configuration does not run.
	unixdemos_builder_chose(chosen "_FORTIFY_SOURCE")
	if(NOT chosen)
		set(optimised $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
		add_compile_options($<${optimised}:-U_FORTIFY_SOURCE> $<${optimised}:-D_FORTIFY_SOURCE=3>)
	endif()
	unixdemos_builder_chose(chosen "-f(no-)?stack-protector")
	if(NOT chosen)
		add_compile_options(-fstack-protector-strong)
	endif()
	unixdemos_builder_chose(chosen "-f(no-)?stack-clash-protection")
	check_cxx_compiler_flag(-fstack-clash-protection UNIXDEMOS_HAS_STACK_CLASH)
	if(NOT chosen AND UNIXDEMOS_HAS_STACK_CLASH)
		add_compile_options(-fstack-clash-protection)
	endif()
	# Control-flow protection is x86's; arm64 has branch protection instead.
	unixdemos_builder_chose(chosen "-fcf-protection|-mbranch-protection")
	check_cxx_compiler_flag(-fcf-protection UNIXDEMOS_HAS_CF_PROTECTION)
	check_cxx_compiler_flag(-mbranch-protection=standard UNIXDEMOS_HAS_BRANCH_PROTECTION)
	if(chosen)
	elseif(UNIXDEMOS_HAS_CF_PROTECTION)
		add_compile_options(-fcf-protection)
	elseif(UNIXDEMOS_HAS_BRANCH_PROTECTION)
		add_compile_options(-mbranch-protection=standard)
	endif()
	# A static PIE is position-independent already (below); -pie would
	# make it dynamic again.
	if(NOT UNIXDEMOS_STATIC_PIE)
		set(CMAKE_POSITION_INDEPENDENT_CODE ON)
		check_pie_supported()
	endif()
	unixdemos_builder_chose(chosen "-z,relro")
	if(NOT chosen)
		add_link_options(LINKER:-z,relro)
	endif()
	unixdemos_builder_chose(chosen "-z,now")
	if(NOT chosen)
		add_link_options(LINKER:-z,now)
	endif()
endif()

if(UNIXDEMOS_SANITIZE)
	add_compile_options(-O1 -fno-omit-frame-pointer -fsanitize=address,undefined
		-fno-sanitize-recover=all)
	add_link_options(-fsanitize=address,undefined)
endif()

if(UNIXDEMOS_STATIC_PIE)
	add_compile_options(-fPIE)
	add_link_options(-static-pie)
endif()
