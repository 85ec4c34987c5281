# Warnings, sanitizers and the small helpers every folder uses.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# -Wnull-dereference is left out: with optimisation GCC 12 reports paths that cannot happen inside the standard
# library and Qt's headers. -Wrestrict likewise misfires on std::string in GCC 12 (its bug 105329).
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
                    -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()

# GCC leaves float-to-integer conversions that overflow (a NaN sample, say) out of "undefined"; clang has them in.
if(CORVELMK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=undefined,float-cast-overflow
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()

# Fuzzing: everything is built with the sanitizers; fuzz/ adds libFuzzer's coverage to the code under test and
# links libFuzzer's main into the fuzz targets only. vptr needs RTTI, which kernel code has not.
if(CORVELMK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CORVELMK_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  # Optimised as fuzzing services build their targets: an unoptimised build spends most of an input in the
  # sanitizers' bookkeeping of temporaries the optimiser removes. Assertions stay on (no NDEBUG).
  add_compile_options(-O1 -g -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Driver logic is kernel code: no exceptions, no RTTI.
function(cvmk_kernel_code target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
endfunction()

# cvmk_add_test(NAME SOURCES src... LIBS lib...)
# One GoogleTest program, registered with CTest case by case.
function(cvmk_add_test name)
  if(NOT CORVELMK_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# cvmk_add_bench(NAME SOURCES src... LIBS lib...)
function(cvmk_add_bench name)
  if(NOT CORVELMK_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# cvmk_add_qt_test(NAME SOURCES src... LIBS lib...)
# One Qt Test program (it brings its own main through CVMK_QTEST_MAIN), run by CTest on the offscreen platform
# with no platform theme, so the look and the fonts do not depend on the desktop the tests run on.
function(cvmk_add_qt_test name)
  if(NOT CORVELMK_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} cvmk_panel_testing Qt6::Test)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300
                       ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_QPA_PLATFORMTHEME=;QT_STYLE_OVERRIDE=")
endfunction()
