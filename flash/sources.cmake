# Driver sources of flash/.
list(APPEND ULD_DRIVER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/pcd_access.cpp
)
