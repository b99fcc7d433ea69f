# qv_module(NAME <name> [ROOMS <folders>...] [DEPS <libs>...] [TEST_DEPS <libs>...])
#
# Builds the static library <name> from every *.cpp in the calling folder and
# in each of its ROOMS (plus posix/ or win32/ below each for the platform in
# use) and one test executable per label from the tests/*_test.cpp of the
# folder and of every room. Headers are included by folder name from the
# folder above ("qv-format/nsp.h", "tarnwick/settings/settings.h"). A test file's
# label comes from its name:
#   *_oracle_test.cpp -> oracle, *_gui_test.cpp -> gui, *_vulkan_test.cpp -> vulkan,
#   *_e2e_test.cpp -> e2e, anything else -> unit.
set(QV_TEST_LABELS oracle gui vulkan e2e)

# Unity builds: a test program's files compile in batches, one translation unit
# each, so the project headers and the inline and template code its files share
# are compiled once a batch instead of once a file (that repeated work was most of
# a test file's compile). A batch of 8 keeps a failing file easy to find: its
# errors still name the file and line, and an edit recompiles at most 8 files.
# Files in a batch share one scope: names at file scope (anonymous namespaces,
# statics, using-directives, macros) must not collide. QV_UNITY=OFF builds
# every file alone.
option(QV_UNITY "Compile the test programs in unity batches" ON)
set(QV_UNITY_BATCH 8 CACHE STRING "Test files in one unity batch")
# Files compiled alone all the same.
set(QV_UNITY_SKIP
  # Xlib's macros (None, Bool, Status ...) would reach the files after it.
  apps/tarnwick/shell/tests/posix/window_frame_gui_test.cpp
  # Its own gtest printer of GameCheck differs from game_fixture.h's.
  apps/tarnwick/gamedata/tests/posix/checks_test.cpp)

# Precompiled headers: the standard and formatting headers nearly every source
# includes, and GoogleTest's in every test program (their parsing was a third of
# a test file's compile). QV_PCH=OFF builds without them.
option(QV_PCH "Precompile the headers shared by most sources" ON)
set(QV_PCH_HEADERS <algorithm> <cstdint> <filesystem> <functional> <map> <memory> <optional> <string>
  <string_view> <utility> <variant> <vector> <fmt/format.h>)
# GCC 12 loses the system-header mark of code that comes through a
# precompiled header, so its false array-bounds and stringop reports on
# libstdc++'s inlined string code show again in these files: they compile
# without one.
set(QV_PCH_SKIP
  apps/tarnwick/engine/tests/posix/engine_settings_posix_test.cpp
  apps/tarnwick/mods/tests/posix/patch_files_test.cpp
  apps/tarnwick/pipeline/tests/posix/verify_test.cpp
  apps/tarnwick/pages/log.cpp
  libs/qv-boot/nvn/tests/nvn_test.cpp
  libs/qv-core/tests/posix/files_posix_test.cpp
  libs/qv-platform/tests/process_test.cpp
  libs/qv-platform/tests/system_test.cpp)

