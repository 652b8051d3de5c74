# One function per program builds the shipped program or a variant of it with
# other build-time settings (tests use the variants: placeholders, versions,
# another update server). A variant's file keeps the shipped file name and lies
# in a folder of its own: bin/ for the shipped build, variants/<name>/ otherwise.

function(_harrowmere_setting out value placeholder)
  if("${value}" STREQUAL "")
    set(${out} "${placeholder}" PARENT_SCOPE)
  else()
    set(${out} "${value}" PARENT_SCOPE)
  endif()
endfunction()

function(_harrowmere_output_dir target variant)
  if(variant STREQUAL "")
    set(dir ${CMAKE_BINARY_DIR}/bin)
  else()
    set(dir ${CMAKE_BINARY_DIR}/variants/${variant})
  endif()
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${dir})
endfunction()

# The resource script of a program's VERSIONINFO (scripts/gen_version_resource.py):
# ProductName, FileDescription and, for a program with a version setting,
# ProductVersion and FileVersion with the numeric versions from its leading
# numbers. Sets <out> to the script's path.
function(_harrowmere_version_resource out target product description)
  set(rc ${CMAKE_BINARY_DIR}/generated/${target}_version.rc)
  string(HEX "${product}" product_hex)
  string(HEX "${description}" description_hex)
  set(args --product x${product_hex} --description x${description_hex})
  if(ARGC GREATER 4)
    string(HEX "${ARGV4}" version_hex)
    list(APPEND args --version x${version_hex})
  endif()
  add_custom_command(
    OUTPUT ${rc}
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/gen_version_resource.py ${rc} ${args}
    DEPENDS ${CMAKE_SOURCE_DIR}/scripts/gen_version_resource.py
    COMMENT "Writing the version information of ${target}")
  set(${out} ${rc} PARENT_SCOPE)
endfunction()

# add_updater_program(<target> [VARIANT <name>] [APP_NAME ..] [APP_EXE ..] [ENV ..] [SERVER_BASE ..]
#                     [TEST_RUN_LIMIT_MS ..] [MANIFEST_SIGNATURE required|off] [MANIFEST_MAX_AGE_DAYS ..])
function(add_updater_program target)
  cmake_parse_arguments(A "" "VARIANT;APP_NAME;APP_EXE;ENV;SERVER_BASE;TEST_RUN_LIMIT_MS;MANIFEST_SIGNATURE;MANIFEST_MAX_AGE_DAYS"
                        "" ${ARGN})
  foreach(k APP_NAME APP_EXE ENV SERVER_BASE MANIFEST_SIGNATURE MANIFEST_MAX_AGE_DAYS)
    if(NOT DEFINED A_${k})
      set(A_${k} "${UPDATER_${k}}")
    endif()
  endforeach()
  _harrowmere_setting(SETTING_APP_NAME "${A_APP_NAME}" "no_project_provided")
  _harrowmere_setting(SETTING_APP_EXE "${A_APP_EXE}" "no_exe_specified")
  _harrowmere_setting(SETTING_ENV "${A_ENV}" "no_env_provided")
  set(SETTING_SERVER_BASE "${A_SERVER_BASE}")
  if(A_MANIFEST_SIGNATURE STREQUAL "required")
    set(SETTING_MANIFEST_SIGNATURE_REQUIRED true)
  elseif(A_MANIFEST_SIGNATURE STREQUAL "off")
    set(SETTING_MANIFEST_SIGNATURE_REQUIRED false)
  else()
    message(FATAL_ERROR "${target}: the manifest signature setting is \"${A_MANIFEST_SIGNATURE}\", not required or off")
  endif()
  if(NOT A_MANIFEST_MAX_AGE_DAYS MATCHES "^[0-9]+$" OR A_MANIFEST_MAX_AGE_DAYS GREATER 36500)
    message(FATAL_ERROR "${target}: the manifest's maximum age is \"${A_MANIFEST_MAX_AGE_DAYS}\", not a number of days from 0 to 36500")
  endif()
  math(EXPR SETTING_MANIFEST_MAX_AGE_DAYS "${A_MANIFEST_MAX_AGE_DAYS}")
  if(SETTING_MANIFEST_MAX_AGE_DAYS GREATER 0 AND A_MANIFEST_SIGNATURE STREQUAL "off")
    message(FATAL_ERROR "${target}: a manifest's maximum age is read from its signature, which the setting off does not check")
  endif()
  # The bound of a package program's test run; a test build may allow more.
  if(DEFINED A_TEST_RUN_LIMIT_MS)
    set(SETTING_TEST_RUN_LIMIT "std::chrono::milliseconds{${A_TEST_RUN_LIMIT_MS}}")
  else()
    set(SETTING_TEST_RUN_LIMIT "platform::process::kRunLimit")
  endif()
  set(src ${CMAKE_BINARY_DIR}/generated/${target}_settings.cpp)
  configure_file(${CMAKE_SOURCE_DIR}/updater/updater/settings.cpp.in ${src} @ONLY)
  _harrowmere_version_resource(version_rc ${target} "${SETTING_APP_NAME}" "${SETTING_APP_NAME} updater")
  add_executable(${target} ${src} ${CMAKE_SOURCE_DIR}/updater/updater/main.cpp ${UPDATER_RESOURCE} ${version_rc})
  target_link_libraries(${target} PRIVATE updater_main)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME updater)
  _harrowmere_output_dir(${target} "${A_VARIANT}")
endfunction()

# add_launcher_program(<target> [VARIANT <name>] [APP_NAME ..] [VERSION ..])
function(add_launcher_program target)
  cmake_parse_arguments(A "" "VARIANT;APP_NAME;VERSION" "" ${ARGN})
  if(NOT DEFINED A_APP_NAME)
    set(A_APP_NAME "${LAUNCHER_APP_NAME}")
  endif()
  if(NOT DEFINED A_VERSION)
    set(A_VERSION "${LAUNCHER_VERSION}")
  endif()
  _harrowmere_setting(SETTING_APP_NAME "${A_APP_NAME}" "no_project_provided")
  _harrowmere_setting(SETTING_VERSION "${A_VERSION}" "no_version_provided")
  set(src ${CMAKE_BINARY_DIR}/generated/${target}_settings.cpp)
  configure_file(${CMAKE_SOURCE_DIR}/launcher/launcher/settings.cpp.in ${src} @ONLY)
  _harrowmere_version_resource(version_rc ${target} "${SETTING_APP_NAME}" "${SETTING_APP_NAME} launcher"
                                "${SETTING_VERSION}")
  add_executable(${target} WIN32 ${src} ${LAUNCHER_RESOURCE} ${version_rc})
  target_link_libraries(${target} PRIVATE launcher_main)
  # The resource script takes the icon drawn at build time, also for a variant
  # built on its own in another folder.
  add_dependencies(${target} launcher_icon)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME launcher)
  _harrowmere_output_dir(${target} "${A_VARIANT}")
endfunction()
