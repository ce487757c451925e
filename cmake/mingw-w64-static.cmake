# Included after project() in the Windows cross build (see mingw-w64-x86_64.cmake): static
# archives only. The system's own import libraries are named .a too, so they are still found.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
