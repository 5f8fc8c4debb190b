# Cross-compiling for 64-bit Windows 10 with Debian's mingw-w64 (the posix thread model, whose
# libstdc++ has std::thread and std::jthread), linked statically: the programs need no DLL beyond
# those of Windows itself.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DAGENT_WINDOWS_DEPS=<prefix> ...
#
# AGENT_WINDOWS_DEPS is the prefix that scripts/windows-deps.sh fills with the libraries built for
# Windows (it prints it with --print-prefix); Debian's own mingw-w64 folder (zlib) is searched too.
# Programs (protoc, pkg-config) are the build machine's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(AGENT_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${AGENT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${AGENT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${AGENT_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${AGENT_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${AGENT_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# try_compile projects read this file again: hand the prefix on to them.
if(NOT AGENT_WINDOWS_DEPS AND DEFINED ENV{AGENT_WINDOWS_DEPS})
  set(AGENT_WINDOWS_DEPS "$ENV{AGENT_WINDOWS_DEPS}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES AGENT_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${AGENT_MINGW_TRIPLE})
if(AGENT_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${AGENT_WINDOWS_DEPS}")
  # pkg-config runs at configure time; it sees only the Windows prefix.
  set(ENV{PKG_CONFIG_LIBDIR} "${AGENT_WINDOWS_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The Windows version the programs need (Windows 10), for the system headers and every library.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")

# Everything static: libgcc, libstdc++ and winpthread included.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(ZLIB_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS ON)
set(Protobuf_USE_STATIC_LIBS ON)
set(CURL_USE_STATIC_LIBS ON)

# The test programs run under Wine, in the prefix of this build tree that scripts/test-windows.sh
# prepares.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh ${CMAKE_BINARY_DIR}/wine)
endif()
