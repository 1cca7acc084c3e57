# The firmware SDK's own libpelt4100.so and p41_i2c.h (PELT4100_SDK), as the
# imported library pelt4100 that mdinreg links with.
#
# The tool must name the library as the board's loader will look for it: by
# its soname, found through mdinreg's search path. A closed vendor library
# often has no SONAME, and a linker given such a library by its path records
# that path as NEEDED, which the loader then opens as it stands, whatever the
# search path says: the SDK's path, which the board lacks. Such a library is
# linked by -lpelt4100 instead, which records the bare libpelt4100.so.
#
# A library of another processor, byte order or float ABI than the compiler's
# could never share mdinreg's process on the board: it is refused here, where
# the link would take it without a word (a soft-float library in a hard-float
# tool) or with an unclear one.

set(board_tools_sdk_header "${PELT4100_SDK}/include/p41_i2c.h")
set(board_tools_sdk_library "${PELT4100_SDK}/lib/libpelt4100.so")
foreach(file IN ITEMS "${board_tools_sdk_header}" "${board_tools_sdk_library}")
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "PELT4100_SDK: ${PELT4100_SDK} has no ${file}; the SDK folder holds "
                        "include/p41_i2c.h and lib/libpelt4100.so")
  endif()
endforeach()

# GNU readelf reads every processor's ELF files, the build machine's own too.
if(NOT CMAKE_READELF)
  find_program(CMAKE_READELF readelf)
endif()

# board_tools_elf_facts(FILE PREFIX): PREFIX_type (DYN, EXEC, ...; empty: no
# ELF file), PREFIX_arch (class, byte order and machine), PREFIX_float (hard,
# soft; empty: not ARM, or the file does not say) and PREFIX_soname.
function(board_tools_elf_facts file prefix)
  execute_process(COMMAND ${CMAKE_READELF} -h -d -A "${file}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_QUIET)
  set(type "")
  set(arch "")
  set(float "")
  set(soname "")
  if(status EQUAL 0 AND text MATCHES "Type: +([A-Z]+)")
    set(type ${CMAKE_MATCH_1})
    string(REGEX MATCH "Class: +([^\n]*)" _ "${text}")
    set(arch "${CMAKE_MATCH_1}")
    string(REGEX MATCH "Data: +[^,\n]*, ([^\n]*)" _ "${text}")
    set(arch "${arch}, ${CMAKE_MATCH_1}")
    string(REGEX MATCH "Machine: +([^\n]*)" _ "${text}")
    set(arch "${arch}, ${CMAKE_MATCH_1}")
    if(text MATCHES "Library soname: \\[([^\n]*)\\]")
      set(soname ${CMAKE_MATCH_1})
    endif()
    # The EABI attributes say how floating-point arguments are passed; the
    # ELF header's flags (EABI 5) say it where the attributes were stripped.
    if(text MATCHES "Tag_ABI_VFP_args: VFP registers")
      set(float hard)
    elseif(text MATCHES "Attribute Section: aeabi")
      set(float soft)
    elseif(text MATCHES "Flags: [^\n]*hard-float ABI")
      set(float hard)
    elseif(text MATCHES "Flags: [^\n]*soft-float ABI")
      set(float soft)
    endif()
  endif()
  set(${prefix}_type "${type}" PARENT_SCOPE)
  set(${prefix}_arch "${arch}" PARENT_SCOPE)
  set(${prefix}_float "${float}" PARENT_SCOPE)
  set(${prefix}_soname "${soname}" PARENT_SCOPE)
endfunction()

add_library(pelt4100 SHARED IMPORTED GLOBAL)
set_target_properties(pelt4100 PROPERTIES IMPORTED_LOCATION "${board_tools_sdk_library}")
target_include_directories(pelt4100_api INTERFACE "${PELT4100_SDK}/include")
target_link_libraries(pelt4100 INTERFACE pelt4100_api)

if(NOT CMAKE_READELF)
  # -lpelt4100 records the library's soname where it has one, else its file
  # name: right either way, only not checked.
  set_target_properties(pelt4100 PROPERTIES IMPORTED_NO_SONAME TRUE)
  message(STATUS "libpelt4100: no readelf to check ${board_tools_sdk_library} with")
  return()
endif()

board_tools_elf_facts("${board_tools_sdk_library}" board_tools_sdk)
if(NOT board_tools_sdk_type STREQUAL "DYN")
  message(FATAL_ERROR "PELT4100_SDK: ${board_tools_sdk_library} is no ELF shared object")
endif()

# What the compiler builds, read off a program that it links.
set(board_tools_probe_dir ${CMAKE_BINARY_DIR}/CMakeFiles/pelt4100_probe)
file(WRITE ${board_tools_probe_dir}/probe.cpp "int main() { return 0; }\n")
try_compile(board_tools_probe_built ${board_tools_probe_dir}/build ${board_tools_probe_dir}/probe.cpp
            COPY_FILE ${board_tools_probe_dir}/probe OUTPUT_VARIABLE board_tools_probe_log)
if(NOT board_tools_probe_built)
  message(FATAL_ERROR "PELT4100_SDK: the compiler links no program to compare libpelt4100.so with:\n"
                      "${board_tools_probe_log}")
endif()
board_tools_elf_facts(${board_tools_probe_dir}/probe board_tools_tool)
if(NOT board_tools_sdk_arch STREQUAL board_tools_tool_arch)
  message(FATAL_ERROR "PELT4100_SDK: ${board_tools_sdk_library} is built for ${board_tools_sdk_arch}, "
                      "the compiler for ${board_tools_tool_arch}: give the SDK of the firmware that "
                      "this compiler builds for, or the compiler of this SDK")
endif()
if(board_tools_sdk_float AND board_tools_tool_float
   AND NOT board_tools_sdk_float STREQUAL board_tools_tool_float)
  message(FATAL_ERROR "PELT4100_SDK: ${board_tools_sdk_library} passes floating-point arguments "
                      "${board_tools_sdk_float}-float, the compiler ${board_tools_tool_float}-float: "
                      "build with the compiler of the library's float ABI "
                      "(readelf -A: Tag_ABI_VFP_args: VFP registers is hard-float)")
endif()

if(board_tools_sdk_soname)
  set_target_properties(pelt4100 PROPERTIES IMPORTED_SONAME "${board_tools_sdk_soname}")
  message(STATUS "libpelt4100: ${board_tools_sdk_library}, soname ${board_tools_sdk_soname}: "
                 "mdinreg needs ${board_tools_sdk_soname}")
else()
  set_target_properties(pelt4100 PROPERTIES IMPORTED_NO_SONAME TRUE)
  message(STATUS "libpelt4100: ${board_tools_sdk_library}, no soname: mdinreg needs libpelt4100.so")
endif()
