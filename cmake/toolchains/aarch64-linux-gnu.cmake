# Cross build for 64-bit ARM Linux (aarch64-linux-gnu) with Debian's cross
# compiler and the arm64 multiarch development packages
# (scripts/install-cross-deps.sh installs both):
#
#   cmake -S . -B build/aarch64 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
#
# ctest runs the arm64 test programs under qemu-user; no binfmt registration
# is needed. A test that starts an arm64 program of its own is handed a
# launcher script that runs it under qemu too (nalo_runnable_program in
# cmake/emulatedTests.cmake).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(NALO_CROSS_TRIPLET aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${NALO_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${NALO_CROSS_TRIPLET}-g++)

# Debian multiarch: arm64 libraries live in /usr/lib/aarch64-linux-gnu and
# their headers in /usr/include (with /usr/include/aarch64-linux-gnu); the
# cross compiler's own runtime in /usr/aarch64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE ${NALO_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${NALO_CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers with the arm64 .pc files only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${NALO_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Run arm64 programs (tests, test discovery) under qemu-user. The arm64 loader
# and libraries come from the multiarch packages under /, so no -L prefix.
find_program(NALO_QEMU_AARCH64 qemu-aarch64)
if(NALO_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NALO_QEMU_AARCH64})
endif()
