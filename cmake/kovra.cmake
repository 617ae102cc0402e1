# kovra_add_external(<name> SOURCES ... [LIBS ...])
#   Builds the plug-in kovra.<name>.so into the externals folder: hidden
#   visibility (only `main` is exported), its own copy of the common support,
#   linked against the host library.
function(kovra_add_external name)
  cmake_parse_arguments(K "" "" "SOURCES;LIBS" ${ARGN})
  set(target kovra.${name})
  add_library(${target} MODULE ${K_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME kovra.${name}
    LIBRARY_OUTPUT_DIRECTORY ${KOVRA_EXTERNALS_DIR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  # glibc keeps a library with STB_GNU_UNIQUE symbols (which only g++ emits)
  # loaded for ever; plug-ins must unload so their static destructors run.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  target_link_libraries(${target} PRIVATE ${K_LIBS} kovra_common kovrahost)
  target_link_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wl,--no-undefined>)
  add_dependencies(kovra_externals ${target})
  # The package's own classes (not the host's test plug-ins), for the tests
  # that go through every class.
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "^${PROJECT_SOURCE_DIR}/src(/|$)")
    set_property(GLOBAL APPEND PROPERTY KOVRA_PACKAGE_EXTERNALS ${target})
  endif()
endfunction()

# kovra_add_support_library(<name> SOURCES ... [LIBS ...])
#   Code that several plug-ins carry, each its own copy (static, PIC, hidden).
function(kovra_add_support_library name)
  cmake_parse_arguments(K "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${K_SOURCES})
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  target_link_libraries(${name} PUBLIC ${K_LIBS} kovrahost)
endfunction()

# Every test and fuzz program carries the sanitizers' suppressions.
set(KOVRA_SANITIZER_SUPPRESSIONS ${CMAKE_SOURCE_DIR}/tests/support/sanitizer_suppressions.cpp)

# Test programs' own code is driving code, not code under test (the host and
# the plug-ins keep the build's optimisation): -O1 compiles it in about half the
# time. At -O1, g++ 12 reports copies out of bounds in initializer lists of
# strings that do not happen (its -Warray-bounds and -Wstringop-overflow false
# positives), so those checks are left to the -O2 code. Their precompiled
# header is made with the same options.
set(KOVRA_TEST_COMPILE_OPTIONS $<$<CONFIG:RelWithDebInfo,Release>:-O1>
    $<$<AND:$<CONFIG:RelWithDebInfo,Release>,$<CXX_COMPILER_ID:GNU>>:-Wno-array-bounds>
    $<$<AND:$<CONFIG:RelWithDebInfo,Release>,$<CXX_COMPILER_ID:GNU>>:-Wno-stringop-overflow>)

# kovra_add_test(<name> SOURCES ... [LIBS ...] [THREADED])
#   A GoogleTest program. THREADED marks suites that also run under TSan (the
#   target kovra_threaded_tests builds just those). Externals are loaded from
#   the externals folder, never linked in. Every test program reuses one
#   precompiled header of the test framework and the standard library
#   (tests/support), which most of a test file's compile time would otherwise
#   go to.
function(kovra_add_test name)
  cmake_parse_arguments(K "THREADED" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${K_SOURCES} ${KOVRA_SANITIZER_SUPPRESSIONS})
  target_link_libraries(${name} PRIVATE ${K_LIBS} kovra_test_support GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_options(${name} PRIVATE ${KOVRA_TEST_COMPILE_OPTIONS})
  target_precompile_headers(${name} REUSE_FROM kovra_test_pch)
  add_dependencies(${name} kovra_externals)
  set(properties TIMEOUT 300)
  if(K_THREADED)
    list(APPEND properties LABELS threaded)
    add_dependencies(kovra_threaded_tests ${name})
  endif()
  # Listing a program's tests is the first thing ctest does with it; a loaded
  # machine running a sanitizer build can take several seconds for that.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES ${properties}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# kovra_add_subfolders(<first>)
#   Adds every folder beside the calling CMakeLists.txt, <first> before the
#   rest (alphabetical). A folder without a CMakeLists.txt stops the configure,
#   so nothing is silently left out of the build.
function(kovra_add_subfolders first)
  file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  set(folders)
  foreach(entry ${entries})
    if(IS_DIRECTORY ${entry})
      if(NOT EXISTS ${entry}/CMakeLists.txt)
        message(FATAL_ERROR "${entry} has no CMakeLists.txt; every folder here must build")
      endif()
      get_filename_component(name ${entry} NAME)
      list(APPEND folders ${name})
    endif()
  endforeach()
  if(NOT first IN_LIST folders)
    message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${first} is missing")
  endif()
  list(REMOVE_ITEM folders ${first})
  list(SORT folders)
  foreach(name ${first} ${folders})
    add_subdirectory(${name})
  endforeach()
endfunction()

# kovra_credit_commissioner(<setting> <name>...)
#   The credit lines of kovra.<name>... name the commissioner held in the
#   cache setting <setting> (KOVRA_COMMISSIONER in the source; credits.h
#   gives none where a plug-in's build sets nothing).
function(kovra_credit_commissioner setting)
  set(${setting} "the kovra project" CACHE STRING "Commissioner named in the credit lines of ${ARGN}")
  foreach(name ${ARGN})
    target_compile_definitions(kovra.${name} PRIVATE KOVRA_COMMISSIONER="${${setting}}")
  endforeach()
endfunction()
