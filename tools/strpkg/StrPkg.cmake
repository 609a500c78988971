# Build rules that compile the driver's string sources (identity/strings/*.uni)
# into constant HII string arrays with strpkgc.
#
# uld_generate_string_packages(OUTDIR)
#   Adds the custom commands writing OUTDIR/identity/<name>_data.{cpp,h}, sets
#   ULD_GENERATED_SOURCES in the caller's scope to the .cpp files and adds the
#   target uld_string_packages. Call it in the directory whose targets compile
#   ULD_GENERATED_SOURCES; targets elsewhere must depend on uld_string_packages.
#
# The tool: the strpkgc target in the host build (tools/ must be added first);
# in the .efi cross build, whose compiler cannot build host programs, the
# program named by ULD_STRPKG_TOOL, or else one built now with the native
# compiler from tools/strpkg as a project of its own.

set(ULD_STRPKG_DIR ${CMAKE_CURRENT_LIST_DIR})

function(_uld_build_native_strpkgc OUT_VAR)
  set(bin ${CMAKE_BINARY_DIR}/strpkgc-native)
  set(configure_args -S ${ULD_STRPKG_DIR} -B ${bin} -G ${CMAKE_GENERATOR}
      -DCMAKE_BUILD_TYPE=Release
      # Fixed place for single- and multi-config generators alike.
      -DCMAKE_RUNTIME_OUTPUT_DIRECTORY_RELEASE=${bin}/bin)
  if(CMAKE_MAKE_PROGRAM)
    list(APPEND configure_args -DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM})
  endif()
  # The cross toolchain must not reach the nested configure through the
  # environment.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=CMAKE_TOOLCHAIN_FILE
            ${CMAKE_COMMAND} ${configure_args}
    RESULT_VARIABLE result OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "configuring the native strpkgc failed:\n${log}")
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} --build ${bin} --config Release --target strpkgc
    RESULT_VARIABLE result OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "building the native strpkgc failed:\n${log}")
  endif()
  # A change to the tool re-runs this configure, which rebuilds it.
  file(GLOB tool_sources ${ULD_STRPKG_DIR}/*.cpp ${ULD_STRPKG_DIR}/*.h ${ULD_STRPKG_DIR}/CMakeLists.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tool_sources})
  set(${OUT_VAR} ${bin}/bin/strpkgc${CMAKE_HOST_EXECUTABLE_SUFFIX} PARENT_SCOPE)
endfunction()

function(uld_generate_string_packages OUTDIR)
  get_filename_component(repo_root ${ULD_STRPKG_DIR}/../.. ABSOLUTE)

  if(ULD_EFI)
    if(ULD_STRPKG_TOOL)
      set(tool ${ULD_STRPKG_TOOL})
    else()
      _uld_build_native_strpkgc(tool)
    endif()
  else()
    set(tool strpkgc)
  endif()

  set(names identity_strings bootmaint_strings)
  set(arrays IdentityStringsArray BootMaintStringsArray)
  set(generated_sources "")
  set(generated_outputs "")
  foreach(name array IN ZIP_LISTS names arrays)
    set(input ${repo_root}/identity/strings/${name}.uni)
    set(source ${OUTDIR}/identity/${name}_data.cpp)
    set(header ${OUTDIR}/identity/${name}_data.h)
    add_custom_command(
      OUTPUT ${source} ${header}
      COMMAND ${tool} --array ${array} --source ${source} --header ${header} ${input}
      DEPENDS ${tool} ${input}
      COMMENT "Compiling string package ${name}.uni"
      VERBATIM)
    list(APPEND generated_sources ${source})
    list(APPEND generated_outputs ${source} ${header})
  endforeach()

  add_custom_target(uld_string_packages DEPENDS ${generated_outputs})
  set(ULD_GENERATED_SOURCES ${generated_sources} PARENT_SCOPE)
endfunction()
