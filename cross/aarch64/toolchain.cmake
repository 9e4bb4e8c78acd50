# Cross-compiling the tree for AArch64 Linux with Debian's crossbuild-essential-arm64 against the private
# sysroot cross/aarch64/sysroot makes (-DPELVARO_AARCH64_SYSROOT=<dir>/root, or the same name in the
# environment). Programs are linked static: the cross compiler's own C library (the -cross package) is not
# the sysroot's, and a static program carries the one it was linked with, so qemu-aarch64 runs it without an
# arm64 loader on the host and CTest runs the tests through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT PELVARO_AARCH64_SYSROOT AND DEFINED ENV{PELVARO_AARCH64_SYSROOT})
  set(PELVARO_AARCH64_SYSROOT "$ENV{PELVARO_AARCH64_SYSROOT}")
endif()
if(NOT PELVARO_AARCH64_SYSROOT OR NOT EXISTS "${PELVARO_AARCH64_SYSROOT}/usr/include/stdio.h")
  message(FATAL_ERROR "PELVARO_AARCH64_SYSROOT must name the sysroot cross/aarch64/sysroot built (its root/)")
endif()
# try_compile() projects read this file again and need the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PELVARO_AARCH64_SYSROOT)

set(CMAKE_SYSROOT "${PELVARO_AARCH64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${PELVARO_AARCH64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)

