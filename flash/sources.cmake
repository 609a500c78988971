# Driver sources of flash/.
list(APPEND ULD_DRIVER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/pcd_access.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flash_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flash_identify.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spi_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spi_access.cpp
)
