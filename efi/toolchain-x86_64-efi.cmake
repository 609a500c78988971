# Freestanding PE32+ images for UEFI: clang compiles for an x86-64 Windows
# target (COFF objects, Microsoft calling convention) and lld-link links
# without any default library.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
find_program(ULD_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(ULD_CLANG NAMES clang clang-14 REQUIRED)
find_program(ULD_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
set(CMAKE_C_COMPILER ${ULD_CLANG})
set(CMAKE_CXX_COMPILER ${ULD_CLANGXX})
set(CMAKE_C_COMPILER_TARGET x86_64-unknown-windows)
set(CMAKE_CXX_COMPILER_TARGET x86_64-unknown-windows)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_COMPILER_WORKS ON)
set(CMAKE_CXX_COMPILER_WORKS ON)
set(CMAKE_CXX_LINK_EXECUTABLE "${ULD_LLD_LINK} <LINK_FLAGS> <OBJECTS> /out:<TARGET>")
set(CMAKE_C_LINK_EXECUTABLE "${ULD_LLD_LINK} <LINK_FLAGS> <OBJECTS> /out:<TARGET>")
