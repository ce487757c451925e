# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix thread model, which
# std::thread and std::mutex need). scripts/build-windows.sh passes this file.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(FERNHOLD_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${FERNHOLD_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${FERNHOLD_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${FERNHOLD_MINGW_TRIPLE}-windres)

# The target's libraries: the mingw sysroot and whatever the build script built for the target
# (FERNHOLD_WINDOWS_PREFIX: libzip and GoogleTest). Programs are the build machine's own.
set(CMAKE_FIND_ROOT_PATH /usr/${FERNHOLD_MINGW_TRIPLE} ${FERNHOLD_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Keep the prefix visible to try_compile projects too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FERNHOLD_WINDOWS_PREFIX)

# Static programs: the runtime (libstdc++, libgcc, winpthread) and every library inside the
# .exe, so it runs from any folder without DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# find_library and pkg-config targets would pick the import libraries (.dll.a) of the packaged
# ones (zlib, libgcrypt); the static archives go into the program instead. CMake's Windows
# platform file sets the suffixes after this file, so they are set once project() has run.
set(CMAKE_PROJECT_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/mingw-w64-static.cmake)
