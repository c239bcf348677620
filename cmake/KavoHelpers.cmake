# Shared helpers for the project's targets.

# kavo_install_headers(<dir> <destination>): installs every header below <dir>.
function(kavo_install_headers dir destination)
  install(DIRECTORY ${dir}/ DESTINATION ${destination}
          FILES_MATCHING PATTERN "*.hpp")
endfunction()

# kavo_platform_library(<name> SOURCES ... [DEPS ...])
# A platform stand-in: one shared library, installed with its headers under platform/<name>.
function(kavo_platform_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  add_library(kavo_guardrail::${name} ALIAS ${name})
  # A file name of our own, so that an installed stand-in never shadows a system library.
  if(NOT name MATCHES "^kavo_")
    set_target_properties(${name} PROPERTIES OUTPUT_NAME kavo_${name})
  endif()
  target_include_directories(${name} PUBLIC
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE $<BUILD_INTERFACE:kavo_warnings>)
  install(TARGETS ${name} EXPORT kavo_guardrailTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  kavo_install_headers(${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_INSTALL_INCLUDEDIR}/platform/${name})
endfunction()
