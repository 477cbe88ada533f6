# Cross build for 64-bit Windows with Debian's mingw-w64 GCC. The posix thread
# model is required: the default win32 variant has no std::thread or std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triplet}-windres)

# Look for libraries and headers of the target only, programs of the host only.
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 API level; the runtime is linked in so that the executables need no
# DLL beside them.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test discovery and ctest run the Windows executables through Wine, in a prefix
# of the build tree's own (tools/setup-windows-build creates it up front, since
# creating it takes longer than test discovery waits), with Wine's diagnostics
# silenced so that they never mix with a test's output.
# Without Wine the executables still build; only the tests cannot run here.
find_program(QUORVEX_WINE wine)
if(QUORVEX_WINE)
  set(QUORVEX_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${QUORVEX_WINE_PREFIX} WINEDEBUG=-all
      ${CMAKE_CURRENT_LIST_DIR}/../tests/wine/run-under-wine)
endif()
