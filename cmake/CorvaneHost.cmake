# One object runtime per process: the platform libraries are shared libraries, so the host
# program and the plug-in bundle it loads with dlopen meet the same class registry, the same
# application object and the same run loops, never a copy of their own.
#
# Installed layout (cmake --install build --prefix P):
#   P/bin/<programs>
#   P/lib/corvane/lib<platform library>.so
#   P/lib/corvane/Corvane.mailbundle/Contents/{Info.plist, MacOS/Corvane.so, Resources/}

set(CORVANE_INSTALL_LIBDIR lib/corvane)
# Programs find the platform libraries beside them when installed; in the build tree CMake's own
# build rpath serves.
set(CMAKE_INSTALL_RPATH "$ORIGIN/../${CORVANE_INSTALL_LIBDIR}")

# cv_shared_library(NAME [DEPS targets...])
#   cv_library's shared form: one shared library from every .cpp in the calling folder.
function(cv_shared_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} SHARED ${_src})
  _cv_unity_skips(${_src})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
  # Every symbol a platform library uses must come from a library it names (sanitizer runtimes are
  # linked into the executable, so sanitized builds cannot check this).
  if(NOT CORVANE_SANITIZE AND NOT CORVANE_FUZZ AND NOT CORVANE_TSAN)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${name} LIBRARY DESTINATION ${CORVANE_INSTALL_LIBDIR})
endfunction()

# cv_host_program(NAME SOURCES... [DEPS targets...])
#   A program that loads bundles: its symbols are exported so that a loaded bundle binds to the
#   program's one copy of anything it also carries.
function(cv_host_program name)
  cv_program(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()

# cv_mail_bundle(NAME SOURCES... PLUGIN_LIBS targets... [DEPS targets...])
#   The loadable bundle build/NAME.mailbundle: Contents/MacOS/NAME.so holds the given static
#   libraries whole (classes that register themselves at load are kept even when nothing names
#   them) and links the platform's shared libraries; Info.plist and Resources come from
#   resources/NAME.mailbundle.
include(CheckLinkerFlag)
check_linker_flag(CXX -Wl,-z,keep-text-section-prefix CORVANE_LINKER_KEEPS_TEXT_PREFIX)
function(cv_mail_bundle name)
  cmake_parse_arguments(A "" "" "SOURCES;PLUGIN_LIBS;DEPS" ${ARGN})
  set(_bundle ${CMAKE_BINARY_DIR}/${name}.mailbundle)
  add_library(${name} MODULE ${A_SOURCES})
  _cv_unity_skips(${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_PLUGIN_LIBS} ${A_DEPS} Threads::Threads)
  foreach(_lib ${A_PLUGIN_LIBS})
    set_property(TARGET ${name} PROPERTY LINK_LIBRARY_OVERRIDE_${_lib} WHOLE_ARCHIVE)
  endforeach()
  if(NOT CORVANE_SANITIZE AND NOT CORVANE_FUZZ AND NOT CORVANE_TSAN)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  # The bundle's calls to its own functions bind inside the image: nothing interposes them, and
  # the host's load of it (every relocation resolved before the first call) looks up half as many
  # symbols. Data (static locals, type information) still resolves process-wide.
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic-functions)
  # Its dynamic symbol table holds only what must be one per process (cmake/BundleExports.map):
  # the load then looks up and pages in a few hundred names, not sixteen thousand.
  target_link_options(${name} PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/BundleExports.map)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/BundleExports.map)
  # The static initialisers (.text.startup) and the code the compiler judged cold (.text.unlikely)
  # go to sections of their own rather than between the functions of their files: the initialisers
  # the load runs then share a few pages, not one page in each 64 KB the kernel maps around a fault.
  if(CORVANE_LINKER_KEEPS_TEXT_PREFIX)
    target_link_options(${name} PRIVATE -Wl,-z,keep-text-section-prefix)
  endif()
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so" OUTPUT_NAME ${name}
                        LIBRARY_OUTPUT_DIRECTORY ${_bundle}/Contents/MacOS
                        INSTALL_RPATH "$ORIGIN/../../..")
  add_dependencies(${name} corvane_bundle_resources)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/resources/${name}.mailbundle/
          DESTINATION ${CORVANE_INSTALL_LIBDIR}/${name}.mailbundle)
  install(TARGETS ${name} LIBRARY DESTINATION ${CORVANE_INSTALL_LIBDIR}/${name}.mailbundle/Contents/MacOS)
endfunction()
