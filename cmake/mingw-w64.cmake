# Toolchain file: Windows x64 with Debian 12's mingw-w64 (POSIX thread model); test programs run
# under wine.
#
#   cmake -S . -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DMINGW_DEPS_PREFIX=<cache>/x86_64-w64-mingw32
#
# MINGW_DEPS_PREFIX is the prefix that scripts/windows-deps.sh fills (static OpenSSL, RE2, zlib,
# libpng, libqrencode, utf8proc, GoogleTest, and a link to Debian's Boost headers); it may also
# come from the environment variable of that name. scripts/build-windows.sh does all of this.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MINGW_TRIPLET x86_64-w64-mingw32)

# The -posix compilers: with Debian's default win32 thread model GCC 12's libstdc++ has no
# std::thread, std::mutex or std::condition_variable, and code built with one model must not
# be linked with libraries built with the other.
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

if(NOT MINGW_DEPS_PREFIX AND DEFINED ENV{MINGW_DEPS_PREFIX})
  set(MINGW_DEPS_PREFIX "$ENV{MINGW_DEPS_PREFIX}")
endif()
# try_compile() projects read this file again: hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MINGW_DEPS_PREFIX)

# Search the mingw-w64 headers and import libraries (/usr/<triplet>) and the dependency prefix
# only, never the build machine's /usr/include or /usr/lib.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
if(MINGW_DEPS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${MINGW_DEPS_PREFIX}")
  list(APPEND CMAKE_PREFIX_PATH "${MINGW_DEPS_PREFIX}")
  set(OPENSSL_ROOT_DIR "${MINGW_DEPS_PREFIX}")
  set(ZLIB_ROOT "${MINGW_DEPS_PREFIX}")
  set(Boost_INCLUDE_DIR "${MINGW_DEPS_PREFIX}/include")
  # pkg-config sees the prefix's .pc files and nothing of the build machine.
  set(ENV{PKG_CONFIG_LIBDIR} "${MINGW_DEPS_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static libraries only, so that the .exe needs no DLL besides the system's: an import library
# such as a libz.dll.a beside libz.a must never be picked.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)
set(Boost_USE_STATIC_LIBS ON)
set(Boost_NO_BOOST_CMAKE ON)  # header-only use: FindBoost finds the headers

# Windows 10 API level; Asio reads _WIN32_WINNT.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
# One self-contained .exe: no libgcc, libstdc++ or libwinpthread DLL to ship.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs (ctest, gtest_discover_tests) run under wine. Debian 12 keeps the 64-bit
# loader in /usr/lib/wine/wine64, off the search path; /usr/bin/wine is a wrapper that also
# works.
find_program(MINGW_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(NOT MINGW_WINE64)
  find_program(MINGW_WINE64 NAMES wine NO_CMAKE_FIND_ROOT_PATH)
endif()
if(MINGW_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${MINGW_WINE64}")
endif()
# Tests are listed when ctest runs, not after each link: building needs no wine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
