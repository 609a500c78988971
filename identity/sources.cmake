# Driver sources of identity/.
list(APPEND ULD_DRIVER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/firmware_info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/identity_strings.cpp
)
