# Driver sources of print/.
list(APPEND ULD_DRIVER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/print.cpp
)
