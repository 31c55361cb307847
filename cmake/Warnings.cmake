# heckler_warnings(<target>): the warning set every target of ours compiles with.
function(heckler_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion
                                           -Wshadow -Wnon-virtual-dtor)
  if(HECKLER_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
