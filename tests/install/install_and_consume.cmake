# Script mode: install, configure the consumer against the prefix, build it and run it.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Command failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${PREFIX} ${CONSUMER_BUILD})
run(${CMAKE_COMMAND} --install ${PROJECT_BUILD_DIR} --prefix ${PREFIX})
# Private headers stay out of the install; the public headers bring what they include.
foreach(header kavo_guardrail/detail/package_path.hpp kavo_guardrail/guardrail_manager/stream_pipeline.hpp
               kavo_guardrail/engine/dm_engine/record_checks.hpp platform/regex/char_trie.hpp)
  if(EXISTS ${PREFIX}/include/${header})
    message(FATAL_ERROR "The private header ${header} was installed")
  endif()
endforeach()
foreach(header kavo_guardrail/engine/base_engine/stream_buffer.hpp platform/coro/frame_cache.hpp)
  if(NOT EXISTS ${PREFIX}/include/${header})
    message(FATAL_ERROR "The header ${header}, which a public header includes, was not installed")
  endif()
endforeach()
run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${CONSUMER_BUILD} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCMAKE_PREFIX_PATH=${PREFIX}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build ${CONSUMER_BUILD})
run(${CONSUMER_BUILD}/consumer ${PREFIX})
message(STATUS "${last_output}")
