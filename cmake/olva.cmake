# Helpers shared by every library and program of the tree.
#
# Sources are found by name: in a folder given to olva_library, every *.cpp is part of the library
# except *_test.cpp (unit tests, gathered into one test program per library), *_bench.cpp (benchmark
# programs) and *_fuzz.cpp (libFuzzer targets). Sub-folders are included.

set(OLVA_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

function(olva_compile_options target)
  target_compile_options(${target} PRIVATE ${OLVA_WARNINGS})
  # Asio keeps its per-thread state (call stacks, the frame allocator's cache) in __thread variables
  # unless told otherwise; clang keeps a thread-local's address across a coroutine's suspension, so a
  # task resumed on another thread would use the first thread's state. Through pthread keys every
  # read is a call and is made afresh.
  target_compile_definitions(${target} PRIVATE
                             BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_VISIBILITY
                             BOOST_ASIO_DISABLE_THREAD_KEYWORD_EXTENSION)
  # libstdc++ 12 offers std::expected only when __cpp_concepts announces C++20 concepts; clang 16
  # implements them (conditionally trivial members included) but announces an older value.
  target_compile_options(${target} PRIVATE -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined)
  # Valgrind 3.19 cannot read clang 16's default DWARF 5.
  target_compile_options(${target} PRIVATE -gdwarf-4)
  if(OLVA_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                           -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

function(_olva_sources dir out_lib out_test out_bench out_fuzz)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  set(lib) 
  set(test)
  set(bench)
  set(fuzz)
  foreach(f ${all})
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test ${f})
    elseif(f MATCHES "_bench\\.cpp$")
      list(APPEND bench ${f})
    elseif(f MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz ${f})
    elseif(f MATCHES "/main\\.cpp$")
      # program entry points are added by olva_program
    else()
      list(APPEND lib ${f})
    endif()
  endforeach()
  set(${out_lib} ${lib} PARENT_SCOPE)
  set(${out_test} ${test} PARENT_SCOPE)
  set(${out_bench} ${bench} PARENT_SCOPE)
  set(${out_fuzz} ${fuzz} PARENT_SCOPE)
endfunction()

# olva_library(NAME <target> [DIR <dir>] [INCLUDE <dir>] [DEPS ...] [TEST_DEPS ...] [PCH_ASIO])
#   Builds <target> from the sources under DIR (default: the current folder), its unit tests into
#   <target>_tests, its benchmarks into one program each, and its fuzz targets when OLVA_FUZZ is on.
#   INCLUDE is the include root published to users (default: the parent of the current folder, so a
#   library in libs/base is included as "base/...").
function(olva_library)
  cmake_parse_arguments(A "PCH_ASIO" "NAME;DIR;INCLUDE" "DEPS;TEST_DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(NOT A_INCLUDE)
    get_filename_component(A_INCLUDE ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
  endif()
  _olva_sources(${A_DIR} lib test bench fuzz)
  if(lib)
    add_library(${A_NAME} STATIC ${lib})
    target_include_directories(${A_NAME} PUBLIC ${A_INCLUDE})
    target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
    olva_compile_options(${A_NAME})
    if(A_PCH_ASIO)
      olva_pch_asio(${A_NAME})
    endif()
    set(self ${A_NAME})
  else()
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${A_INCLUDE})
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS})
    set(self ${A_NAME})
  endif()
  if(test)
    olva_test_program(${A_NAME}_tests SOURCES ${test} DEPS ${self} ${A_TEST_DEPS} ${A_PRIVATE_DEPS})
    if(A_PCH_ASIO)
      olva_pch_asio(${A_NAME}_tests)
    endif()
  endif()
  if(OLVA_BENCH)
    foreach(b ${bench})
      get_filename_component(bname ${b} NAME_WE)
      add_executable(${bname} ${b})
      target_link_libraries(${bname} PRIVATE ${self} ${A_TEST_DEPS} ${A_PRIVATE_DEPS} benchmark::benchmark)
      olva_compile_options(${bname})
      set_target_properties(${bname} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
    endforeach()
  endif()
  if(OLVA_FUZZ)
    foreach(z ${fuzz})
      get_filename_component(zname ${z} NAME_WE)
      add_executable(${zname} ${z})
      target_link_libraries(${zname} PRIVATE ${self} ${A_PRIVATE_DEPS})
      olva_compile_options(${zname})
      target_compile_options(${zname} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_options(${zname} PRIVATE -fsanitize=fuzzer,address,undefined)
      set_target_properties(${zname} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    endforeach()
  endif()
endfunction()

# olva_test_program(<name> SOURCES ... DEPS ... [TIMEOUT seconds])
function(olva_test_program name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  olva_compile_options(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Discovered tests take one ENVIRONMENT entry only (the discovery script splits a list into
  # separate property words), so test programs find the build folder from their own path
  # (<build>/tests/<program>).
  # Each test is labelled with its program, so a run can pick programs (scripts/test's ASan run).
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS ${name}
                       ENVIRONMENT "OLVA_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# olva_program(<name> MAIN <file> DEPS ...)
function(olva_program name)
  cmake_parse_arguments(A "PCH_ASIO" "MAIN" "DEPS" ${ARGN})
  add_executable(${name} ${A_MAIN})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  olva_compile_options(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  if(A_PCH_ASIO)
    olva_pch_asio(${name})
  endif()
endfunction()

# Boost.Asio is the heaviest header set of the tree; targets that use it share one precompiled header.
function(olva_pch_asio target)
  target_precompile_headers(${target} PRIVATE
    <boost/asio.hpp>
    <boost/asio/experimental/awaitable_operators.hpp>
    <boost/asio/experimental/channel.hpp>)
endfunction()
