include(${CMAKE_CURRENT_LIST_DIR}/windows_tests.cmake)

# agent_package(NAME <target> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# One static library per package folder: every .cpp of the folder but the *_test.cpp files.
# The *_test.cpp files become the object library <target>_test (the package's tests, compiled with
# what they link: the package, TEST_DEPS, GoogleTest). Every package's tests are linked into one
# GoogleTest executable, agent_unit_tests (agent_unit_tests() below), registered with CTest: one
# link and one test listing instead of one per package.
function(agent_package)
  cmake_parse_arguments(PKG "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  # Backend files: *_windows.cpp build only on Windows, *_posix.cpp everywhere else; so do their
  # tests, *_windows_test.cpp and *_posix_test.cpp.
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
    list(FILTER tests EXCLUDE REGEX "_posix_test\\.cpp$")
    agent_windows_tests(tests)
  else()
    list(FILTER sources EXCLUDE REGEX "_windows\\.cpp$")
    list(FILTER tests EXCLUDE REGEX "_windows_test\\.cpp$")
  endif()
  # In unity builds (AGENT_UNITY) the backend files compile alone: each is built on one platform
  # only, and its helpers often bear the names of the shared file's, so a batch that compiles on
  # one platform could fail on the other.
  set(backends ${sources} ${tests})
  list(FILTER backends INCLUDE REGEX "_(posix|windows)(_test)?\\.cpp$")
  if(backends)
    set_source_files_properties(${backends} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  if(sources)
    add_library(${PKG_NAME} STATIC ${sources})
    target_include_directories(${PKG_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${PKG_NAME} PUBLIC ${PKG_DEPS})
  else()
    add_library(${PKG_NAME} INTERFACE)
    target_include_directories(${PKG_NAME} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${PKG_NAME} INTERFACE ${PKG_DEPS})
  endif()
  if(tests AND AGENT_TESTS)
    add_library(${PKG_NAME}_test OBJECT ${tests})
    # PUBLIC: the executable that takes these objects links what they use.
    target_link_libraries(${PKG_NAME}_test PUBLIC ${PKG_NAME} ${PKG_TEST_DEPS} GTest::gmock GTest::gtest)
    agent_test_definitions(${PKG_NAME}_test)
    if(WIN32)
      target_compile_options(${PKG_NAME}_test PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/windows/posix_shims.h)
    endif()
    set_property(GLOBAL APPEND PROPERTY AGENT_UNIT_TEST_PARTS ${PKG_NAME}_test)
  endif()
endfunction()

# Where the tests find the sources and the built programs.
function(agent_test_definitions target)
  target_compile_definitions(${target} PRIVATE
    AGENT_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}" AGENT_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# agent_unit_tests(): the executable of every package's tests; called once, after the last package.
# Programs and tools that a package's tests run are dependencies of its <target>_test, and so are
# built before this executable.
function(agent_unit_tests)
  get_property(parts GLOBAL PROPERTY AGENT_UNIT_TEST_PARTS)
  if(NOT parts)
    return()
  endif()
  add_executable(agent_unit_tests)
  target_link_libraries(agent_unit_tests PRIVATE ${parts} GTest::gtest_main)
  set_target_properties(agent_unit_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(agent_unit_tests DISCOVERY_TIMEOUT 60)
endfunction()

# agent_precompiled_headers(): with AGENT_PCH, every target that compiles sources is compiled with a
# precompiled header of the heavy third-party headers: nlohmann-json, {fmt} and the standard
# library's, and for libraries that link GoogleTest (the packages' tests) GoogleTest's too. One
# header of each kind is made, by the targets agent_pch (libraries), agent_exe_pch (programs) and
# agent_test_pch (tests), and all targets of the kind share it. The header is only force-included:
# sources still include what they use. Called once, after the last target; a target that sets its
# own precompiled header, or compiles with options the shared ones lack (fuzzer instrumentation),
# keeps to itself.
function(agent_precompiled_headers)
  if(NOT AGENT_PCH)
    return()
  endif()
  set(common <nlohmann/json.hpp> <fmt/format.h>
    <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream> <functional> <map>
    <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <vector>)
  # Executables compile as position-independent executables, libraries as position-independent
  # code; a precompiled header serves one of the two, so executables have a header of their own.
  set(pch_dir ${CMAKE_BINARY_DIR}/pch)
  file(CONFIGURE OUTPUT ${pch_dir}/holder.cpp CONTENT "// Makes the precompiled header; nothing else.\n")
  file(CONFIGURE OUTPUT ${pch_dir}/holder_main.cpp CONTENT "// Makes the precompiled header.\nint main() { return 0; }\n")
  set(libs fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  add_library(agent_pch OBJECT ${pch_dir}/holder.cpp)
  target_link_libraries(agent_pch PRIVATE ${libs})
  target_precompile_headers(agent_pch PRIVATE ${common})
  add_executable(agent_exe_pch ${pch_dir}/holder_main.cpp)
  target_link_libraries(agent_exe_pch PRIVATE ${libs})
  target_precompile_headers(agent_exe_pch PRIVATE ${common})
  set(holders agent_pch agent_exe_pch)
  if(AGENT_TESTS)
    add_library(agent_test_pch OBJECT ${pch_dir}/holder.cpp)
    target_link_libraries(agent_test_pch PRIVATE ${libs} GTest::gmock GTest::gtest)
    agent_test_definitions(agent_test_pch)
    target_precompile_headers(agent_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${common})
    list(APPEND holders agent_test_pch)
  endif()

  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$" OR t IN_LIST holders)
        continue()
      endif()
      get_target_property(own ${t} PRECOMPILE_HEADERS)
      get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
      get_target_property(options ${t} COMPILE_OPTIONS)
      if(own OR reuse OR "${options}" MATCHES "fsanitize=fuzzer")
        continue()
      endif()
      get_target_property(links ${t} LINK_LIBRARIES)
      if(type STREQUAL "EXECUTABLE")
        target_precompile_headers(${t} REUSE_FROM agent_exe_pch)
      elseif(AGENT_TESTS AND "${links}" MATCHES "GTest::")
        target_precompile_headers(${t} REUSE_FROM agent_test_pch)
      else()
        target_precompile_headers(${t} REUSE_FROM agent_pch)
      endif()
    endforeach()
  endwhile()
endfunction()
