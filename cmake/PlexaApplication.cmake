# plexa_application() and the registration of tests that start a simulator: the same file in
# the source tree and in an installation (beside plexaConfig.cmake), so an application builds
# the same way inside the tree and outside it. Whoever includes it sets first:
#   PLEXA_SDK_SOURCES  the folder holding the sources compiled with each application
#                      (PLEXA_SDK_MAIN, the driver's main, and PLEXA_SDK_SERVICES)
#   PLEXA_SDK_NETNS    the script that runs a command in a network namespace of its own
#   PLEXA_SDK_BINDIR   installed: the folder of the installed programs, whose names an
#                      application may not take; in the tree the targets themselves guard them
# The target plexa::application brings the simulator library, its headers, the node limit and
# the libraries it needs.
include_guard(GLOBAL)

set(PLEXA_SDK_MAIN platform/pc/Quil_main.cc)
# The timer service is compiled with each application, for the number of timers it chose.
set(PLEXA_SDK_SERVICES system/TimerM.cc)
set(PLEXA_SDK_MAX_TIMERS 7)  # system/TimerM.h says why
set(PLEXA_SDK_OPTIONS "PROGRAM, TIMERS, SOURCES and TESTS")

# plexa_application(NAME [PROGRAM program] [TIMERS n] SOURCES ... [TESTS ...])
# The node application NAME, its components and wiring, on the simulator library: the program
# plexa-NAME (or PROGRAM). Its sources, with the timer service for its n timers (default 1),
# also make the object library plexa_app_NAME, for tests that need that application. The
# library's calls into the application are resolved when the program is linked, and an
# optimised build inlines across them. Relative paths are taken from the calling folder, which
# is also on the include path. Each of TESTS is registered with CTest as NAME.<file name>:
# a .py file runs with Python 3, a .sh file with sh, a .cc file is built into a program of its
# own with the application's components; any other file is run as it is. A test finds the
# program in PLEXA_APP and runs in a network namespace of its own where the machine allows
# one (every run binds the fixed ports), or else one at a time. Every fault in the call is one
# line at configure time.
macro(plexa_application)
  _plexa_application(${ARGV})
  if(_plexa_application_tests)
    enable_testing()  # the caller's folder: called from a function, it would not hold
  endif()
endmacro()

