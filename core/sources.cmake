# Driver sources of core/.
list(APPEND ULD_DRIVER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/device_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/driver_globals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launch_package.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launch_protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lifetime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/primitives.cpp
)
