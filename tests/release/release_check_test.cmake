# Runs cmake/release_check.cmake for each row: the settings given, whether the check must pass,
# and a text its refusal must hold.
set(check ${SOURCE_DIR}/cmake/release_check.cmake)
set(test_keys ${SOURCE_DIR}/tests/keys/installer-keys.pem)
set(dev_key xwhe60NzsYzutQrvPBsSTGM8B3eOkj8drhlSOc7m)
set(own_key MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5)
# A key file of the release's own, and a copy of the test keys with CR line ends removed and one
# key of the release's own in front: the test keys are found by content, not by file name.
file(MAKE_DIRECTORY ${WORK_DIR})
set(own_keys ${WORK_DIR}/own-keys.pem)
file(WRITE ${own_keys} "-----BEGIN PUBLIC KEY-----\nMFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBAMb0wM7k0Zr8Y8zQ0rXsuW9M1f0Yb3Jc\nHh6m9s1cQ2x4Zb0YtFp2J3k5VqK8m7n1LrT0q1sGk1gHkQ9s8o9dM3ECAwEAAQ==\n-----END PUBLIC KEY-----\n")
file(READ ${test_keys} test_text)
string(REPLACE "\r" "" test_text "${test_text}")
set(mixed_keys ${WORK_DIR}/mixed-keys.pem)
file(READ ${own_keys} own_text)
file(WRITE ${mixed_keys} "${own_text}SPLIT\n${test_text}")

set(local_host https://kestle.prod.corvel.localhost:18443)
set(release_host https://kestle.prod.corvel.example)
# name | AGENT_RELEASE | AGENT_API_HOST | keys | vault key | expected: "pass" or a text of the refusal
set(rows
  "development defaults|OFF|${local_host}|${test_keys}|${dev_key}|pass"
  "release host with the test keys|OFF|${release_host}|${test_keys}|${own_key}|holds test installer key 0"
  "release host with the development vault key|OFF|${release_host}|${own_keys}|${dev_key}|AGENT_VAULT_DEFAULT_KEY is the development default"
  "release switch on a local host|ON|${local_host}|${test_keys}|${own_key}|AGENT_RELEASE is on"
  "a copy of the test keys among its own|ON|${release_host}|${mixed_keys}|${own_key}|holds test installer key 2"
  "host that only starts with localhost|OFF|https://localhost.corvel.example|${own_keys}|${dev_key}|names a host outside .localhost"
  "release with its own keys|ON|${release_host}|${own_keys}|${own_key}|pass"
)
set(failed 0)
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" f "${row}")
  list(GET f 0 name)
  list(GET f 1 release)
  list(GET f 2 host)
  list(GET f 3 keys)
  list(GET f 4 vault)
  list(GET f 5 expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -DAGENT_RELEASE=${release} -DAGENT_API_HOST=${host}
                          -DBERTHWICK_INSTALLER_KEYS=${keys} -DAGENT_VAULT_DEFAULT_KEY=${vault} -P ${check}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX REPLACE "[ \t\r\n]+" " " out "${out}")
  if(expected STREQUAL "pass")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "${name}: refused: ${out}")
      set(failed 1)
    endif()
  elseif(rc EQUAL 0)
    message(SEND_ERROR "${name}: passed, expected a refusal holding \"${expected}\"")
    set(failed 1)
  else()
    string(FIND "${out}" "${expected}" at)
    if(at EQUAL -1)
      message(SEND_ERROR "${name}: the refusal lacks \"${expected}\": ${out}")
      set(failed 1)
    endif()
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "release settings check: failures above")
endif()
