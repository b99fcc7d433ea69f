# Takes musl's math functions out of Debian's static musl (libc.a, or the
# Windows build's archive of musl's math objects) into one relocatable object: the linker pulls the members of the named functions
# and what they call, and every global symbol gets the qv_musl_ prefix so
# none of them meets the host C library's. Run by CMake with -P:
#   -DLIBC=<musl libc.a> -DOUT=<object> -DLD=<ld> -DNM=<nm> -DOBJCOPY=<objcopy>
set(functions
  cosf sinf tanf acosf asinf atanf sqrtf fabsf floorf ceilf truncf roundf rintf expf logf log2f log10f cbrtf
  exp2f sinhf coshf tanhf asinhf acoshf atanhf expm1f log1pf logbf erff erfcf tgammaf lgammaf j0f j1f y0f y1f
  jnf ynf powf atan2f fmodf copysignf hypotf remainderf nextafterf fmaf scalbnf ilogbf frexpf modff remquof
  cos sin tan acos asin atan sqrt fabs floor ceil trunc round exp exp2 log log2 log10 pow fmod atan2)
set(undefined "")
foreach(f IN LISTS functions)
  list(APPEND undefined -u ${f})
endforeach()
set(raw ${OUT}.raw.o)
execute_process(COMMAND ${LD} -r ${undefined} ${LIBC} -o ${raw} RESULT_VARIABLE failed ERROR_VARIABLE err)
if(failed)
  message(FATAL_ERROR "could not take the math functions out of ${LIBC}: ${err}")
endif()
execute_process(COMMAND ${NM} --undefined-only ${raw} OUTPUT_VARIABLE undefined_lines)
# The linker's own GOT symbol, and weak aliases (COFF lists them as weak undefined), are no needs.
string(REGEX MATCHALL "[^\n]+" undefined_lines "${undefined_lines}")
set(needed "")
set(weak "")
foreach(line IN LISTS undefined_lines)
  if(line MATCHES " w ([^ ]+)$")
    list(APPEND weak ${CMAKE_MATCH_1})
  elseif(NOT line MATCHES " _GLOBAL_OFFSET_TABLE_$")
    string(APPEND needed "${line}\n")
  endif()
endforeach()
if(NOT needed STREQUAL "")
  message(FATAL_ERROR "musl's math functions need more of musl than its math: ${needed}")
endif()
execute_process(COMMAND ${NM} --defined-only --extern-only ${raw} OUTPUT_VARIABLE defined)
string(REGEX MATCHALL "[^\n]+" lines "${defined}")
set(renames "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" name "${line}")
  string(APPEND renames "${name} qv_musl_${name}\n")
endforeach()
foreach(name IN LISTS weak)
  string(APPEND renames "${name} qv_musl_${name}\n")
endforeach()
file(WRITE ${OUT}.renames "${renames}")
execute_process(COMMAND ${OBJCOPY} --redefine-syms=${OUT}.renames ${raw} ${OUT} RESULT_VARIABLE failed ERROR_VARIABLE err)
if(failed)
  message(FATAL_ERROR "could not rename musl's math symbols: ${err}")
endif()
