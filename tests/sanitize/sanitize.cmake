# The Sanitize build's test set-up, included by the top-level CMakeLists.txt: the Python suites' interpreter and sanitize.core.

# The interpreter with pytest (a venv) that the wrapper runs; the wrapper
# itself is what VELZAR_TEST_PYTHON names (scripts/sanitize.sh sets both).
set(VELZAR_SANITIZE_PYTHON ${Python3_EXECUTABLE} CACHE FILEPATH
    "The interpreter (with pytest) that runs the Python suites under the sanitizers")

# The compiler's ASan runtime: a Python that was not built with it must load
# it before anything else, so the wrapper preloads it.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
  OUTPUT_VARIABLE velzar_asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(velzar_asan_runtime "${velzar_asan_runtime}" REALPATH)
if(NOT EXISTS "${velzar_asan_runtime}")
  message(FATAL_ERROR "Sanitize: ${CMAKE_CXX_COMPILER} has no ASan runtime (libasan.so)")
endif()
# libstdc++ too: ASan finds the __cxa_throw it wraps only in what is loaded
# when it starts, and the interpreter itself does not link libstdc++.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
  OUTPUT_VARIABLE velzar_cxx_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(velzar_cxx_runtime "${velzar_cxx_runtime}" REALPATH)
set(VELZAR_SANITIZE_DIR ${CMAKE_CURRENT_LIST_DIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/python.in ${CMAKE_BINARY_DIR}/sanitize-tmp/python-sanitize @ONLY)
file(COPY ${CMAKE_BINARY_DIR}/sanitize-tmp/python-sanitize DESTINATION ${CMAKE_BINARY_DIR}
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The GoogleTest suites as one program run: their names stay those of the
# ordinary build's (core.*), which this run would otherwise repeat.
if(NOT VELZAR_BUILD_CORE_TESTS)
  find_package(GTest REQUIRED)
  file(GLOB_RECURSE velzar_sanitize_core_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/core/*.cpp)
  add_executable(velzar_sanitize_core_tests ${velzar_sanitize_core_sources})
  target_link_libraries(velzar_sanitize_core_tests PRIVATE velzar_core velzar_warnings GTest::gtest_main)
  target_compile_definitions(velzar_sanitize_core_tests PRIVATE VELZAR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # std::regex, the tests' reference, recurses once per byte of a match
  # attempt, and ASan's frames are bigger: a 64 MB stack.
  add_test(NAME "${VELZAR_TEST_PREFIX}core"
           COMMAND sh -c "ulimit -s 65536 && exec \"$0\"" $<TARGET_FILE:velzar_sanitize_core_tests>)
  set(velzar_core_env
    "ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1:check_initialization_order=1"
    "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"
    "LSAN_OPTIONS=suppressions=${VELZAR_SANITIZE_DIR}/lsan.supp:print_suppressions=0")
  if(VELZAR_SIM_PYTHON)
    list(APPEND velzar_core_env "VELZAR_SIM_PYTHON=${VELZAR_SIM_PYTHON}")
  endif()
  set_tests_properties("${VELZAR_TEST_PREFIX}core" PROPERTIES TIMEOUT 900 ENVIRONMENT "${velzar_core_env}")
endif()

# sitecustomize.py must reach every child interpreter, also one whose
# PYTHONPATH a test sets to the build tree or to its claimed/ copy.
foreach(dir ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/claimed)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/sitecustomize.py ${dir}/sitecustomize.py COPYONLY)
endforeach()

# The libssh2 shim that tests preload into a child interpreter stays
# uninstrumented: a preloaded library that needs the ASan runtime would load
# it too late. sitecustomize.py puts the runtime in front of it.
if(TARGET velzar_fault)
  target_compile_options(velzar_fault PRIVATE -fno-sanitize=all)
  target_link_options(velzar_fault PRIVATE -fno-sanitize=all)
endif()
