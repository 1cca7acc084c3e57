# One micomcmd for every 32-bit ARM board: ARMv5TE soft-float, linked
# statically against musl (built once per build tree from Debian's source
# package by scripts/musl-armv5te, as Debian has no armel musl), so that it
# needs no loader and no C library of the firmware's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)

if(NOT BOARD_MUSL_DIR)
  message(FATAL_ERROR "arm-static: BOARD_MUSL_DIR names where musl is built")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BOARD_MUSL_DIR)
if(NOT EXISTS ${BOARD_MUSL_DIR}/lib/musl-gcc.specs)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/musl-armv5te ${BOARD_MUSL_DIR}
                  RESULT_VARIABLE musl_built)
  if(NOT musl_built EQUAL 0)
    message(FATAL_ERROR "arm-static: musl could not be built in ${BOARD_MUSL_DIR}")
  endif()
endif()
# The kernel's headers beside the C library's, as an SDK's sysroot holds them.
set(musl_kernel_headers ${BOARD_MUSL_DIR}/kernel-headers)
file(MAKE_DIRECTORY ${musl_kernel_headers})
foreach(dir linux asm asm-generic)
  file(CREATE_LINK /usr/arm-linux-gnueabi/include/${dir} ${musl_kernel_headers}/${dir} SYMBOLIC)
endforeach()

set(musl_flags "-specs=${BOARD_MUSL_DIR}/lib/musl-gcc.specs -isystem ${musl_kernel_headers} -march=armv5te -mfloat-abi=soft")
set(CMAKE_C_FLAGS_INIT "${musl_flags}")
set(CMAKE_CXX_FLAGS_INIT "${musl_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
