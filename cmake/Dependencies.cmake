# zlib, nlohmann/json and GoogleTest, for the host and the Windows toolchain alike.
find_package(ZLIB REQUIRED)
if(WIN32)
  # The programs carry zlib inside them rather than importing a zlib1.dll.
  find_library(ZLIB_STATIC_LIBRARY NAMES libz.a REQUIRED)
  set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION ${ZLIB_STATIC_LIBRARY}
                        IMPORTED_LOCATION_RELEASE ${ZLIB_STATIC_LIBRARY} IMPORTED_LOCATION_DEBUG ${ZLIB_STATIC_LIBRARY})
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# nlohmann/json is header-only; the cross compiler must not see the rest of
# the host's /usr/include, so it gets a folder holding only that library.
set(_json_root ${CMAKE_BINARY_DIR}/third_party/json)
file(MAKE_DIRECTORY ${_json_root})
file(CREATE_LINK /usr/include/nlohmann ${_json_root}/nlohmann SYMBOLIC)
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${_json_root})

# GoogleTest from Debian's source package, built with the current toolchain.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/third_party/googletest EXCLUDE_FROM_ALL SYSTEM)

# Unicode case tables (generated in platform/) come from this folder.
set(UNICODE_DATA_DIR /usr/share/unicode CACHE PATH "Folder holding UnicodeData.txt and CaseFolding.txt")
