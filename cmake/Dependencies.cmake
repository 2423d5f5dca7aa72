# Every outside library tessary builds with. All come from Debian 12 packages
# (scripts/install-deps); nothing is downloaded at configure or build time.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(fmt REQUIRED)
find_package(pugixml REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
# libzip's own CMake package needs its command-line tools installed; pkg-config does not.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)

# libcurl, libarchive, libsqlite3 and libssl are loaded when first used, not linked
# (see src/platform/*_on_demand.cpp): code is compiled against their headers only.
add_library(tessary_curl_headers INTERFACE)
target_include_directories(tessary_curl_headers INTERFACE $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
add_library(tessary_libarchive_headers INTERFACE)
target_include_directories(tessary_libarchive_headers INTERFACE ${LIBARCHIVE_INCLUDE_DIRS})
add_library(tessary_openssl_headers INTERFACE)
target_include_directories(tessary_openssl_headers INTERFACE ${OPENSSL_INCLUDE_DIR})
add_library(tessary_sqlite3_headers INTERFACE)
target_include_directories(tessary_sqlite3_headers INTERFACE ${SQLITE3_INCLUDE_DIRS})

find_path(TL_EXPECTED_INCLUDE_DIR tl/expected.hpp REQUIRED)
add_library(tl_expected INTERFACE)
target_include_directories(tl_expected INTERFACE ${TL_EXPECTED_INCLUDE_DIR})

if(TESSARY_BUILD_TESTS)
  find_package(GTest REQUIRED)
  find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
endif()
