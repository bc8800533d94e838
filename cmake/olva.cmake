# Helpers shared by every library and program of the tree.
#
# Sources are found by name: in a folder given to olva_library, every *.cpp is part of the library
# except *_test.cpp (unit tests, gathered into one test program per library), *_bench.cpp (benchmark
# programs) and *_fuzz.cpp (libFuzzer targets). Sub-folders are included.

set(OLVA_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# Asio keeps its per-thread state (call stacks, the frame allocator's cache) in __thread variables
# unless told otherwise; clang keeps a thread-local's address across a coroutine's suspension, so a
# task resumed on another thread would use the first thread's state. Through pthread keys every
# read is a call and is made afresh.
set(OLVA_DEFINITIONS BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_VISIBILITY
                     BOOST_ASIO_DISABLE_THREAD_KEYWORD_EXTENSION)
# libstdc++ 12 offers std::expected only when __cpp_concepts announces C++20 concepts; clang 16
# implements them (conditionally trivial members included) but announces an older value.
# Valgrind 3.19 cannot read clang 16's default DWARF 5. The version is set without -gdwarf-4, which
# would also turn the light debug info of -g1 into full debug info (twice the compile time of some
# units).
set(OLVA_OPTIONS -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined
                 -fdebug-default-version=4)
if(OLVA_SANITIZE)
  list(APPEND OLVA_OPTIONS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
endif()

# The sources that include Boost.Asio (directly or through our headers), found once at configure
# time; only they get the Asio precompiled header.
execute_process(COMMAND python3 ${CMAKE_SOURCE_DIR}/cmake/asio_users.py ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE _asio_users OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" OLVA_ASIO_SOURCES "${_asio_users}")

# One Asio precompiled header per code model (libraries are -fPIC, programs -fPIE), made from the
# installed <boost/asio.hpp> with / as working folder, so its bytes do not depend on the checkout's
# folder and ccache hits for a clone elsewhere. (The experimental headers some sources add cost
# little once the rest is precompiled.)
find_file(OLVA_ASIO_HEADER boost/asio.hpp PATHS ${Boost_INCLUDE_DIRS} REQUIRED)
function(_olva_asio_pch_command out model)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" type)
  separate_arguments(base_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${type}}")
  set(defs)
  foreach(d ${OLVA_DEFINITIONS})
    list(APPEND defs -D${d})
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/make-pch.sh ${OLVA_ASIO_HEADER} ${out}
            ${CMAKE_CXX_COMPILER} ${base_flags} ${CMAKE_CXX23_STANDARD_COMPILE_OPTION} ${model}
            ${defs} ${OLVA_OPTIONS}
    DEPENDS ${OLVA_ASIO_HEADER} ${CMAKE_SOURCE_DIR}/cmake/make-pch.sh
    COMMENT "Precompiling the Asio headers (${model})" VERBATIM)
endfunction()
set(OLVA_ASIO_PCH_PIC ${CMAKE_BINARY_DIR}/pch/asio-pic.pch)
set(OLVA_ASIO_PCH_PIE ${CMAKE_BINARY_DIR}/pch/asio-pie.pch)
_olva_asio_pch_command(${OLVA_ASIO_PCH_PIC} -fPIC)
_olva_asio_pch_command(${OLVA_ASIO_PCH_PIE} -fPIE)
add_custom_target(olva_asio_pch DEPENDS ${OLVA_ASIO_PCH_PIC} ${OLVA_ASIO_PCH_PIE})

function(olva_compile_options target)
  target_compile_options(${target} PRIVATE ${OLVA_WARNINGS} ${OLVA_OPTIONS})
  target_compile_definitions(${target} PRIVATE ${OLVA_DEFINITIONS})
  if(OLVA_SANITIZE)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  # Sources that use Asio read it from the precompiled header of their code model.
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(pch ${OLVA_ASIO_PCH_PIE})
  else()
    set(pch ${OLVA_ASIO_PCH_PIC})
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(users)
  foreach(src ${sources})
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE abs)
    if(abs IN_LIST OLVA_ASIO_SOURCES)
      list(APPEND users ${src})
    endif()
  endforeach()
  if(users)
    set_source_files_properties(${users} DIRECTORY ${dir} PROPERTIES
                                COMPILE_OPTIONS "-include-pch;${pch}" OBJECT_DEPENDS ${pch})
    add_dependencies(${target} olva_asio_pch)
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

# olva_library(NAME <target> [DIR <dir>] [INCLUDE <dir>] [DEPS ...] [TEST_DEPS ...])
#   Builds <target> from the sources under DIR (default: the current folder), its unit tests into
#   <target>_tests, its benchmarks into one program each, and its fuzz targets when OLVA_FUZZ is on.
#   INCLUDE is the include root published to users (default: the parent of the current folder, so a
#   library in libs/base is included as "base/...").
function(olva_library)
  cmake_parse_arguments(A "" "NAME;DIR;INCLUDE" "DEPS;TEST_DEPS;PRIVATE_DEPS" ${ARGN})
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
    set(self ${A_NAME})
  else()
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${A_INCLUDE})
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS})
    set(self ${A_NAME})
  endif()
  if(test)
    olva_test_program(${A_NAME}_tests SOURCES ${test} DEPS ${self} ${A_TEST_DEPS} ${A_PRIVATE_DEPS})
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
  cmake_parse_arguments(A "" "MAIN" "DEPS" ${ARGN})
  add_executable(${name} ${A_MAIN})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  olva_compile_options(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()


# olva_third_party(<name> SHARED <targets or libraries> STATIC <archive names>)
# A third-party library for the tree's libraries to link: its shared form, or its static archives
# (lib<name>.a) in a program that sets the property OLVA_STATIC_THIRD_PARTY, whose cold start then
# loads and resolves none of it. The test programs keep the shared form.
function(olva_third_party name)
  cmake_parse_arguments(A "" "" "SHARED;STATIC" ${ARGN})
  set(archives)
  foreach(lib ${A_STATIC})
    find_library(OLVA_ARCHIVE_${lib} NAMES lib${lib}.a REQUIRED)
    list(APPEND archives ${OLVA_ARCHIVE_${lib}})
  endforeach()
  add_library(${name} INTERFACE)
  set(static_wanted "$<BOOL:$<TARGET_PROPERTY:OLVA_STATIC_THIRD_PARTY>>")
  target_link_libraries(${name} INTERFACE "$<${static_wanted}:${archives}>" "$<$<NOT:${static_wanted}>:${A_SHARED}>")
endfunction()
