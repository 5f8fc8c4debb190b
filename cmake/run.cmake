# Initial cache of the run command's tree (scripts/run.sh configures build/ with -C cmake/run.cmake):
# the two programs and the emulation's tools, built once and then run.
# - a release build, -O2 without debug information: with it the static programs are hundreds of
#   megabytes, and their links take most of a rebuild;
# - unity builds (AGENT_UNITY): each target's sources compiled as one, its headers parsed once;
# - no tests and no benchmarks: the run builds only its programs.
set(CMAKE_BUILD_TYPE Release CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "" FORCE)
set(AGENT_UNITY ON CACHE BOOL "" FORCE)
set(AGENT_TESTS OFF CACHE BOOL "" FORCE)
set(AGENT_BENCH OFF CACHE BOOL "" FORCE)
