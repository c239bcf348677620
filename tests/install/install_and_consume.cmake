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
               kavo_guardrail/engine/dm_engine/record_checks.hpp platform/regex/char_trie.hpp
               kavo_guardrail/engine/base_engine/strict_buffer.hpp
               kavo_guardrail/engine/nemo_engine/test_setup.hpp
               kavo_guardrail/adapter/nemo_adapter/queue_event_handler.hpp
               kavo_guardrail/config/nemo_config/actions/_safety_check_utils.hpp
               platform/language/tokenizer_detail.hpp platform/language/pipeline_testing.hpp
               platform/rails/key_path.hpp kavo_guardrail/config/safety/builder_support.hpp)
  if(EXISTS ${PREFIX}/include/${header})
    message(FATAL_ERROR "The private header ${header} was installed")
  endif()
endforeach()
# Test seams live in private headers: no installed header declares a namespace named testing
# ("namespace testing {", "namespace detail::testing {", "namespace a::testing::b {").
file(GLOB_RECURSE installed_headers ${PREFIX}/include/*.hpp ${PREFIX}/include/*.h)
foreach(header IN LISTS installed_headers)
  file(STRINGS ${header} declarations REGEX "namespace[ \t]+([A-Za-z_:]*::)?testing([ \t]*{|::)")
  if(declarations)
    message(FATAL_ERROR "The installed header ${header} declares a testing namespace: ${declarations}")
  endif()
endforeach()
foreach(header kavo_guardrail/engine/base_engine/stream_buffer.hpp platform/coro/frame_cache.hpp)
  if(NOT EXISTS ${PREFIX}/include/${header})
    message(FATAL_ERROR "The header ${header}, which a public header includes, was not installed")
  endif()
endforeach()
# The installed libraries export their API, not their private pieces (they are built with hidden
# visibility; see the export.hpp of each). Fails when the library `name` exports no symbol that
# matches `expected` (the listing failed) or a symbol of its own in a namespace that `private`
# matches (its typeinfo, vtable and the like included). Instantiations of standard templates
# that merely take a private type as argument are not its own.
function(check_exports name expected private)
  run(${NM} -D -C --defined-only ${PREFIX}/${LIBDIR}/lib${name}.so)
  if(NOT last_output MATCHES "${expected}")
    message(FATAL_ERROR "lib${name}.so does not export ${expected}:\n${last_output}")
  endif()
  string(REGEX MATCH "\n[0-9a-f]* [A-Za-z] ([A-Za-z ]+ for |[a-z-]+ thunk to )?[^ (<\n]*(${private})[^\n]*"
         leaked "\n${last_output}")
  if(leaked)
    string(STRIP "${leaked}" leaked)
    message(FATAL_ERROR "lib${name}.so exports a private symbol: ${leaked}")
  endif()
endfunction()
check_exports(kavo_guardrail "GuardrailManager::check_content"
              "guardrail_manager::detail::|dm_engine::detail::|base_engine::detail::")
check_exports(kavo_regex "CompiledPhrasePattern::find_all" "phrase_regex::detail::")
run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${CONSUMER_BUILD} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCMAKE_PREFIX_PATH=${PREFIX}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build ${CONSUMER_BUILD})
run(${CONSUMER_BUILD}/consumer ${PREFIX})
message(STATUS "${last_output}")
