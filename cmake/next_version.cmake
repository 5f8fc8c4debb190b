# agent_berthwick_next_version(<version variable>)
#
# berthwick at the next version, for the tests of its update of itself: the target
# berthwick_next_version, the same program with the version text of the next release (the last
# number of AGENT_VERSION plus one, set in <version variable>), in the folder next-version of the
# calling folder's build tree. It is linked from this tree's libraries, with the version package
# compiled once more against build settings that differ in the version alone. Its object comes
# first and defines every symbol of that package, so the package's own library is never pulled
# into the link.
function(agent_berthwick_next_version version_var)
  string(REGEX MATCH "^(.*[^0-9])?([0-9]+)$" version_parts "${AGENT_VERSION}")
  math(EXPR next_patch "${CMAKE_MATCH_2} + 1")
  set(next_version "${CMAKE_MATCH_1}${next_patch}")
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/next-version/generated)
  set(AGENT_VERSION ${next_version})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in ${generated}/agent/build_settings.h @ONLY)
  add_library(agent_version_next OBJECT ${CMAKE_SOURCE_DIR}/internal/version/version.cpp)
  target_include_directories(agent_version_next BEFORE PRIVATE ${generated})
  target_link_libraries(agent_version_next PRIVATE agent_version)
  get_target_property(berthwick_libs berthwick LINK_LIBRARIES)
  add_executable(berthwick_next_version ${CMAKE_SOURCE_DIR}/cmd/berthwick/main.cpp $<TARGET_OBJECTS:agent_version_next>)
  target_link_libraries(berthwick_next_version PRIVATE ${berthwick_libs})
  set_target_properties(berthwick_next_version PROPERTIES OUTPUT_NAME berthwick
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/next-version)
  set(${version_var} ${next_version} PARENT_SCOPE)
endfunction()
