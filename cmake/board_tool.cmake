# Build settings of the two board tools, and of the plain C programs that their
# cost is measured against: small, hardened as Debian and Yocto build programs,
# and nothing at run time beyond libc (and, for mdinreg, the support library).
# A flag that the distribution's own flags already set, or turn off, is left
# to them.

include(CheckPIESupported)
check_pie_supported()

# An SDK's compiler may be as old as GCC 4.8, and its C library may lack what
# an option needs (a uClibc built without SSP has no __stack_chk_fail): each
# option is taken only where a program that uses it compiles and links against
# the SDK's C library, with the nearest older form where the newer fails.
include(CheckCXXSourceCompiles)
# A frame that every form of the stack protector guards.
set(board_tools_probe [[
#include <string.h>
int main(int argc, char **argv)
{
    char name[64];
    strncpy(name, argv[0], sizeof name);
    return name[argc & 63];
}
]])
macro(board_tools_check_options var compile_options link_options)
  set(CMAKE_REQUIRED_FLAGS "${compile_options}")
  set(CMAKE_REQUIRED_LINK_OPTIONS ${link_options})
  check_cxx_source_compiles("${board_tools_probe}" ${var})
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
endmacro()

board_tools_check_options(board_tools_have_stack_protector_strong -fstack-protector-strong "")
board_tools_check_options(board_tools_have_stack_protector -fstack-protector "")
if(board_tools_have_stack_protector_strong)
  set(board_tools_stack_protector -fstack-protector-strong)
elseif(board_tools_have_stack_protector)
  set(board_tools_stack_protector -fstack-protector)
else()
  set(board_tools_stack_protector "")
  message(STATUS "No stack protector: the C library cannot link it (no __stack_chk_fail)")
endif()
# Only glibc checks buffers for _FORTIFY_SOURCE; musl's and uClibc's headers
# take the macro and check nothing.
set(board_tools_fortify_probe [[
#include <string.h>
#if !defined __USE_FORTIFY_LEVEL || __USE_FORTIFY_LEVEL < 2
#error the C library checks no buffers
#endif
int main() { return 0; }
]])
set(CMAKE_REQUIRED_FLAGS "-O2 -D_FORTIFY_SOURCE=2")
check_cxx_source_compiles("${board_tools_fortify_probe}" board_tools_have_fortify)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT board_tools_have_fortify)
  message(STATUS "No _FORTIFY_SOURCE: the C library checks no buffers")
endif()
board_tools_check_options(board_tools_have_relro_now "" "-Wl,-z,relro,-z,now")
board_tools_check_options(board_tools_have_build_id "" "-Wl,--build-id=sha1")

string(TOUPPER "${CMAKE_BUILD_TYPE}" board_tools_config)
set(board_tools_given_flags
    "${CMAKE_C_FLAGS} ${CMAKE_C_FLAGS_${board_tools_config}} ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${board_tools_config}}")
set(board_tools_given_link_flags "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${board_tools_config}}")

# Where mdinreg's loader looks for libpelt4100.so (its DT_RPATH; the plain C
# reference's too). By default the lib/ beside the tools' bin/, found from
# $ORIGIN, the directory of the running program, so that the working directory
# never counts. uClibc-ng expands $ORIGIN only in DT_RPATH, not in DT_RUNPATH;
# glibc (since 2.4) and musl in both. A loader that expands no $ORIGIN (uClibc
# before 1.0) would read the entry as a path relative to the working directory:
# there the search path is PELT4100_LIBDIR alone, or empty, and the library
# lies in the loader's own /lib or /usr/lib.
# A STRING, not a PATH: CMake would make a relative PATH absolute against the
# build's working directory, where it is to be refused.
set(PELT4100_LIBDIR "" CACHE STRING
    "Absolute directory of the firmware's libpelt4100.so, instead of the lib/ beside bin/")
