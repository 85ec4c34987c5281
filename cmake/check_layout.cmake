# The include rules of the tree, run as a test: cmake -DROOT=<source dir> -P check_layout.cmake
# Every broken rule is listed (file, include, rule); any of them fails the test.
#  - driver/platform includes nothing of driver/core or driver/audio;
#  - driver code (tests aside) includes nothing of the processes around it: board/, host/, os/ (only the platform
#    reaches the OS stand-ins), tools/, panel/, tvcoreif/;
#  - the board model includes nothing of the driver;
#  - driver/core reaches driver/audio only through the entry points the core calls and the routines a pair's
#    construction installs; the audio path works on the core's records, not the other way round.

cmake_minimum_required(VERSION 3.25)

set(CORE_MAY_INCLUDE_FROM_AUDIO
  # the entry points the core calls
  driver/audio/pairs/pump.h
  driver/audio/clock/clock_section.h
  driver/audio/mixer/mixer_engine.h
  driver/audio/wave/audio_registration.h
  # the routines the construction of a pair installs in it
  driver/audio/pairs/pair_operations.h
  driver/audio/conversion/sample_conversion.h
)

set(broken 0)
function(check_folder folder forbidden_regex rule)
  file(GLOB_RECURSE files "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.cpp")
  foreach(file ${files})
    file(RELATIVE_PATH relative "${ROOT}" "${file}")
    if(relative MATCHES "/tests/")
      continue()
    endif()
    file(STRINGS "${file}" includes REGEX "^#include \"")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" target "${line}")
      if(target MATCHES "${forbidden_regex}")
        if(folder STREQUAL "driver/core" AND target IN_LIST CORE_MAY_INCLUDE_FROM_AUDIO)
          continue()
        endif()
        message(SEND_ERROR "${relative}: includes ${target}: ${rule}")
        math(EXPR broken "${broken} + 1")
        set(broken ${broken} PARENT_SCOPE)
      endif()
    endforeach()
  endforeach()
endfunction()

check_folder(driver/platform "^driver/(core|audio)/" "the platform uses nothing of the driver")
check_folder(driver/core "^(board|host|os|tools|panel|tvcoreif)/" "driver code runs on the platform alone")
check_folder(driver/audio "^(board|host|os|tools|panel|tvcoreif)/" "driver code runs on the platform alone")
check_folder(board "^driver/" "the board knows only its register window, DMA buffer and interrupt line")
check_folder(driver/core "^driver/audio/" "the core calls the audio path through its entry points only")

if(broken GREATER 0)
  message(FATAL_ERROR "${broken} include(s) break the layout's rules")
endif()
message(STATUS "layout: every include keeps the rules")
