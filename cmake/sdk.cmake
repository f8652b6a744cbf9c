# What building a node application outside the tree takes, installed: the libraries of
# PLEXA_APPLICATION_LIBRARIES, the headers an application includes, the sources compiled
# with each application, plexa_application(), and one CMake package (find_package(plexa),
# beside the client library's target) and a pkg-config file (plexasim), both relocatable.
# Not installed: the simulator's own headers that no application reaches (the models, the
# front-end link, the run loop's step, the locks), and nothing of the tests.
include(CMakePackageConfigHelpers)
set(plexa_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/plexa)
set(plexa_sim_includedir ${CMAKE_INSTALL_INCLUDEDIR}/plexasim)
set(plexa_sdk_sources_dir ${CMAKE_INSTALL_DATADIR}/plexa/src)

# The headers of the services, the radio stack, the interfaces and the application's seam,
# with every header they include, kept in the tree's layout so that the includes read as
# they do in the tree.
set(plexa_node_headers
  client/plexa/wire.h
  interfaces/ADC.h interfaces/Clock.h interfaces/EEPROM.h interfaces/Leds.h interfaces/Mac.h
  interfaces/PowerManagement.h interfaces/RadioFrame.h interfaces/RadioPower.h interfaces/ReceiveMsg.h
  interfaces/SendMsg.h interfaces/StdControl.h interfaces/Timer.h
  platform/pc/attributes.h platform/pc/records.h
  platform/pc/application.h platform/pc/node_record.h platform/pc/events.h platform/pc/event_queue.h platform/pc/hardware.h
  platform/pc/heap_array.h platform/pc/hpl.h platform/pc/HPLClock.h platform/pc/HPLPowerManagementM.h
  platform/pc/params.h platform/pc/Quil.h platform/pc/quil_state.h platform/pc/radio_channel.h platform/pc/random.h platform/pc/results.h
  platform/pc/results_file.h platform/pc/sanitized.h
  system/ADCM.h system/EEPROMM.h system/LedsC.h system/radio/RadioC.h system/radio/RadioFrameM.h system/radio/RadioLineM.h
  system/radio/RadioBackoff.h system/radio/RadioCsmaM.h system/radio/RadioLplM.h system/radio/RadioMsgM.h system/sched.h system/TimerC.h system/TimerM.h system/UARTM.h
  types/dbg.h types/node_state.h types/zir_types.h
)
foreach(file IN LISTS plexa_node_headers PLEXA_SDK_MAIN PLEXA_SDK_SERVICES)
  get_filename_component(folder ${file} DIRECTORY)
  if(file MATCHES "\\.h$")
    install(FILES ${file} DESTINATION ${plexa_sim_includedir}/${folder})
  else()
    install(FILES ${file} DESTINATION ${plexa_sdk_sources_dir}/${folder})
  endif()
endforeach()

install(TARGETS ${PLEXA_APPLICATION_LIBRARIES} plexaapplication EXPORT plexaTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT plexaTargets NAMESPACE plexa:: DESTINATION ${plexa_cmake_dir})
configure_package_config_file(cmake/plexaConfig.cmake.in ${PROJECT_BINARY_DIR}/plexaConfig.cmake
  INSTALL_DESTINATION ${plexa_cmake_dir} PATH_VARS plexa_sdk_sources_dir CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/plexaConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/plexaConfig.cmake ${PROJECT_BINARY_DIR}/plexaConfigVersion.cmake
              cmake/PlexaApplication.cmake DESTINATION ${plexa_cmake_dir})
install(PROGRAMS tests/support/in_netns.sh DESTINATION ${plexa_cmake_dir})

# pkg-config: the same libraries; Threads is -pthread, any other package its own .pc file.
set(plexa_pc_libs "")
foreach(library IN LISTS PLEXA_APPLICATION_LIBRARIES)
  string(APPEND plexa_pc_libs " -l${library}")
endforeach()
set(plexa_pc_requires ${PLEXA_APPLICATION_PACKAGES})
list(REMOVE_ITEM plexa_pc_requires Threads)
string(TOLOWER "${plexa_pc_requires}" plexa_pc_requires)
list(JOIN plexa_pc_requires ", " plexa_pc_requires)
set(plexa_pc_defines "")
if(NOT PLEXA_MAX_NODES EQUAL 1000)
  set(plexa_pc_defines " -DPLEXA_MAX_NODES=${PLEXA_MAX_NODES}")
endif()
set(plexa_pc_sources ${PLEXA_SDK_MAIN} ${PLEXA_SDK_SERVICES})
list(TRANSFORM plexa_pc_sources PREPEND "\${prefix}/${plexa_sdk_sources_dir}/")
list(JOIN plexa_pc_sources " " plexa_pc_sources)
file(RELATIVE_PATH plexa_pc_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
set(plexa_pc_requires_line "")
if(plexa_pc_requires)
  set(plexa_pc_requires_line "Requires: ${plexa_pc_requires}")
endif()
configure_file(cmake/plexasim.pc.in ${PROJECT_BINARY_DIR}/plexasim.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/plexasim.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