# The compile definitions and options a target compiles with, its own and
# those of what it links: a precompiled header serves only compiles that agree
# with it on the macros its headers read (SDL's -D_REENTRANT reaches the libc
# headers, for one). What a target passes on is kept on it (QV_INTERFACE_FLAGS):
# the imported targets it links are seen only from its own folder.
function(qv_interface_flags out)
  set(todo ${ARGN})
  set(seen "")
  set(flags "")
  while(todo)
    list(POP_FRONT todo t)
    # Private links of a static library (LINK_ONLY) carry no compile flags.
    if(t MATCHES "^\\$<LINK_ONLY:" OR t MATCHES "^::@" OR t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(kept ${t} QV_INTERFACE_FLAGS)
    if(NOT kept STREQUAL "kept-NOTFOUND")
      list(APPEND flags ${kept})
      continue()
    endif()
    foreach(prop INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS INTERFACE_LINK_LIBRARIES)
      get_target_property(v ${t} ${prop})
      if(NOT v)
        continue()
      elseif(prop STREQUAL "INTERFACE_LINK_LIBRARIES")
        list(APPEND todo ${v})
      else()
        list(APPEND flags ${v})
      endif()
    endforeach()
  endwhile()
  # The project's own macros are read by none of the precompiled headers.
  list(FILTER flags EXCLUDE REGEX "^(QV|TW)_")
  list(REMOVE_DUPLICATES flags)
  list(SORT flags)
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

function(qv_usage_flags target out)
  foreach(kind "" INTERFACE_)
    set(own "")
    foreach(prop ${kind}COMPILE_DEFINITIONS ${kind}COMPILE_OPTIONS)
      get_target_property(v ${target} ${prop})
      if(v)
        list(APPEND own ${v})
      endif()
    endforeach()
    get_target_property(libs ${target} ${kind}LINK_LIBRARIES)
    if(NOT libs)
      set(libs "")
    endif()
    qv_interface_flags(linked ${libs})
    list(FILTER own EXCLUDE REGEX "^(QV|TW)_")
    set(flags_${kind} ${own} ${linked})
    list(REMOVE_DUPLICATES flags_${kind})
    list(SORT flags_${kind})
  endforeach()
  set_property(TARGET ${target} PROPERTY QV_INTERFACE_FLAGS "${flags_INTERFACE_}")
  set(${out} "${flags_}" PARENT_SCOPE)
endfunction()

# One precompiled header per set of headers and usage flags, shared by every
# target with those (REUSE_FROM): building one per target cost as much as
# compiling several test files each. The first such target makes it. Chosen
# at the end of the target's folder, once its CMakeLists.txt has added all
# its links.
function(qv_precompile target)
  if(QV_PCH)
    # EVAL: a deferred call reads its variables when it runs, not now.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL qv_precompile_now [[${target}]] [[${ARGN}]])")
  endif()
endfunction()

function(qv_precompile_now target extra)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "^/")  # not $<TARGET_OBJECTS:...>
  foreach(src IN LISTS sources)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    if(rel IN_LIST QV_PCH_SKIP)
      set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  qv_usage_flags(${target} flags)
  string(MD5 key "${QV_PCH_HEADERS};${extra};${flags}")
  get_property(host GLOBAL PROPERTY QV_PCH_HOST_${key})
  if(NOT host)
    # A target of its own with the same links makes it, so the targets sharing
    # it wait for one small compile, not for another program's whole build.
    get_property(count GLOBAL PROPERTY QV_PCH_HOSTS)
    math(EXPR count "${count} + 1")
    set_property(GLOBAL PROPERTY QV_PCH_HOSTS ${count})
    set(host qv-pch-${count})
    set_property(GLOBAL PROPERTY QV_PCH_HOST_${key} ${host})
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/pch_host.cpp CONTENT "// The source of the targets that make the shared precompiled headers.\n")
    add_library(${host} OBJECT ${PROJECT_BINARY_DIR}/pch_host.cpp)
    get_target_property(libs ${target} LINK_LIBRARIES)
    list(FILTER libs EXCLUDE REGEX "^::@")
    target_link_libraries(${host} PRIVATE ${libs})
    foreach(prop COMPILE_DEFINITIONS COMPILE_OPTIONS)
      get_target_property(own ${target} ${prop})
      if(own)
        list(FILTER own EXCLUDE REGEX "^(QV|TW)_")
        set_property(TARGET ${host} APPEND PROPERTY ${prop} ${own})
      endif()
    endforeach()
    set(headers "")
    foreach(h IN LISTS QV_PCH_HEADERS extra)
      list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
    endforeach()
    target_precompile_headers(${host} PRIVATE ${headers})
    target_compile_options(${host} PRIVATE $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-fpch-preprocess>)
  endif()
  target_precompile_headers(${target} REUSE_FROM ${host})
  # ccache caches a compile that uses a precompiled header only with this.
  target_compile_options(${target} PRIVATE $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-fpch-preprocess>)
endfunction()

