# What both mingw-w64 cross builds share; a toolchain file sets
# CDDB_MINGW_ARCH (x86_64 or i686) and includes this.
# The -posix compilers carry std::thread and std::mutex; the -win32 ones do
# not with GCC 12.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${CDDB_MINGW_ARCH})
set(CMAKE_C_COMPILER ${CDDB_MINGW_ARCH}-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER ${CDDB_MINGW_ARCH}-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER ${CDDB_MINGW_ARCH}-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${CDDB_MINGW_ARCH}-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Test programs run under Wine; scripts/test-windows gives each run a fresh prefix.
find_program(CDDB_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CDDB_WINE})
# Static runtimes: the programs and cddb.dll import only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
# GCC 12 reports false -Wrestrict and -Wmaybe-uninitialized inside
# std::string at -O3 (GCC bug 105329 and kin); they would stop a -Werror
# build. The Linux builds keep both warnings.
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict -Wno-maybe-uninitialized")
