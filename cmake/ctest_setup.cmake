# Read by ctest as it starts (the build tree's TEST_INCLUDE_FILES, with the
# variables that CMakeLists.txt sets before including this): makes the folder
# of the sanitizer reports and adds every test of engine_tests as a CTest test
# of its own, engine.NAME, from what `engine_tests --list` prints.
file(MAKE_DIRECTORY "${TABLOMIR_REPORTS}")
if(TABLOMIR_ENGINE_TESTS)
  set(listed 1)
  if(EXISTS "${TABLOMIR_ENGINE_TESTS}")
    execute_process(COMMAND "${TABLOMIR_ENGINE_TESTS}" --list OUTPUT_VARIABLE names RESULT_VARIABLE listed)
  endif()
  if(listed EQUAL 0)
    string(REGEX MATCHALL "[^\n]+" names "${names}")
    foreach(name IN LISTS names)
      add_test("engine.${name}" "${TABLOMIR_ENGINE_TESTS}" "${name}")
      set_tests_properties("engine.${name}" PROPERTIES ENVIRONMENT "${TABLOMIR_TEST_ENVIRONMENT}")
    endforeach()
  else()
    # Not built, or it cannot list its tests: one test that fails and says why.
    add_test(engine_tests "${TABLOMIR_ENGINE_TESTS}" --list)
  endif()
endif()
