# Third-party libraries, all from Debian packages (scripts/deps.sh installs them).
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
if(WIN32)
  # Windows has SHA-256 itself (CNG); no OpenSSL there.
  set(QV_CRYPTO_LIBS bcrypt)
else()
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  set(QV_CRYPTO_LIBS OpenSSL::Crypto)
endif()
find_package(Threads REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)  # cheat tables
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)  # report bundles
if(WIN32)
  # The cross-built static archive: no DLL imports, and its zlib linked after it.
  find_library(QV_ZLIB_STATIC NAMES zlibstatic z REQUIRED)
  target_compile_definitions(PkgConfig::LIBZIP INTERFACE ZIP_STATIC)
  target_link_libraries(PkgConfig::LIBZIP INTERFACE ${QV_ZLIB_STATIC})
endif()
if(QV_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(QV_BUILD_BENCH AND NOT CMAKE_CROSSCOMPILING)
  find_package(benchmark REQUIRED)
endif()
# The GUI: Dear ImGui 1.86 with the GLFW and OpenGL3 backends it ships as
# sources, GLFW 3.3, stb and OpenGL. A Windows build takes them from the prefix
# that scripts/build-windows.sh builds from Debian's source packages.
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
find_package(OpenGL REQUIRED)
if(WIN32)
  find_package(glfw3 REQUIRED CONFIG)  # the static library with the system libraries it needs
  set(QV_IMGUI_BACKENDS_DIR ${QV_WINDOWS_PREFIX}/share/imgui/backends CACHE PATH
      "Where the ImGui backend sources are")
  set(imgui_backend_headers ${QV_WINDOWS_PREFIX}/include/imgui/backends)
  set(glfw_lib glfw)
else()
  pkg_check_modules(GLFW REQUIRED IMPORTED_TARGET glfw3)
  set(QV_IMGUI_BACKENDS_DIR /usr/share/doc/libimgui-dev/examples/backends CACHE PATH
      "Where libimgui-dev ships the backend sources")
  set(imgui_backend_headers /usr/include/imgui/backends)
  set(glfw_lib PkgConfig::GLFW)
endif()
add_library(imgui-backends STATIC
  ${QV_IMGUI_BACKENDS_DIR}/imgui_impl_glfw.cpp
  ${QV_IMGUI_BACKENDS_DIR}/imgui_impl_opengl3.cpp)
target_include_directories(imgui-backends SYSTEM PUBLIC ${imgui_backend_headers})
target_link_libraries(imgui-backends PUBLIC PkgConfig::IMGUI ${glfw_lib} OpenGL::GL ${CMAKE_DL_LIBS})
target_compile_options(imgui-backends PRIVATE -w)  # not our code
# Its GL loader fills a 53-entry pointer array with 54 names; the last write
# lands on the union's struct member beside it, which is harmless but trips
# the bounds check, and a UBSan suppression cannot stop an abort-on-error check.
if(QV_SANITIZE AND NOT QV_SANITIZE STREQUAL "thread")
  set_source_files_properties(${QV_IMGUI_BACKENDS_DIR}/imgui_impl_opengl3.cpp
    PROPERTIES COMPILE_OPTIONS -fno-sanitize=bounds)
endif()
# Vulkan: headers only (libvulkan-dev); the loader is opened at run time, never
# linked. A cross build sees them through a folder of its own, so the rest of
# the system's headers stay out of its search path.
add_library(vulkan-headers INTERFACE)
if(CMAKE_CROSSCOMPILING)
  set(QV_VULKAN_HEADERS /usr/include CACHE PATH "The folder holding vulkan/ and vk_video/")
  set(vulkan_include ${CMAKE_BINARY_DIR}/vulkan-headers)
  file(MAKE_DIRECTORY ${vulkan_include})
  foreach(sub vulkan vk_video)
    file(CREATE_LINK ${QV_VULKAN_HEADERS}/${sub} ${vulkan_include}/${sub} SYMBOLIC)
  endforeach()
  target_include_directories(vulkan-headers SYSTEM INTERFACE ${vulkan_include})
endif()