function(_plexa_application name)
  set(_plexa_application_tests FALSE PARENT_SCOPE)
  set(call "plexa_application(${name})")
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PROGRAM;TIMERS" "SOURCES;TESTS")
  if(arg_UNPARSED_ARGUMENTS)
    list(GET arg_UNPARSED_ARGUMENTS 0 word)
    message(FATAL_ERROR "${call}: unknown option '${word}' (the options are ${PLEXA_SDK_OPTIONS})")
  endif()
  if(arg_KEYWORDS_MISSING_VALUES)
    list(GET arg_KEYWORDS_MISSING_VALUES 0 word)
    message(FATAL_ERROR "${call}: ${word} needs a value")
  endif()
  if(NOT name MATCHES "^[A-Za-z0-9][A-Za-z0-9_-]*$")
    message(FATAL_ERROR "${call}: a name is letters, digits, '_' and '-', not '${name}'")
  endif()
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "${call}: no SOURCES")
  endif()
  _plexa_files(sources "${call}" SOURCES ${arg_SOURCES})
  _plexa_files(tests "${call}" TESTS ${arg_TESTS})
  if(DEFINED arg_TIMERS AND (NOT arg_TIMERS MATCHES "^[1-9][0-9]*$" OR arg_TIMERS GREATER PLEXA_SDK_MAX_TIMERS))
    message(FATAL_ERROR "${call}: TIMERS is a number from 1 to ${PLEXA_SDK_MAX_TIMERS}, not '${arg_TIMERS}'")
  endif()
  set(program plexa-${name})
  if(arg_PROGRAM)
    set(program ${arg_PROGRAM})
  endif()
  if(TARGET plexa_app_${name})
    message(FATAL_ERROR "${call}: an application of that name is made here already")
  endif()
  if(TARGET ${program})
    message(FATAL_ERROR "${call}: the program ${program} is made here already; choose another NAME or PROGRAM")
  endif()
  if(PLEXA_SDK_BINDIR AND EXISTS ${PLEXA_SDK_BINDIR}/${program})
    message(FATAL_ERROR "${call}: ${program} is a program of the installed PLEXA (${PLEXA_SDK_BINDIR}/${program}); choose another NAME or PROGRAM")
  endif()

  set(services ${PLEXA_SDK_SERVICES})
  list(TRANSFORM services PREPEND ${PLEXA_SDK_SOURCES}/)
  add_library(plexa_app_${name} OBJECT ${sources} ${services})
  target_link_libraries(plexa_app_${name} PUBLIC plexa::application)
  target_include_directories(plexa_app_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  if(DEFINED arg_TIMERS)
    target_compile_definitions(plexa_app_${name} PUBLIC PLEXA_TIMERS=${arg_TIMERS})
  endif()
  add_executable(${program} ${PLEXA_SDK_SOURCES}/${PLEXA_SDK_MAIN})
  target_link_libraries(${program} PRIVATE plexa_app_${name} plexa::application)
  # -std=c++20 as the library is built: g++ and clang++ still accept '$' in names.
  set_target_properties(plexa_app_${name} ${program} PROPERTIES CXX_EXTENSIONS OFF)

  if(NOT tests OR (DEFINED BUILD_TESTING AND NOT BUILD_TESTING))
    return()
  endif()
  set(_plexa_application_tests TRUE PARENT_SCOPE)
  foreach(test IN LISTS tests)
    get_filename_component(stem ${test} NAME_WE)
    get_filename_component(kind ${test} LAST_EXT)
    if(kind STREQUAL ".py")
      find_package(Python3 REQUIRED COMPONENTS Interpreter)
      set(command ${Python3_EXECUTABLE} ${test})
    elseif(kind STREQUAL ".sh")
      set(command sh ${test})
    elseif(kind MATCHES "^\\.(cc|cpp|cxx)$")
      add_executable(${program}-${stem} ${test})
      target_link_libraries(${program}-${stem} PRIVATE plexa_app_${name} plexa::application)
      set_target_properties(${program}-${stem} PROPERTIES CXX_EXTENSIONS OFF)
      set(command $<TARGET_FILE:${program}-${stem}>)
    else()
      set(command ${test})
    endif()
    plexa_run_test(${name}.${stem} TIMEOUT 120 COMMAND ${command} ENVIRONMENT PLEXA_APP=$<TARGET_FILE:${program}>)
  endforeach()
endfunction()

# The files of a SOURCES or TESTS list as absolute paths, each one there. A word in capitals
# that names no file is taken for a misspelt option.
function(_plexa_files out call keyword)
  set(files "")
  foreach(file IN LISTS ARGN)
    get_filename_component(path ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT EXISTS ${path} OR IS_DIRECTORY ${path})
      if(file MATCHES "^[A-Z][A-Z_]*$")
        message(FATAL_ERROR "${call}: unknown option '${file}' (the options are ${PLEXA_SDK_OPTIONS})")
      endif()
      message(FATAL_ERROR "${call}: no such file among its ${keyword}: ${path}")
    endif()
    list(APPEND files ${path})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# plexa_netns(VAR): whether the tests that start a simulator run in network namespaces of their
# own, decided once: PLEXA_NETNS is AUTO (make one and see), ON or OFF.
set(PLEXA_NETNS AUTO CACHE STRING "Run port-binding tests in network namespaces: AUTO, ON or OFF")
function(plexa_netns out)
  get_property(known GLOBAL PROPERTY PLEXA_NETNS_DECIDED SET)
  if(NOT known)
    if(PLEXA_NETNS STREQUAL "AUTO")
      execute_process(COMMAND ${PLEXA_SDK_NETNS} true RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
      if(rc EQUAL 0)
        set(decided ON)
      else()
        set(decided OFF)
        message(STATUS "No network namespaces here: tests that bind the ports run one at a time")
      endif()
    else()
      set(decided ${PLEXA_NETNS})
    endif()
    set_property(GLOBAL PROPERTY PLEXA_NETNS_DECIDED ${decided})
  endif()
  get_property(decided GLOBAL PROPERTY PLEXA_NETNS_DECIDED)
  set(${out} ${decided} PARENT_SCOPE)
endfunction()

# plexa_run_test(NAME TIMEOUT seconds COMMAND ... [ENVIRONMENT ...]): a test that starts a
# simulator (or anything else that binds the fixed ports 10584 and 10585).
function(plexa_run_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "COMMAND;ENVIRONMENT")
  plexa_netns(netns)
  if(netns)
    add_test(NAME ${name} COMMAND ${PLEXA_SDK_NETNS} ${arg_COMMAND})
  else()
    add_test(NAME ${name} COMMAND ${arg_COMMAND})
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK plexa_ports)
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}" TIMEOUT ${arg_TIMEOUT})
endfunction()
