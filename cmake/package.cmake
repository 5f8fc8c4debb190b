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
