# uld_driver_module(TARGET)
#   Next to TARGET's .efi, writes TARGET.inf, TARGET.depex, TARGET.ui and the
#   package's UpdateLaunchPkg.dec (the binary module a firmware build
#   includes, and the PCDs it declares) with driver_modulec: the program
#   named by ULD_DRIVER_MODULE_TOOL (the host build passes its own), or else
#   one built now with the native compiler, since the .efi cross compiler
#   cannot build host programs.

set(ULD_DRIVER_MODULE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(_uld_build_native_driver_modulec OUT_VAR)
  set(bin ${CMAKE_BINARY_DIR}/driver_modulec-native)
  set(configure_args -S ${ULD_DRIVER_MODULE_DIR} -B ${bin} -G ${CMAKE_GENERATOR} -DCMAKE_BUILD_TYPE=Release
      -DCMAKE_RUNTIME_OUTPUT_DIRECTORY_RELEASE=${bin}/bin)
  if(CMAKE_MAKE_PROGRAM)
    list(APPEND configure_args -DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM})
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=CMAKE_TOOLCHAIN_FILE ${CMAKE_COMMAND} ${configure_args}
    RESULT_VARIABLE result OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "configuring the native driver_modulec failed:\n${log}")
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} --build ${bin} --config Release --target driver_modulec
    RESULT_VARIABLE result OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "building the native driver_modulec failed:\n${log}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ULD_DRIVER_MODULE_DIR}/main.cpp
                                                                 ${ULD_DRIVER_MODULE_DIR}/CMakeLists.txt
                                                                 ${ULD_DRIVER_MODULE_DIR}/../../flash/pcd_tokens.h)
  set(${OUT_VAR} ${bin}/bin/driver_modulec${CMAKE_HOST_EXECUTABLE_SUFFIX} PARENT_SCOPE)
endfunction()

function(uld_driver_module TARGET)
  if(ULD_DRIVER_MODULE_TOOL)
    set(tool ${ULD_DRIVER_MODULE_TOOL})
  else()
    _uld_build_native_driver_modulec(tool)
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  set(outputs ${dir}/${TARGET}.inf ${dir}/${TARGET}.depex ${dir}/${TARGET}.ui ${dir}/UpdateLaunchPkg.dec)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${tool} --out-dir ${dir} --name ${TARGET} --image ${TARGET}.efi
    DEPENDS ${tool}
    COMMENT "Writing the binary module description of ${TARGET}"
    VERBATIM)
  add_custom_target(${TARGET}_module ALL DEPENDS ${outputs})
  add_dependencies(${TARGET}_module ${TARGET})
endfunction()