function(qv_module)
  cmake_parse_arguments(M "" "NAME" "ROOMS;DEPS;TEST_DEPS" ${ARGN})
  if(WIN32)
    set(backend win32)
  else()
    set(backend posix)
  endif()
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(room IN LISTS M_ROOMS)
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${room})
  endforeach()
  set(sources "")
  set(test_dirs "")
  foreach(dir IN LISTS dirs)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c ${dir}/${backend}/*.cpp)
    list(APPEND sources ${found})
    if(EXISTS ${dir}/tests)
      list(APPEND test_dirs ${dir}/tests)
    endif()
  endforeach()
  if(sources)
    add_library(${M_NAME} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${M_NAME} INTERFACE)  # a module whose first sources have not landed yet
    set(scope INTERFACE)
  endif()
  get_filename_component(include_root ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
  target_include_directories(${M_NAME} ${scope} ${include_root})
  target_link_libraries(${M_NAME} ${scope} ${M_DEPS})
  if(sources)
    qv_precompile(${M_NAME})
  endif()
  if(QV_BUILD_TESTS AND test_dirs)
    qv_tests(NAME ${M_NAME} DIR ${test_dirs} DEPS ${M_NAME} ${M_TEST_DEPS})
  endif()
endfunction()

# qv_tests(NAME <prefix> DIR <folders>... DEPS <libs>...): test executables of folders, by label.
# Tests of one platform's backend sit in posix/ or win32/ below a folder.
function(qv_tests)
  cmake_parse_arguments(T "" "NAME" "DIR;DEPS" ${ARGN})
  if(WIN32)
    set(backend win32)
  else()
    set(backend posix)
  endif()
  set(all "")
  foreach(dir IN LISTS T_DIR)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*_test.cpp ${dir}/${backend}/*_test.cpp)
    list(APPEND all ${found})
  endforeach()
  set(rest ${all})
  foreach(label IN LISTS QV_TEST_LABELS)
    set(mine "")
    foreach(f IN LISTS all)
      if(f MATCHES "_${label}_test\\.cpp$")
        list(APPEND mine ${f})
      endif()
    endforeach()
    if(mine)
      list(REMOVE_ITEM rest ${mine})
      # A cross build runs only the window-free unit tests under its emulator:
      # the other labels' programs are not built for it (oracle tests drive
      # qemu-aarch64 and llvm-mc on the build machine).
      if(NOT CMAKE_CROSSCOMPILING)
        qv_test_executable(${T_NAME}_${label}_tests ${label} "${mine}" "${T_DEPS}")
      endif()
    endif()
  endforeach()
  if(rest)
    qv_test_executable(${T_NAME}_tests unit "${rest}" "${T_DEPS}")
  endif()
endfunction()

function(qv_test_executable target label sources deps)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${deps} GTest::gtest GTest::gmock GTest::gtest_main)
  qv_precompile(${target} <gtest/gtest.h> <gmock/gmock.h>)
  if(QV_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QV_UNITY_BATCH})
    # A file in a batch is an included file to GCC, which then warns of every
    # fixture in an anonymous namespace as it would in a header.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    foreach(src IN LISTS sources)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
      # A batch takes the precompiled header, which QV_PCH_SKIP's files must not.
      if(rel IN_LIST QV_UNITY_SKIP OR rel IN_LIST QV_PCH_SKIP)
        set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/libs)
  target_compile_definitions(${target} PRIVATE
    QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(CMAKE_CROSSCOMPILING)
    # One ctest entry per program: starting an emulator (wine) per test case would dominate the run.
    add_test(NAME ${target} COMMAND ${target})
    # A hang under the emulator ends the program instead of the CI run. The
    # whole program is one entry, and the largest take minutes under wine.
    set_tests_properties(${target} PROPERTIES LABELS ${label} TIMEOUT 1200)
  elseif(label STREQUAL "vulkan")
    # Every Vulkan test runs with the Khronos validation layer, which writes
    # what it finds to one log that the last test of the label checks is empty.
    qv_vulkan_validation_settings()
    gtest_discover_tests(${target}
      PROPERTIES LABELS ${label}
        ENVIRONMENT VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation
        FIXTURES_REQUIRED vulkan_validation
        RESOURCE_LOCK x_screen
      DISCOVERY_TIMEOUT 60)
  elseif(label STREQUAL "gui")
    # Windows share one screen and the tests read it back: an overlapping
    # window from a parallel test would show through, so they take turns.
    gtest_discover_tests(${target}
      PROPERTIES LABELS ${label} RESOURCE_LOCK x_screen
      DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${target}
      PROPERTIES LABELS ${label}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# The validation layer's settings, read from the test's working folder (one
# environment entry per test is all gtest_discover_tests passes through), and
# the two tests around the label's runs: one empties the log, one checks it.
function(qv_vulkan_validation_settings)
  set(log ${PROJECT_BINARY_DIR}/vulkan-validation.log)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/vk_layer_settings.txt
    "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
    "khronos_validation.report_flags = error,warn\n"
    "khronos_validation.log_filename = ${log}\n")
  get_property(made GLOBAL PROPERTY QV_VULKAN_LOG_TESTS)
  if(NOT made)
    set_property(GLOBAL PROPERTY QV_VULKAN_LOG_TESTS TRUE)
    add_test(NAME vulkan_validation_log_reset COMMAND ${CMAKE_COMMAND} -E remove -f ${log})
    add_test(NAME vulkan_validation_log_empty
      COMMAND ${CMAKE_COMMAND} -DLOG=${log} -P ${PROJECT_SOURCE_DIR}/cmake/check_empty_log.cmake)
    set_tests_properties(vulkan_validation_log_reset PROPERTIES LABELS vulkan FIXTURES_SETUP vulkan_validation)
    set_tests_properties(vulkan_validation_log_empty PROPERTIES LABELS vulkan FIXTURES_CLEANUP vulkan_validation)
  endif()
endfunction()

# qv_fuzz_target(<name> <sources>... LIBS <libs>...): one libFuzzer program
# (a build configured with QV_FUZZ=ON). Seeds and runs: scripts/fuzz.sh.
function(qv_fuzz_target name)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  add_executable(${name} ${F_UNPARSED_ARGUMENTS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/libs)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
endfunction()

# qv_embed_file(<target> <file> <symbol>): the file's exact bytes as the
# std::string_view <symbol> in the generated header "embedded/<file name>.h",
# remade whenever the file changes.
function(qv_embed_file target file symbol)
  get_filename_component(name ${file} NAME)
  set(header ${CMAKE_CURRENT_BINARY_DIR}/embedded/embedded/${name}.h)
  add_custom_command(OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${header} -DSYMBOL=${symbol} -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Embedding ${name}")
  target_sources(${target} PRIVATE ${header})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/embedded)
endfunction()
