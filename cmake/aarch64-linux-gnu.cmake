# Builds for 64-bit Arm with Debian's cross compiler (g++-aarch64-linux-gnu);
# what is built runs under qemu-user (qemu-aarch64) with the target's C
# library from /usr/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(triple aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${triple}-gcc)
set(CMAKE_CXX_COMPILER ${triple}-g++)
# The target's libseccomp, which the suite needs, is not in the cross
# compiler's folder: Debian's package of it for the target (libseccomp-dev
# and libseccomp2 of arm64), unpacked into a folder of its own, named by
# UNIXDEMOS_TARGET_ROOT, as .ci/steps/aarch64 does.
set(UNIXDEMOS_TARGET_ROOT "" CACHE PATH "A folder of the target's libraries, unpacked from its Debian packages")
set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${UNIXDEMOS_TARGET_ROOT})
set(CMAKE_LIBRARY_ARCHITECTURE ${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR} -L /usr/${triple})

# GoogleTest as packaged is built for the build machine; the suite builds
# the target's from the sources that libgtest-dev ships.
set(UNIXDEMOS_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build for the target")
