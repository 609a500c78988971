# Driver sources of launch/: the package launch service and the device paths
# it builds and matches.
list(APPEND ULD_DRIVER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/device_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launch_package.cpp
)
