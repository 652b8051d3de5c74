# The whole update cycle under wine, driven through the shipped programs: an
# updater whose server base names a test host (reached through HTTP_PROXY),
# launchers of three versions and a stand-in main program, all signed by the
# test signer, in build/<preset>/e2e/programs.
set(E2E_PROGRAMS ${CMAKE_BINARY_DIR}/e2e/programs)
# Its test runs may take 15 minutes: under an emulator a 32-bit program takes
# about a minute to start, several on a loaded machine.
add_updater_program(updater_e2e VARIANT e2e SERVER_BASE "http://updates.test/update/" TEST_RUN_LIMIT_MS 900000)
harrowmere_signed_copy(e2e_updater PROGRAM updater_e2e SIGNER a OUTPUT ${E2E_PROGRAMS}/updater.exe)
foreach(version 4.0.0 4.0.1 4.0.2)
  string(REPLACE "." "" id ${version})
  add_launcher_program(launcher_e2e_${id} VARIANT e2e-${version} VERSION ${version})
  harrowmere_signed_copy(e2e_launcher_${id} PROGRAM launcher_e2e_${id} SIGNER a
                         OUTPUT ${E2E_PROGRAMS}/launcher-${version}.exe)
endforeach()
harrowmere_signed_copy(e2e_main PROGRAM recorder SIGNER a OUTPUT ${E2E_PROGRAMS}/Harrowmere.exe)
harrowmere_signed_copy(e2e_updater_no_env PROGRAM updater_no_env SIGNER a OUTPUT ${E2E_PROGRAMS}/updater-no-env.exe)
# The same updater with the other manifest-signature settings: a maximum age
# of 30 days, and no signature checked.
add_updater_program(updater_e2e_max_age VARIANT e2e-max-age SERVER_BASE "http://updates.test/update/"
                    TEST_RUN_LIMIT_MS 900000 MANIFEST_MAX_AGE_DAYS 30)
harrowmere_signed_copy(e2e_updater_max_age PROGRAM updater_e2e_max_age SIGNER a
                       OUTPUT ${E2E_PROGRAMS}/updater-max-age.exe)
add_updater_program(updater_e2e_off VARIANT e2e-off SERVER_BASE "http://updates.test/update/"
                    TEST_RUN_LIMIT_MS 900000 MANIFEST_SIGNATURE off)
harrowmere_signed_copy(e2e_updater_off PROGRAM updater_e2e_off SIGNER a OUTPUT ${E2E_PROGRAMS}/updater-off.exe)
# Trusts the test root in a harness's wine prefix.
add_executable(e2e_trust_root e2e/trust_root.cpp)
target_link_options(e2e_trust_root PRIVATE -municode)
target_link_libraries(e2e_trust_root PRIVATE crypt32)
set_target_properties(e2e_trust_root PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${E2E_PROGRAMS} OUTPUT_NAME trust-root)
add_dependencies(e2e_trust_root signing_keys)
add_executable(e2e_holder e2e/holder.cpp)
target_link_options(e2e_holder PRIVATE -municode)
set_target_properties(e2e_holder PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${E2E_PROGRAMS} OUTPUT_NAME holder)

set(E2E_ENVIRONMENT
  "E2E_BUILD_DIR=${CMAKE_BINARY_DIR}"
  "E2E_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "E2E_WINE=${WINE_LOADER}"
  "E2E_WINESERVER=${WINE_SERVER}"
  "E2E_UNSIGNED=$<TARGET_FILE:recorder>"
  "E2E_RELEASE_TOOL=${HARROWMERE_RELEASE_TOOL}"
  "HARROWMERE_WINE_DEATHS=${CMAKE_BINARY_DIR}/wine-deaths")
add_test(NAME update_cycle COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/cycle_test.py)
set_tests_properties(update_cycle PROPERTIES ENVIRONMENT "${E2E_ENVIRONMENT}" TIMEOUT 1200)
add_test(NAME manifest_signature COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/signature_test.py)
set_tests_properties(manifest_signature PROPERTIES ENVIRONMENT "${E2E_ENVIRONMENT}" TIMEOUT 1200)
