# Code-signing fixtures for the tests.
#
# A throwaway root and three signers are made once per build folder, in
# ${HARROWMERE_SIGNING_DIR} (build/<preset>/signing), by tests/support/signing.sh:
#   signer "a": "Harrowmere Test Signer", the signer of the programs under test
#   signer "b": "Other Test Signer", issued by the same root
#   signer "c": "Third" CR LF "Signer", a name with a line end, the same root's
# The target `signing_keys` makes them.
#
#   harrowmere_signed_copy(<target> PROGRAM <program target> SIGNER <a|b|c> OUTPUT <file>)
#       Adds <target> (built by default), which writes <file>: a signed copy of
#       the built program, e.g. a variant from add_updater_program. Make a
#       test depend on <target> with add_dependencies.
#   harrowmere_sign_in_place(<target> SIGNER <a|b|c>)
#       Signs the target's own file after every link of it (for a test whose
#       own program must carry a signature, such as the running updater).
#
# Under wine the signature and the file's hash are checked, but not whether
# the root is trusted; on Windows the root would have to be installed first.

set(HARROWMERE_SIGNING_DIR ${CMAKE_BINARY_DIR}/signing)
set(HARROWMERE_SIGNING_SCRIPT ${CMAKE_SOURCE_DIR}/tests/support/signing.sh)

add_custom_command(
  OUTPUT ${HARROWMERE_SIGNING_DIR}/.ready
  COMMAND bash ${HARROWMERE_SIGNING_SCRIPT} keys ${HARROWMERE_SIGNING_DIR}
  DEPENDS ${HARROWMERE_SIGNING_SCRIPT}
  COMMENT "Making the test signing root and signers")
add_custom_target(signing_keys DEPENDS ${HARROWMERE_SIGNING_DIR}/.ready)

function(harrowmere_signed_copy target)
  cmake_parse_arguments(A "" "PROGRAM;SIGNER;OUTPUT" "" ${ARGN})
  add_custom_command(
    OUTPUT ${A_OUTPUT}
    COMMAND bash ${HARROWMERE_SIGNING_SCRIPT} sign ${HARROWMERE_SIGNING_DIR} ${A_SIGNER} $<TARGET_FILE:${A_PROGRAM}>
            ${A_OUTPUT}
    DEPENDS ${A_PROGRAM} ${HARROWMERE_SIGNING_DIR}/.ready ${HARROWMERE_SIGNING_SCRIPT}
    COMMENT "Signing ${A_PROGRAM} as ${A_SIGNER}")
  add_custom_target(${target} ALL DEPENDS ${A_OUTPUT})
  add_dependencies(${target} signing_keys)
endfunction()

function(harrowmere_sign_in_place target)
  cmake_parse_arguments(A "" "SIGNER" "" ${ARGN})
  add_custom_command(
    TARGET ${target} POST_BUILD
    COMMAND bash ${HARROWMERE_SIGNING_SCRIPT} sign ${HARROWMERE_SIGNING_DIR} ${A_SIGNER} $<TARGET_FILE:${target}>
            $<TARGET_FILE:${target}>
    COMMENT "Signing ${target} as ${A_SIGNER}")
  add_dependencies(${target} signing_keys)
endfunction()
