# The Windows launcher run under wine as a script on the build machine runs it,
# its output through pipes: it is a windowed x86-64 program, and a switch's
# texts and exit code still reach the caller.
# With -DWINDOW=ON it opens the window instead, on a virtual X server (WGL
# through wine's X11 driver), and checks the screenshot of a page.
# cmake -DEXE=<tarnwick.exe> -DWINE=<wine64> -DWORK=<scratch folder> [-DWINDOW=ON] -P windows_program_check.cmake
execute_process(COMMAND file -b ${EXE} OUTPUT_VARIABLE kind OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT kind MATCHES "^PE32\\+ executable \\(GUI\\) x86-64")
  message(FATAL_ERROR "tarnwick.exe is not a windowed 64-bit program: ${kind}")
endif()

# A copy of its own: a first start makes the folder it runs from portable.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(COPY ${EXE} DESTINATION ${WORK})
get_filename_component(name ${EXE} NAME)

# check(<code> <stdout regex> <stderr regex> <args>...)
function(check code out_re err_re)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
    ${WINE} ${WORK}/${name} ${ARGN}
    WORKING_DIRECTORY ${WORK} RESULT_VARIABLE got OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
  # wine itself sometimes adds a line of its own ("wine client error:...") to
  # the program's standard error; only the program's lines are checked.
  # The line goes with its own line end, never the one before it, which is the program's.
  string(REGEX REPLACE "wine client error:[^\n]*\n?" "" err "${err}")
  if(NOT got STREQUAL code OR NOT out MATCHES "${out_re}" OR NOT err MATCHES "${err_re}")
    message(FATAL_ERROR "tarnwick.exe ${ARGN}: exit ${got} (expected ${code})\nstdout: [${out}]\nstderr: [${err}]")
  endif()
endfunction()

if(WINDOW)
  execute_process(COMMAND xvfb-run -a -s "-screen 0 1920x1080x24" ${WINE} ${WORK}/${name}
    --page overview --screenshot shot.png
    WORKING_DIRECTORY ${WORK} RESULT_VARIABLE got OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
  if(NOT got STREQUAL "0" OR NOT EXISTS ${WORK}/shot.png)
    message(FATAL_ERROR "tarnwick.exe --screenshot: exit ${got}, no picture\nstdout: [${out}]\nstderr: [${err}]")
  endif()
  file(READ ${WORK}/shot.png head LIMIT 24 HEX)
  # The PNG signature, then the header's width and height: 1440 x 900.
  if(NOT head MATCHES "^89504e470d0a1a0a0000000d49484452000005a000000384$")
    message(FATAL_ERROR "the screenshot is not a 1440 x 900 PNG: ${head}")
  endif()
  file(REMOVE_RECURSE ${WORK})
  return()
endif()

check(2 "^$" "^missing\\.log: .+\n$" --verify-log missing.log)
check(1 "^$" "^import-save: name the save folder to import\r?\n$" --import-save)
check(2 "^$" "^screenshot: name the PNG file to write\r?\n$" --screenshot)
# Sizes refused or clamped open a window, which cannot open without a display: the toolkit's error.
foreach(size 800x600 nanx0x1p4 infxinf 1e400x1e400 99999999x99999999)
  check(1 "^$" "^Error: .+\n$" --size ${size})
endforeach()
check(0 "^portable mode is on: .*data \\(restart to use it\\)\r?\n$" "^$" --portable)
if(NOT EXISTS ${WORK}/portable.txt OR NOT IS_DIRECTORY ${WORK}/data)
  message(FATAL_ERROR "--portable left no portable.txt and data folder beside the copy")
endif()
file(REMOVE_RECURSE ${WORK})
