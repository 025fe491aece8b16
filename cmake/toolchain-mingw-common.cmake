# What both Windows cross builds share (cmake/toolchain-mingw64.cmake and
# cmake/toolchain-mingw32.cmake set UPK_MINGW_TRIPLET and the processor first).
set(CMAKE_C_COMPILER ${UPK_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${UPK_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${UPK_MINGW_TRIPLET}-windres)

# Headers and libraries only from the mingw tree (and prefixes the caller adds,
# such as a GoogleTest built with this toolchain); programs from the host.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${UPK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The header-only libraries come from the host's packages, through configs that
# expose their headers alone: the host's own config would add /usr/include,
# whose C library headers must never reach this compiler.
set(CLI11_DIR ${CMAKE_CURRENT_LIST_DIR}/cross CACHE PATH "CLI11 for the cross build")
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/cross CACHE PATH "nlohmann-json for the cross build")
set(Boost_DIR ${CMAKE_CURRENT_LIST_DIR}/cross CACHE PATH "Boost's headers for the cross build")

# A program that runs on a bare Windows: the compiler's runtimes and winpthreads
# linked in, only the system's own DLLs imported.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
