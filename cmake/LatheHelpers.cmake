# Helpers that keep the per-folder CMakeLists.txt files short.
#
#   lathe_subsystem(mp4 DEPS foundation)         one static library per subsystem
#   lathe_sources(mp4 SRCS box_reader.cc TESTS box_reader_test.cc)
#   lathe_protos(schemas camera.proto view.proto)
#   lathe_link_whole(my_exe mp4)                 link a subsystem and all it builds on, whole
#
# Subsystem libraries are static. Registries (error spaces, schema files, codecs,
# box types, detectors, rigs) fill themselves from static initialisers, which a
# plain static link would silently drop, so every final binary links the
# libraries it uses as whole archives.

function(lathe_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_library(${name} STATIC)
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src" "${PROJECT_BINARY_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY LATHE_SUBSYSTEMS ${name})
  set(own "")
  foreach(dep IN LISTS ARG_DEPS)
    get_property(known GLOBAL PROPERTY LATHE_SUBSYSTEMS)
    if(dep IN_LIST known)
      list(APPEND own ${dep})
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY LATHE_DEPS_${name} ${own})
endfunction()

# Adds the subsystem's own dependencies after its declaration (e.g. a folder
# needing one more outside library).
function(lathe_subsystem_deps name)
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

function(_lathe_closure out)
  set(result "")
  set(todo ${ARGN})
  while(todo)
    list(POP_FRONT todo item)
    if(NOT item IN_LIST result)
      list(APPEND result ${item})
      get_property(deps GLOBAL PROPERTY LATHE_DEPS_${item})
      list(APPEND todo ${deps})
    endif()
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(lathe_link_whole target)
  _lathe_closure(libs ${ARGN})
  set(items "-Wl,--whole-archive")
  foreach(lib IN LISTS libs)
    list(APPEND items "$<TARGET_FILE:${lib}>")
  endforeach()
  list(APPEND items "-Wl,--no-whole-archive")
  target_link_libraries(${target} PRIVATE ${items} ${libs})
  foreach(lib IN LISTS libs)
    add_dependencies(${target} ${lib})
  endforeach()
endfunction()

