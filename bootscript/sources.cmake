# Driver sources of bootscript/.
list(APPEND ULD_DRIVER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/boot_script.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lock_box.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform_script.cpp
)
