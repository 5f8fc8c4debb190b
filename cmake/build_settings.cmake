# Values fixed when the programs are linked. The defaults point at the cloud simulator that the
# tests and the run command start on this machine; a release build sets the maker's hosts.
include(${CMAKE_CURRENT_LIST_DIR}/release_check.cmake)
option(AGENT_RELEASE "a release build: the configure step refuses the test installer keys and the development vault key" OFF)
set(AGENT_VERSION "0.9.0" CACHE STRING "version text of both programs")
set(AGENT_API_HOST "https://kestle.prod.corvel.localhost:18443" CACHE STRING "cloud API base address")
set(AGENT_CREDENTIAL_HANDOUT_HOST "https://kestle.prod.corvel.localhost:18443" CACHE STRING "telemetry credentials base address")
set(AGENT_INGRESS_HOST "tarnway.prod.corvel.localhost:18444" CACHE STRING "cloud ingress host, no scheme")
set(BERTHWICK_ENV_SUFFIX "" CACHE STRING "release channel: empty, daily or stage")
set(BERTHWICK_RELEASE_BASE "https://downloads.corvel.localhost:18445/endpoint" CACHE STRING "release download base")
set(BERTHWICK_DAILY_BASE "https://daily.corvel.localhost:18445/endpoint" CACHE STRING "daily download base")
set(BERTHWICK_STAGE_BASE "https://stage.corvel.localhost:18445/endpoint" CACHE STRING "stage download base")
set(BERTHWICK_BREVANT_BASE_URL "https://downloads.corvel.localhost:18445/endpoint/recovery" CACHE STRING "recovery service base")
set(BERTHWICK_ALLOWED_REGISTRY "registry.corvel.localhost" CACHE STRING "the one allowed container registry host")
set(BERTHWICK_INSTALLER_KEYS "${AGENT_TEST_INSTALLER_KEYS}" CACHE FILEPATH "PEM file with the installer-signing public keys")

# The vault key default: 30 bytes as 40 characters of standard Base64. It opens the vault file and
# the registry backup of the identity, so every build that may replace another on a machine must
# carry the same value: this one is the project's development default, and a release build sets
# its own (-DAGENT_VAULT_DEFAULT_KEY=...) once and keeps it for every later release.
set(AGENT_VAULT_DEFAULT_KEY "${AGENT_DEVELOPMENT_VAULT_KEY}" CACHE STRING "vault key default (40 characters of Base64)")
string(LENGTH "${AGENT_VAULT_DEFAULT_KEY}" key_length)
if(NOT key_length EQUAL 40)
  message(FATAL_ERROR "AGENT_VAULT_DEFAULT_KEY must be 40 characters of standard Base64")
endif()

agent_check_release_settings()

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in
  ${CMAKE_BINARY_DIR}/generated/agent/build_settings.h @ONLY)
add_library(agent_build_settings INTERFACE)
target_include_directories(agent_build_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)

# The installer-signing public keys, compiled in: the text of the PEM file that
# BERTHWICK_INSTALLER_KEYS names (three PEM blocks, a line "SPLIT" between two), its lines ended
# with CRLF whatever the file uses. The repository's default is a set of test keys whose private
# halves lie beside it under tests/keys; a release build names the maker's keys.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BERTHWICK_INSTALLER_KEYS})
file(READ ${BERTHWICK_INSTALLER_KEYS} installer_keys)
if(NOT installer_keys MATCHES "^[-A-Za-z0-9+/= \r\n]+$")
  message(FATAL_ERROR "BERTHWICK_INSTALLER_KEYS (${BERTHWICK_INSTALLER_KEYS}) holds text that is not PEM")
endif()
string(REPLACE "\r" "" installer_keys "${installer_keys}")
string(REPLACE "\n" "\\r\\n\"\n    \"" installer_keys "${installer_keys}")
set(BERTHWICK_INSTALLER_KEYS_TEXT "\"${installer_keys}\"")
configure_file(${CMAKE_SOURCE_DIR}/cmake/installer_keys.h.in
  ${CMAKE_BINARY_DIR}/generated/agent/installer_keys.h @ONLY)
