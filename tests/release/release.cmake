# harrowmere-release against the programs of this build: its refusals, a
# pack and check of a signed version folder, the same bytes from the same
# folder, and check of releases served by the loopback test server. The
# tool is a program of the build machine, so a Windows build builds it in a
# host build of its own (build/<preset>/host-tools), with the host preset's
# sanitizers.
include(ExternalProject)
set(RELEASE_HOST_BUILD ${CMAKE_BINARY_DIR}/host-tools)
set(HARROWMERE_RELEASE_TOOL ${RELEASE_HOST_BUILD}/bin/harrowmere-release)
ExternalProject_Add(release_tool_host
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${RELEASE_HOST_BUILD}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Debug -DHARROWMERE_SANITIZE=ON "-DUPDATER_APP_NAME=${UPDATER_APP_NAME}"
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${RELEASE_HOST_BUILD} --target harrowmere-release
  BUILD_BYPRODUCTS ${HARROWMERE_RELEASE_TOOL}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON)

add_test(NAME release_tool COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/release_test.py)
set_tests_properties(release_tool PROPERTIES TIMEOUT 600 FIXTURES_REQUIRED test_server ENVIRONMENT
  "TEST_SERVER_STATE=${CMAKE_BINARY_DIR}/test-server;RELEASE_TOOL=${HARROWMERE_RELEASE_TOOL};E2E_BUILD_DIR=${CMAKE_BINARY_DIR};E2E_SOURCE_DIR=${CMAKE_SOURCE_DIR};E2E_UNSIGNED=$<TARGET_FILE:recorder>;RELEASE_UNSIGNED_UPDATER=$<TARGET_FILE:updater_e2e>;RELEASE_UNSIGNED_LAUNCHER=$<TARGET_FILE:launcher_e2e_401>")