if(NOT PELT4100_LIBDIR STREQUAL "")
  # Each of these would let a loader look where the working directory leads.
  if(PELT4100_LIBDIR MATCHES "[:;]")
    set(board_tools_libdir_fault "a list (';' or ':') makes more than one, and a relative entry may hide in it")
  elseif(PELT4100_LIBDIR MATCHES "[$]")
    set(board_tools_libdir_fault "'$' is expanded by some loaders and read literally, against the working directory, by others")
  elseif(NOT IS_ABSOLUTE "${PELT4100_LIBDIR}")
    set(board_tools_libdir_fault "a relative directory is read against the working directory")
  endif()
  if(DEFINED board_tools_libdir_fault)
    message(FATAL_ERROR "PELT4100_LIBDIR: '${PELT4100_LIBDIR}' is not one absolute directory: ${board_tools_libdir_fault}")
  endif()
  set(board_tools_pelt4100_search_path "${PELT4100_LIBDIR}")
else()
  check_cxx_source_compiles([[
#include <stdio.h>
#if defined __UCLIBC__ && (__UCLIBC_MAJOR__ < 1 || !defined __LDSO_RUNPATH__)
#error the loader expands no $ORIGIN
#endif
int main() { return 0; }
]] board_tools_loader_expands_origin)
  if(board_tools_loader_expands_origin)
    # The tools' directory to the libraries' one, as installed: "../lib" on the board.
    file(RELATIVE_PATH board_tools_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set(board_tools_pelt4100_search_path "$ORIGIN/${board_tools_bin_to_lib}")
  else()
    set(board_tools_pelt4100_search_path "")
    message(STATUS "The C library's loader expands no $ORIGIN: mdinreg finds libpelt4100.so "
                   "only in /lib and /usr/lib (or in PELT4100_LIBDIR, where set)")
  endif()
endif()

# board_tool_pelt4100_search_path(TARGET): the target finds libpelt4100.so where mdinreg does.
function(board_tool_pelt4100_search_path target)
  set_target_properties(${target} PROPERTIES
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "${board_tools_pelt4100_search_path}")
  target_link_options(${target} PRIVATE -Wl,--disable-new-dtags)
endfunction()

function(board_tool_flags target)
  # A static program is loaded where it was linked: there is no loader to move it.
  if(BOARD_STATIC)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  else()
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections)
  if(NOT board_tools_given_flags MATCHES "-f(no-)?stack-protector")
    target_compile_options(${target} PRIVATE ${board_tools_stack_protector})
  endif()
  # glibc checks buffers only in optimised code, and warns without optimisation.
  if(board_tools_have_fortify AND NOT board_tools_given_flags MATCHES "_FORTIFY_SOURCE"
     AND board_tools_given_flags MATCHES "-O[1-3sz]")
    target_compile_definitions(${target} PRIVATE _FORTIFY_SOURCE=2)
  endif()
  target_link_options(${target} PRIVATE -Wl,--as-needed -Wl,--gc-sections -static-libgcc)
  if(board_tools_have_relro_now)
    target_link_options(${target} PRIVATE -Wl,-z,relro,-z,now)
  endif()
  if(BOARD_GLIBC_FLOOR)
    # Ahead of the compiler's own directories, where -lc finds the real
    # library. What the firmware's libpelt4100.so imports is bound to the
    # firmware's own C library, not checked against the floor.
    target_link_options(${target} PRIVATE -L${BOARD_GLIBC_FLOOR_DIR} -Wl,--allow-shlib-undefined)
    # Loaders before glibc 2.5 read only the classic symbol hash table.
    target_link_options(${target} PRIVATE -Wl,--hash-style=both)
    add_dependencies(${target} glibc_floor)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${BOARD_GLIBC_FLOOR_DIR}/libc.so)
  endif()
  # Debug-symbol packages, gdb and debuginfod find the symbols by the build-id.
  if(board_tools_have_build_id AND NOT board_tools_given_link_flags MATCHES "--build-id")
    target_link_options(${target} PRIVATE -Wl,--build-id=sha1)
  endif()
endfunction()

function(board_tool target)
  board_tool_flags(${target})
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()
