# Driver sources of platform/. The leaf hardware operations differ per build
# and are added by the build that owns them (efi/ or the host library).
list(APPEND ULD_DRIVER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/platform_access.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime_registration.cpp
  ${CMAKE_CURRENT_LIST_DIR}/smm_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shared_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tsc_frequency.cpp
  ${CMAKE_CURRENT_LIST_DIR}/variable_service.cpp
)
