# Warning and sanitizer settings, linked privately into tessary's own targets.
add_library(tessary_warnings INTERFACE)
target_compile_options(tessary_warnings INTERFACE -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wpedantic
  -Woverloaded-virtual -Wcast-align -Wextra-semi -Wconversion)
# Sources only: at -O2, GCC 12 reports "potential null pointer dereference"
# inside libstdc++ iterators inlined into test lambdas.
add_library(tessary_source_warnings INTERFACE)
target_compile_options(tessary_source_warnings INTERFACE -Wnull-dereference)
if(TESSARY_WERROR)
  target_compile_options(tessary_warnings INTERFACE -Werror)
endif()

set(TESSARY_SANITIZE "" CACHE STRING "Sanitizers: empty, 'address' (address+undefined) or 'thread'")
add_library(tessary_settings INTERFACE)
# RE2's pkg-config flags bring -pthread (_REENTRANT) to the libraries that use
# it; every library is compiled with it, so that all share one precompiled header.
target_compile_options(tessary_settings INTERFACE -pthread)
target_compile_definitions(tessary_settings INTERFACE $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)
if(TESSARY_SANITIZE STREQUAL "address")
  target_compile_options(tessary_settings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(tessary_settings INTERFACE -fsanitize=address,undefined)
elseif(TESSARY_SANITIZE STREQUAL "thread")
  target_compile_options(tessary_settings INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(tessary_settings INTERFACE -fsanitize=thread)
elseif(NOT TESSARY_SANITIZE STREQUAL "")
  message(FATAL_ERROR "Unknown TESSARY_SANITIZE value: ${TESSARY_SANITIZE}")
endif()

# Fuzzing instruments every library the fuzz targets link (coverage for
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer); the targets
# themselves add libFuzzer's main (fuzz/CMakeLists.txt).
if(TESSARY_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TESSARY_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(NOT TESSARY_SANITIZE STREQUAL "")
    message(FATAL_ERROR "TESSARY_FUZZ brings its own sanitizers; leave TESSARY_SANITIZE empty")
  endif()
  target_compile_options(tessary_settings INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer -UNDEBUG)
  # Bounds checks of the standard containers too.
  target_compile_definitions(tessary_settings INTERFACE _GLIBCXX_ASSERTIONS)
  target_link_options(tessary_settings INTERFACE -fsanitize=address,undefined)
endif()
