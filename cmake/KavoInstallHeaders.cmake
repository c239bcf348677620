# Install time: installs the public headers KAVO_PUBLIC_HEADERS (paths relative to
# KAVO_SOURCE_DIR) and every project header they include, directly or through one another, each
# at its source-tree path under KAVO_INCLUDEDIR. Project headers are included with quotes and a
# path from the source tree's root; one that cannot be found there stops the install, since
# the installed headers would not compile without it.
if(IS_ABSOLUTE "${KAVO_INCLUDEDIR}")
  set(include_dir "${KAVO_INCLUDEDIR}")
else()
  set(include_dir "${CMAKE_INSTALL_PREFIX}/${KAVO_INCLUDEDIR}")
endif()

set(pending ${KAVO_PUBLIC_HEADERS})
set(installed "")
while(pending)
  list(POP_FRONT pending header)
  list(FIND installed "${header}" seen)
  if(NOT seen EQUAL -1)
    continue()
  endif()
  if(NOT EXISTS "${KAVO_SOURCE_DIR}/${header}")
    message(FATAL_ERROR "The public header ${header} does not exist")
  endif()
  list(APPEND installed ${header})
  file(STRINGS "${KAVO_SOURCE_DIR}/${header}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
    if(NOT EXISTS "${KAVO_SOURCE_DIR}/${included}")
      message(FATAL_ERROR "${header} includes \"${included}\", which is no header of the project")
    endif()
    list(APPEND pending ${included})
  endforeach()
endwhile()

list(SORT installed)
foreach(header IN LISTS installed)
  get_filename_component(folder "${header}" DIRECTORY)
  file(INSTALL "${KAVO_SOURCE_DIR}/${header}" DESTINATION "${include_dir}/${folder}")
endforeach()
