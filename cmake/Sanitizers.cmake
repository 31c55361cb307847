# HECKLER_SANITIZE=address (ASan+UBSan) or thread (TSan) instruments every target.
set(HECKLER_SANITIZE "" CACHE STRING "Sanitizer to build with: address, thread or empty")
if(HECKLER_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(HECKLER_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT HECKLER_SANITIZE STREQUAL "")
  message(FATAL_ERROR "HECKLER_SANITIZE must be address, thread or empty, not ${HECKLER_SANITIZE}")
endif()

# HECKLER_FUZZ instruments every target for libFuzzer's coverage, under ASan+UBSan.
if(HECKLER_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "HECKLER_FUZZ needs clang (CXX=clang++), not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  if(NOT HECKLER_SANITIZE STREQUAL "")
    message(FATAL_ERROR "HECKLER_FUZZ brings its own sanitizers: leave HECKLER_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
