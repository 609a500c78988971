# Driver sources of entry/: the image entry, its step tables, the driver's own
# entry and unload, and the tear-down; it calls every subsystem.
list(APPEND ULD_DRIVER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launch_protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/teardown.cpp
)
