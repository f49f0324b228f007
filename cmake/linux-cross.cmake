# SPDX-License-Identifier: MIT
# Static Linux programs for another (or this) machine with Debian's cross toolchains:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/linux-cross.cmake -DTUNSKEL_TARGET=aarch64-linux-gnu ...
# TUNSKEL_TARGET is the GNU triplet (x86_64-linux-gnu, aarch64-linux-gnu, arm-linux-gnueabihf,
# s390x-linux-gnu); its g++ is g++-TRIPLET. The programs link the C library in, so they run on any
# Linux of that architecture, and run here through the matching qemu-user program.
if(NOT TUNSKEL_TARGET)
  message(FATAL_ERROR "Set TUNSKEL_TARGET to a GNU triplet, such as aarch64-linux-gnu")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TUNSKEL_TARGET)
string(REGEX REPLACE "-.*" "" processor "${TUNSKEL_TARGET}")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${processor})
set(CMAKE_C_COMPILER ${TUNSKEL_TARGET}-gcc)
set(CMAKE_CXX_COMPILER ${TUNSKEL_TARGET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${TUNSKEL_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Wholly static. Not position-independent: Debian's static C++ runtime (libstdc++.a) is not built
# for that, and a -static-pie program made with it crashes at its start.
set(TUNSKEL_STATIC_LINK -static)

# The emulator runs the programs built here for another machine (qemu-aarch64, qemu-arm, ...).
if(NOT processor STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${processor})
endif()
