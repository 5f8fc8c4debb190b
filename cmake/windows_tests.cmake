# agent_windows_tests(<list variable>)
#
# Leaves out of a package's test files those that cannot build for Windows: *_posix_test.cpp, and
# the files that include headers only the posix host has (child processes, sockets, polling, file
# locks; fcntl.h, which MinGW has without the descriptor flags) or the fixture of the posix
# emulation of the host layer.
function(agent_windows_tests var)
  set(kept)
  foreach(t IN LISTS ${var})
    if(t MATCHES "_posix_test\\.cpp$")
      continue()
    endif()
    file(STRINGS ${t} posix_only REGEX
      "^#include [<\"](sys/(wait|file|socket|un|mman)\\.h|fcntl\\.h|netinet/|arpa/|poll\\.h|spawn\\.h|tests/svchelper/emulation_fixture\\.h)")
    if(NOT posix_only)
      list(APPEND kept ${t})
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()
