# The Windows launcher run under wine as a script on the build machine runs it,
# its output through pipes: it is a windowed x86-64 program, and a switch's
# texts and exit code still reach the caller.
# With -DWINDOW=ON it opens the window instead, on a virtual X server (WGL
# through wine's X11 driver), and checks the screenshot of a page.
# With -DPAGES=<page,...> -DLINUX_EXE=<the Linux tarnwick> it draws those pages
# under wine and on Linux and compares the pictures.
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

if(PAGES)
  # Pages drawn by tarnwick.exe under wine and by the Linux build from the same
  # settings: `compare -metric AE` counts the pixels that differ, per page.
  if(NOT LINUX_EXE OR NOT EXISTS ${LINUX_EXE})
    message(STATUS "no Linux build to compare with: ${LINUX_EXE}")
    return()
  endif()
  set(settings [[{"theme": "velkin", "interface_mode": "advanced", "onboarding": {"dismissed": true}}]])
  get_filename_component(linux_name ${LINUX_EXE} NAME)
  foreach(side wine linux)
    file(MAKE_DIRECTORY ${WORK}/${side}/data)
    file(WRITE ${WORK}/${side}/portable.txt "")
    file(WRITE ${WORK}/${side}/data/config.json "${settings}")
  endforeach()
  file(RENAME ${WORK}/${name} ${WORK}/wine/${name})
  file(COPY ${LINUX_EXE} DESTINATION ${WORK}/linux)
  # No engine, and the release check and mod site ask a port where nothing listens.
  set(quiet QV_ENGINE= QV_RELEASE_API=https://127.0.0.1:9 QV_MOD_SITE=127.0.0.1:9)
  set(report "")
  string(REPLACE "," ";" pages "${PAGES}")
  foreach(page ${pages})
    foreach(side wine linux)
      if(side STREQUAL "wine")
        set(run ${WINE} ${WORK}/wine/${name})
      else()
        set(run ${WORK}/linux/${linux_name})
      endif()
      execute_process(COMMAND ${CMAKE_COMMAND} -E env ${quiet}
        xvfb-run -a -s "-screen 0 1920x1080x24" ${run} --page ${page} --screenshot ${page}.png
        WORKING_DIRECTORY ${WORK}/${side} RESULT_VARIABLE got OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
      if(NOT got STREQUAL "0" OR NOT EXISTS ${WORK}/${side}/${page}.png)
        message(FATAL_ERROR "${side} --page ${page} --screenshot: exit ${got}, no picture\nstdout: [${out}]\nstderr: [${err}]")
      endif()
    endforeach()
    # The whole window, and the page between the title bar and the status
    # bar: the bars show the state of this system's tools and the clock.
    foreach(side wine linux)
      execute_process(COMMAND convert ${WORK}/${side}/${page}.png -crop 1440x812+0+48 +repage
        ${WORK}/${side}/${page}-page.png)
    endforeach()
    foreach(suffix "" "-page")
      execute_process(COMMAND compare -metric AE ${WORK}/wine/${page}${suffix}.png ${WORK}/linux/${page}${suffix}.png
        ${WORK}/${page}${suffix}-difference.png ERROR_VARIABLE differ OUTPUT_QUIET)
      string(STRIP "${differ}" differ)
      if(NOT differ MATCHES "^[0-9]+$")
        message(FATAL_ERROR "compare could not read the ${page} pictures: ${differ}")
      endif()
      set(count${suffix} ${differ})
    endforeach()
    string(APPEND report "${page}: ${count} of 1296000 pixels differ, ${count-page} of the page's 1169280\n")
    # Both builds share the toolkit, the fonts and the palette: at most a few
    # edge pixels of the rasteriser may differ on the page, never a control.
    if(${count-page} GREATER 200)
      set(failed TRUE)
    endif()
  endforeach()
  message(STATUS "wine against Linux (pictures in ${WORK}):\n${report}")
  if(failed)
    message(FATAL_ERROR "a page differs between wine and Linux by more than 200 pixels:\n${report}")
  endif()
  return()
endif()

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
