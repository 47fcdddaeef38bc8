# Install layout and test registration shared by every folder.
#
# Two install components, because two bridge copies in one host would run two
# workers on one communication directory:
#   chat   - the chat plug-in with its bridge copy in sarnet_chat/ (default)
#   bridge - the bridge plug-in alone, started with the host
# Both carry the handler module and the in-process libraries it loads.
# The build lays both out under ${CMAKE_BINARY_DIR}/plugins/{chat,bridge}.

set(SARNET_HANDLER_DIR "sarnet_bridge/plugin")
# Loaded by the handler module through ctypes; kept out of the plug-in folder's
# top level, where the host would load every library as a plug-in.
set(SARNET_LIB_DIR "sarnet_bridge/lib")
set(SARNET_PLUGIN_FOLDERS "${CMAKE_BINARY_DIR}/plugins")
set(CMAKE_INSTALL_RPATH "$ORIGIN")
set_property(GLOBAL PROPERTY SARNET_INSTALLED_TARGETS "")

# A library the handler module loads, installed into both plug-in folders.
function(sarnet_install_handler_library target)
  foreach(component chat bridge)
    install(TARGETS ${target} LIBRARY DESTINATION ${SARNET_LIB_DIR} COMPONENT ${component})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY SARNET_INSTALLED_TARGETS ${target})
endfunction()

# Exports exactly the named symbols. Hidden visibility does not cover the
# standard library's template instantiations (type info, shared-pointer
# control blocks); a linker version script does.
function(sarnet_export_only target)
  if(APPLE)
    return()  # ld64 takes an exported-symbols list instead; not built here
  endif()
  set(map "${CMAKE_CURRENT_BINARY_DIR}/${target}.exports.map")
  list(JOIN ARGN ";\n    " symbols)
  file(WRITE "${map}" "{\n  global:\n    ${symbols};\n  local: *;\n};\n")
  target_link_options(${target} PRIVATE "-Wl,--version-script=${map}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${map}")
endfunction()

include(GenerateExportHeader)
# Every library's generated export header (<base>_export.h) goes here.
set(SARNET_EXPORT_HEADER_DIR "${CMAKE_BINARY_DIR}/exports")

# The one export mechanism of every library: BASE_NAME's <BASE_NAME>_EXPORT
# macro (from the generated <base_name>_export.h) marks the entry points, and
# a version script exports exactly SYMBOLS. OBJECTS names the OBJECT library
# that holds the sources, when there is one.
function(sarnet_library_exports target)
  cmake_parse_arguments(ARG "" "BASE_NAME;OBJECTS" "SYMBOLS" ${ARGN})
  string(TOLOWER "${ARG_BASE_NAME}" header)
  generate_export_header(${target} BASE_NAME ${ARG_BASE_NAME}
    EXPORT_FILE_NAME "${SARNET_EXPORT_HEADER_DIR}/${header}_export.h")
  target_include_directories(${target} PUBLIC "${SARNET_EXPORT_HEADER_DIR}")
  if(ARG_OBJECTS)
    target_include_directories(${ARG_OBJECTS} PUBLIC "${SARNET_EXPORT_HEADER_DIR}")
    # The sources are compiled for this library, which exports them.
    target_compile_definitions(${ARG_OBJECTS} PRIVATE ${target}_EXPORTS)
  endif()
  sarnet_export_only(${target} ${ARG_SYMBOLS})
endfunction()

# Anything else that belongs to the plug-in folders (call from the owning folder).
function(sarnet_track_installed target)
  set_property(GLOBAL APPEND PROPERTY SARNET_INSTALLED_TARGETS ${target})
endfunction()

# Lays out both plug-in folders in the build tree after everything is built.
function(sarnet_add_plugin_folders)
  get_property(targets GLOBAL PROPERTY SARNET_INSTALLED_TARGETS)
  add_custom_target(plugin_folders ALL
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${SARNET_PLUGIN_FOLDERS}"
    COMMAND ${CMAKE_COMMAND} --install "${CMAKE_BINARY_DIR}" --component chat
            --prefix "${SARNET_PLUGIN_FOLDERS}/chat"
    COMMAND ${CMAKE_COMMAND} --install "${CMAKE_BINARY_DIR}" --component bridge
            --prefix "${SARNET_PLUGIN_FOLDERS}/bridge"
    COMMENT "Laying out plug-in folders in ${SARNET_PLUGIN_FOLDERS}"
    VERBATIM)
  if(targets)
    add_dependencies(plugin_folders ${targets})
  endif()
endfunction()

set(SARNET_WITH_DISPLAY "${CMAKE_SOURCE_DIR}/tools/with-display")

# A Qt Test executable. DISPLAY runs it on xcb under a private Xvfb (needed for
# OpenGL canvases and real window ids); otherwise it runs offscreen.
function(sarnet_unit_test name)
  cmake_parse_arguments(ARG "DISPLAY" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE Qt6::Test ${ARG_LIBS})
  if(ARG_DISPLAY)
    add_test(NAME ${name} COMMAND ${SARNET_WITH_DISPLAY} $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=xcb")
  else()
    add_test(NAME ${name} COMMAND $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  endif()
  set_property(TEST ${name} APPEND PROPERTY LABELS unit)
endfunction()

# One pytest file against devhost; each file is its own ctest test so they run
# in parallel. The tests find the build through SARNET_BUILD.
function(sarnet_system_test file)
  get_filename_component(stem "${file}" NAME_WE)
  add_test(NAME system.${stem}
    COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider "${CMAKE_CURRENT_SOURCE_DIR}/${file}"
    WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  set_tests_properties(system.${stem} PROPERTIES
    ENVIRONMENT "SARNET_BUILD=${CMAKE_BINARY_DIR};SARNET_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    LABELS system TIMEOUT 900)
endfunction()
