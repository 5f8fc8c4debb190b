# Builds berthwick at the next version in a tree of its own, as a release build would be: the
# build settings of the calling tree but the version, only the berthwick target and what it
# links; the compiler cache serves what it already holds. The tree is
# configured once, and again only when the settings change.
#   cmake -DSOURCE=<checkout> -DTREE=<tree> -DSETTINGS=<file of -D arguments, one a line> -P next_version_tree.cmake
file(STRINGS "${SETTINGS}" settings)
file(READ "${SETTINGS}" wanted)
set(configured "")
if(EXISTS "${TREE}/CMakeCache.txt" AND EXISTS "${TREE}/next_version_settings.txt")
  file(READ "${TREE}/next_version_settings.txt" configured)
endif()
if(NOT configured STREQUAL wanted)
  file(REMOVE_RECURSE "${TREE}/CMakeCache.txt" "${TREE}/CMakeFiles")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${TREE}" -G Ninja ${settings}
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configuring ${TREE} failed: ${rc}")
  endif()
  file(WRITE "${TREE}/next_version_settings.txt" "${wanted}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${TREE}" --target berthwick RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building berthwick in ${TREE} failed: ${rc}")
endif()
