# What only a development build may carry: the test installer keys, whose private halves lie
# beside them under tests/keys, and the development vault key. A release build (AGENT_RELEASE on,
# or an AGENT_API_HOST outside .localhost, the names of this machine) that still carries either
# fails at configure time.
#
# Included by build_settings.cmake; also runs alone, as its test does:
#   cmake -DAGENT_API_HOST=... -DBERTHWICK_INSTALLER_KEYS=... -DAGENT_VAULT_DEFAULT_KEY=... \
#         [-DAGENT_RELEASE=ON] -P cmake/release_check.cmake

set(AGENT_DEVELOPMENT_VAULT_KEY "xwhe60NzsYzutQrvPBsSTGM8B3eOkj8drhlSOc7m")
get_filename_component(AGENT_TEST_INSTALLER_KEYS "${CMAKE_CURRENT_LIST_DIR}/../tests/keys/installer-keys.pem" ABSOLUTE)

# The host name of an address: scheme, path and port removed, in lower case.
function(agent_host_of address out)
  string(REGEX REPLACE "^[A-Za-z][-+.A-Za-z0-9]*://" "" host "${address}")
  string(REGEX REPLACE "[/?#].*$" "" host "${host}")
  string(REGEX REPLACE "^.*@" "" host "${host}")
  string(REGEX REPLACE ":[0-9]*$" "" host "${host}")
  string(TOLOWER "${host}" host)
  set(${out} "${host}" PARENT_SCOPE)
endfunction()

# The Base64 bodies of the PEM blocks of a key file, white space removed.
function(agent_pem_bodies file out)
  file(READ "${file}" text)
  string(REGEX REPLACE "[ \t\r\n]" "" text "${text}")
  string(REGEX MATCHALL "-----BEGIN[^-]*-----[^-]+-----END[^-]*-----" blocks "${text}")
  set(bodies "")
  foreach(block IN LISTS blocks)
    string(REGEX REPLACE "-----(BEGIN|END)[^-]*-----" "" body "${block}")
    list(APPEND bodies "${body}")
  endforeach()
  set(${out} "${bodies}" PARENT_SCOPE)
endfunction()

function(agent_check_release_settings)
  agent_host_of("${AGENT_API_HOST}" api_host)
  set(release OFF)
  set(why "AGENT_RELEASE is on")
  if(AGENT_RELEASE)
    set(release ON)
  elseif(NOT api_host MATCHES "(^|\\.)localhost$")
    set(release ON)
    set(why "AGENT_API_HOST (${AGENT_API_HOST}) names a host outside .localhost")
  endif()
  if(NOT release)
    return()
  endif()
  set(faults "")
  if(AGENT_VAULT_DEFAULT_KEY STREQUAL AGENT_DEVELOPMENT_VAULT_KEY)
    string(APPEND faults "\n  AGENT_VAULT_DEFAULT_KEY is the development default: set the release's own vault key.")
  endif()
  agent_pem_bodies("${AGENT_TEST_INSTALLER_KEYS}" test_keys)
  file(READ "${BERTHWICK_INSTALLER_KEYS}" keys)
  string(REGEX REPLACE "[ \t\r\n]" "" keys "${keys}")
  set(index 0)
  foreach(test_key IN LISTS test_keys)
    string(FIND "${keys}" "${test_key}" at)
    if(NOT at EQUAL -1)
      string(APPEND faults "\n  BERTHWICK_INSTALLER_KEYS (${BERTHWICK_INSTALLER_KEYS}) holds test installer key ${index} "
             "of tests/keys: name the maker's installer-signing keys.")
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  if(faults)
    message(FATAL_ERROR "A release build (${why}) carries development settings:${faults}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  agent_check_release_settings()
endif()
