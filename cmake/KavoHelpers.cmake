# Shared helpers for the project's targets.

# kavo_public_headers(<header> ...): names headers of the current folder (paths relative to it)
# as public. The install holds the public headers and the project headers they include, directly
# or through one another; every other header stays private (see kavo_install_public_headers).
function(kavo_public_headers)
  foreach(header IN LISTS ARGN)
    file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${header})
    set_property(GLOBAL APPEND PROPERTY KAVO_PUBLIC_HEADERS ${path})
  endforeach()
endfunction()

# kavo_install_public_headers(): installs, once every target is defined, the public headers and
# what they include, each at its source-tree path under the include folder. The includes are
# followed when the project is installed, so the installed set always matches the sources.
function(kavo_install_public_headers)
  get_property(headers GLOBAL PROPERTY KAVO_PUBLIC_HEADERS)
  install(CODE "
    set(KAVO_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
    set(KAVO_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(KAVO_PUBLIC_HEADERS \"${headers}\")")
  install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/KavoInstallHeaders.cmake)
endfunction()

# kavo_export_marked_only(<target>): builds a shared library with hidden visibility, so that its
# shared object exports only what its headers mark with the library's export macro (each
# library's export.hpp).
function(kavo_export_marked_only target)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# kavo_platform_library(<name> SOURCES ... [DEPS ...] [HEADERS ...])
# A platform stand-in: one shared library, installed with its public HEADERS (and the headers
# they include) under platform/<name>.
function(kavo_platform_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;HEADERS" ${ARGN})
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
  kavo_export_marked_only(${name})
  install(TARGETS ${name} EXPORT kavo_guardrailTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  kavo_public_headers(${ARG_HEADERS})
endfunction()
