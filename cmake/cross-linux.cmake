# Cross build for an ARM Linux board with Debian's cross compilers; the
# toolchain file that includes this one sets BOARD_TRIPLE and the processor.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${BOARD_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${BOARD_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${BOARD_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
