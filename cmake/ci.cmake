# Initial cache of the CI tree (scripts/test.sh configures build-ci with -C cmake/ci.cmake): one tree
# that runs every test, built once.
# - clang with AddressSanitizer and UndefinedBehaviorSanitizer: the unit and end-to-end tests run
#   under both, and the libFuzzer target (AGENT_FUZZ) links from the same libraries.
# - the benchmarks are compiled, not run, so that they keep building.
# - -O1 with line tables: the sanitizers' reports keep file:line in every frame, at a fraction of
#   the cost of -O2 -g; lld links.
# - unity builds (AGENT_UNITY): each target's sources compiled as one, its headers parsed once.
set(CMAKE_C_COMPILER clang CACHE STRING "" FORCE)
set(CMAKE_CXX_COMPILER clang++ CACHE STRING "" FORCE)
set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -gline-tables-only -DNDEBUG" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -gline-tables-only -DNDEBUG" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS "-fuse-ld=lld" CACHE STRING "" FORCE)
set(AGENT_SANITIZE "address,undefined" CACHE STRING "" FORCE)
set(AGENT_TESTS ON CACHE BOOL "" FORCE)
set(AGENT_BENCH ON CACHE BOOL "" FORCE)
set(AGENT_FUZZ ON CACHE BOOL "" FORCE)
set(AGENT_UNITY ON CACHE BOOL "" FORCE)
