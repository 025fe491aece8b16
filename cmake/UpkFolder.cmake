# Platform-specific implementations are named *_posix.cpp / *_win.cpp: the Win32
# ones are built for Windows, the POSIX ones everywhere else.
# upk_platform_sources(OUT_VAR FILES...): FILES less those of the other system.
function(upk_platform_sources out_var)
  set(sources ${ARGN})
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_win\\.cpp$")
  endif()
  set(${out_var} ${sources} PARENT_SCOPE)
endfunction()

# upk_folder_sources(OUT_VAR): the *.cpp files of the current folder built on this system.
function(upk_folder_sources out_var)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  upk_platform_sources(sources ${sources})
  set(${out_var} ${sources} PARENT_SCOPE)
endfunction()

# upk_folder_library(NAME DEPS...): one static library from the folder's sources.
function(upk_folder_library name)
  upk_folder_sources(sources)
  if(sources)
    add_library(${name} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} ${scope} ${ARGN})
endfunction()
