# Cross-compiles the host engine's own build for Linux on aarch64 with
# Debian's cross toolchain (g++-aarch64-linux-gnu, whose C and C++ libraries
# sit in its own folders) against the arm64 libraries that scripts/setup
# unpacks into VANTORY_AARCH64_LIBRARIES: libraries, headers and packages
# are looked up only there, so nothing of this machine's x86-64 ones is linked.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# try_compile projects read this file again: they get the folder from here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VANTORY_AARCH64_LIBRARIES)
set(CMAKE_FIND_ROOT_PATH ${VANTORY_AARCH64_LIBRARIES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
