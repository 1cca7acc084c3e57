# This machine's compiler against Debian's musl (musl-dev), set up as a musl or
# uClibc-ng firmware SDK is: the C library's headers and the kernel's, and no
# C++ library at all (the tools need none; --as-needed drops what the driver
# names). CMake hands the compile flags, and so the specs, to the link as well.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)

set(musl_specs /usr/lib/x86_64-linux-musl/musl-gcc.specs)
if(NOT EXISTS ${musl_specs})
  message(FATAL_ERROR "musl: ${musl_specs} missing (Debian's musl-dev)")
endif()
# The kernel's headers beside the C library's, as an SDK's sysroot holds them;
# nothing else of this machine's C library is seen.
set(musl_kernel_headers ${CMAKE_BINARY_DIR}/kernel-headers)
file(MAKE_DIRECTORY ${musl_kernel_headers})
foreach(dir linux asm-generic x86_64-linux-gnu/asm)
  get_filename_component(name ${dir} NAME)
  file(CREATE_LINK /usr/include/${dir} ${musl_kernel_headers}/${name} SYMBOLIC)
endforeach()

set(CMAKE_C_FLAGS_INIT "-specs=${musl_specs} -isystem ${musl_kernel_headers}")
set(CMAKE_CXX_FLAGS_INIT "-specs=${musl_specs} -isystem ${musl_kernel_headers}")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-Wl,--as-needed")
endforeach()