# How the test files themselves (gtest macros, fixtures, expected values)
# are compiled; the code under test is the libraries', built as configured.
# They gain nothing from optimisation and compile in less than half the time
# without it, unless OPTIMISED: test files that do heavy work of their own
# (synthetic scenes, reference solutions) run too slowly without it and get
# -O1. No fuzz target links them, so they carry no fuzzing coverage.
function(lathe_test_file_options target)
  cmake_parse_arguments(ARG "OPTIMISED" "" "" ${ARGN})
  if(ARG_OPTIMISED)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
  else()
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O0>)
  endif()
  if(LATHE_BUILD_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

# One test executable per folder and subsystem, registered with CTest.
# TEST_DEPS: further libraries for the tests only. TEST_ENV: NAME=value pairs.
# OPTIMISED_TESTS: see lathe_test_file_options. TEST_COST: CTest starts the
# costliest tests first, so that a long one does not run alone at the end
# (a fresh tree has no timings of its own yet).
#
# ALONE: sources or test files that a unity build (CMAKE_UNITY_BUILD) compiles
# on their own, since they share a file-scope name with a neighbour.
function(lathe_sources subsystem)
  cmake_parse_arguments(ARG "OPTIMISED_TESTS" "TEST_COST" "SRCS;TESTS;TEST_DEPS;TEST_ENV;ALONE" ${ARGN})
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
  if(ARG_ALONE)
    # A subsystem's target lives in src/, a test program's here.
    list(TRANSFORM ARG_ALONE PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/" OUTPUT_VARIABLE abs_alone)
    set_source_files_properties(${abs_alone} DIRECTORY "${PROJECT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}"
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  set(tsan_here OFF)
  if(LATHE_TSAN AND rel IN_LIST LATHE_TSAN_FOLDERS)
    set(tsan_here ON)
  endif()
  if(ARG_SRCS)
    target_sources(${subsystem} PRIVATE ${ARG_SRCS})
    if(tsan_here)
      # The subsystem's target lives in src/: its sources' properties too.
      list(TRANSFORM ARG_SRCS PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/" OUTPUT_VARIABLE abs_srcs)
      set_source_files_properties(${abs_srcs} DIRECTORY "${PROJECT_SOURCE_DIR}/src"
        PROPERTIES COMPILE_OPTIONS "${LATHE_TSAN_FLAGS}")
    endif()
  endif()
  if(ARG_TESTS AND LATHE_BUILD_TESTS)
    string(REPLACE "/" "_" stem "${rel}")
    set(exe "${stem}_test")
    if(TARGET ${exe})
      set(exe "${stem}_${subsystem}_test")
    endif()
    add_executable(${exe} ${ARG_TESTS})
    if(ARG_OPTIMISED_TESTS)
      lathe_test_file_options(${exe} OPTIMISED)
    else()
      lathe_test_file_options(${exe})
    endif()
    if(tsan_here)
      target_compile_options(${exe} PRIVATE ${LATHE_TSAN_FLAGS})
    elseif(TARGET lathe_test_pch AND NOT ARG_OPTIMISED_TESTS)
      # (The header is made unoptimised, and a precompiled header must be
      # read with the optimisation it was made with.)
      target_precompile_headers(${exe} REUSE_FROM lathe_test_pch)
    endif()
    lathe_link_whole(${exe} ${subsystem})
    target_link_libraries(${exe} PRIVATE ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    add_test(NAME ${exe} COMMAND ${exe})
    set_tests_properties(${exe} PROPERTIES
      ENVIRONMENT "LATHE_SOURCE_DIR=${PROJECT_SOURCE_DIR};LATHE_BINARY_DIR=${PROJECT_BINARY_DIR};${ARG_TEST_ENV}"
      TIMEOUT 600)
    if(ARG_TEST_COST)
      set_tests_properties(${exe} PROPERTIES COST ${ARG_TEST_COST})
    endif()
  endif()
endfunction()

# gtest and gmock, parsed once for every test file instead of once per file
# (about half of what a small test file costs to compile). Made as a program
# of its own, so that its flags (-fPIE) are those of the test programs that
# reuse it; a test file's further definitions (glog's, its own) are allowed.
function(lathe_test_pch)
  set(src "${PROJECT_BINARY_DIR}/lathe_test_pch.cc")
  if(NOT EXISTS "${src}")
    file(WRITE "${src}" "")
  endif()
  add_executable(lathe_test_pch "${src}")
  # -pthread as every test file has it (through the libraries), or the
  # header would not match them.
  lathe_test_file_options(lathe_test_pch)
  target_compile_options(lathe_test_pch PRIVATE -pthread)
  target_link_libraries(lathe_test_pch PRIVATE GTest::gmock GTest::gtest_main)
  target_precompile_headers(lathe_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
endfunction()

# Compiles .proto files (paths relative to the current folder) into the
# subsystem's library. Every file is compiled with src/ as its only import
# root, so its name in the descriptor pool, its imports and the generated
# header all share the same src-relative path: `#include
# "vision/sfm/camera.pb.h"` works everywhere. (CMake's protobuf_generate puts
# the current folder first on the import path, which names a file by its bare
# file name and breaks imports written from src/; and a custom command only
# runs for targets of its own folder, hence one object library per folder.)
# Each folder's protos may import those of folders listed before it.
function(lathe_protos subsystem)
  set(root "${PROJECT_SOURCE_DIR}/src")
  set(out "${PROJECT_BINARY_DIR}/src")
  set(all_protos "")
  foreach(proto IN LISTS ARGN)
    get_filename_component(abs "${proto}" ABSOLUTE)
    list(APPEND all_protos "${abs}")
  endforeach()
  set(generated "")
  foreach(abs IN LISTS all_protos)
    file(RELATIVE_PATH rel "${root}" "${abs}")
    string(REGEX REPLACE "\\.proto$" "" stem "${rel}")
    set(files "${out}/${stem}.pb.h" "${out}/${stem}.pb.cc")
    add_custom_command(
      OUTPUT ${files}
      COMMAND protobuf::protoc "--cpp_out=${out}" "--proto_path=${root}" "${abs}"
      DEPENDS ${all_protos} protobuf::protoc
      COMMENT "Generating C++ for ${rel}"
      VERBATIM)
    list(APPEND generated ${files})
  endforeach()

  file(RELATIVE_PATH folder "${root}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" folder "${folder}")
  set(objects "${subsystem}_protos_${folder}")
  add_library(${objects} OBJECT ${generated})
  # protoc gives every generated file the same file-scope names.
  set_target_properties(${objects} PROPERTIES UNITY_BUILD OFF)
  target_include_directories(${objects} PUBLIC "${root}" "${out}")
  target_link_libraries(${objects} PUBLIC protobuf::libprotobuf)
  get_property(earlier GLOBAL PROPERTY LATHE_PROTO_TARGETS)
  if(earlier)
    add_dependencies(${objects} ${earlier})
  endif()
  set_property(GLOBAL APPEND PROPERTY LATHE_PROTO_TARGETS ${objects})
  target_sources(${subsystem} PRIVATE $<TARGET_OBJECTS:${objects}>)
  add_dependencies(${subsystem} ${objects})
endfunction()

# Benchmarks (Google Benchmark) and fuzz targets (libFuzzer).
function(lathe_bench name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  lathe_link_whole(${name} ${ARG_DEPS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()

function(lathe_fuzz name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  lathe_link_whole(${name} ${ARG_DEPS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  # scripts/fuzz.sh builds only these in the tree it shares with the
  # sanitizer tests.
  if(NOT TARGET lathe_fuzz_targets)
    add_custom_target(lathe_fuzz_targets)
  endif()
  add_dependencies(lathe_fuzz_targets ${name})
endfunction()
