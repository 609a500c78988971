# The driver's sources, shared by the host build and the .efi build. Each
# subsystem folder lists its own files in sources.cmake.
set(ULD_DRIVER_SOURCES "")
foreach(dir core print identity flash bootscript platform launch entry)
  include(${CMAKE_CURRENT_LIST_DIR}/../${dir}/sources.cmake)
endforeach()
