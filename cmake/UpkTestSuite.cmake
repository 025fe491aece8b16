# upk_test_suite(NAME <folder> LIBS <targets...>
#                [SOURCES <files...>] [POSIX_SOURCES <files...>] [WIN_SOURCES <files...>]
#                [POSIX_ONLY] [THREADED] [QT] [RUNS_UPK] [ENVIRONMENT <NAME=value...>])
# One test program, test_<folder>, from the files named (relative to <folder>):
# SOURCES on every system, POSIX_SOURCES everywhere but Windows, WIN_SOURCES on
# Windows alone; POSIX_ONLY leaves the whole suite out on Windows. A suite that
# has no files on this system, or whose libraries are not part of this build, is
# left out.
#   THREADED     labelled "threaded" beside its folder; all UPK_THREADED_ONLY builds
#   QT           links Qt Test and brings its own main (the application object first)
#   RUNS_UPK     starts the upk program: built first, its path in UPK_BIN
#   ENVIRONMENT  set for each of the suite's tests
# Natively each test of the program is a ctest test of its own; in a cross build
# the program is one test, run through CMAKE_CROSSCOMPILING_EMULATOR when that is set.
function(upk_test_suite)
  cmake_parse_arguments(PARSE_ARGV 0 arg "POSIX_ONLY;THREADED;QT;RUNS_UPK" "NAME"
    "SOURCES;POSIX_SOURCES;WIN_SOURCES;LIBS;ENVIRONMENT")
  if(NOT arg_NAME OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "upk_test_suite(${arg_NAME}): no NAME, or unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(arg_POSIX_ONLY AND arg_WIN_SOURCES)
    message(FATAL_ERROR "upk_test_suite(${arg_NAME}): a POSIX_ONLY suite has no WIN_SOURCES")
  endif()
  set(folder ${arg_NAME})
  set(program test_${folder})
  # Every file named here counts as listed, whatever this build leaves out.
  foreach(file ${arg_SOURCES} ${arg_POSIX_SOURCES} ${arg_WIN_SOURCES})
    set_property(GLOBAL APPEND PROPERTY UPK_LISTED_TEST_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/${file})
  endforeach()

  if(UPK_THREADED_ONLY AND NOT arg_THREADED)
    return()
  endif()
  if(WIN32 AND arg_POSIX_ONLY)
    return()
  endif()
  foreach(lib ${arg_LIBS})
    if(NOT TARGET ${lib} AND NOT lib MATCHES "::")
      return()
    endif()
  endforeach()

  set(sources ${arg_SOURCES})
  if(WIN32)
    list(APPEND sources ${arg_WIN_SOURCES})
  else()
    list(APPEND sources ${arg_POSIX_SOURCES})
  endif()
  if(NOT sources)
    return()
  endif()
  list(TRANSFORM sources PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/)
  # A file named *_posix.cpp or *_win.cpp belongs in its own system's list.
  upk_platform_sources(kept ${sources})
  set(misplaced ${sources})
  if(kept)
    list(REMOVE_ITEM misplaced ${kept})
  endif()
  if(misplaced)
    message(FATAL_ERROR "upk_test_suite(${folder}): listed for a system its name rules out: ${misplaced}")
  endif()

  add_executable(${program} ${sources})
  target_include_directories(${program} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${program} PRIVATE ${arg_LIBS} GTest::gtest GTest::gmock)
  if(arg_QT)
    find_package(Qt6 REQUIRED COMPONENTS Test)
    target_link_libraries(${program} PRIVATE Qt6::Test)
  else()
    target_link_libraries(${program} PRIVATE GTest::gtest_main)
  endif()
  if(arg_RUNS_UPK AND TARGET upk)
    add_dependencies(${program} upk)
    target_compile_definitions(${program} PRIVATE UPK_BIN="$<TARGET_FILE:upk>")
  endif()

  set(labels ${folder})
  if(arg_THREADED)
    list(APPEND labels threaded)
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Discovery would run the program at build time.
    add_test(NAME ${folder} COMMAND ${program})
    set_tests_properties(${folder} PROPERTIES LABELS "${labels}" TIMEOUT 120)
    if(arg_ENVIRONMENT)
      set_tests_properties(${folder} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}")
    endif()
  else()
    gtest_discover_tests(${program} TEST_LIST ${program}_tests DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120)
    # Discovery splits every property value at its ";", so the values that are lists
    # are given to the discovered tests by a script ctest reads after discovery's.
    set(properties "LABELS [==[${labels}]==]")
    if(arg_ENVIRONMENT)
      string(APPEND properties " ENVIRONMENT [==[${arg_ENVIRONMENT}]==]")
    endif()
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${program}_properties.cmake)
    file(WRITE ${script}
      "if(${program}_tests)\n"
      "  set_tests_properties(\${${program}_tests} PROPERTIES ${properties})\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# upk_check_test_sources_listed(): stops the configure when a test file in a suite's
# folder is named by no upk_test_suite, since such a file would never be built or run.
function(upk_check_test_sources_listed)
  file(GLOB present CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cpp)
  get_property(listed GLOBAL PROPERTY UPK_LISTED_TEST_SOURCES)
  if(listed)
    list(REMOVE_ITEM present ${listed})
  endif()
  if(present)
    message(FATAL_ERROR "test files named by no upk_test_suite: ${present}")
  endif()
endfunction()
