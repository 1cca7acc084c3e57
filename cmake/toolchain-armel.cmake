# 32-bit ARM, soft-float EABI (ARMv5TE and later): a board whose firmware has
# no hard-float userland.
set(BOARD_TRIPLE arm-linux-gnueabi)
set(CMAKE_SYSTEM_PROCESSOR arm)
# Every ARMv5TE core also runs Thumb, a third smaller than ARM code for these
# tools, and such boards are short of flash. The C library stays ARM: EABI
# calls between the two interwork. CMake adds this to the packager's CFLAGS
# and CXXFLAGS from the environment; a CMAKE_C_FLAGS or CMAKE_CXX_FLAGS given
# on the command line replaces it (ARM code then, which works the same).
set(CMAKE_C_FLAGS_INIT -mthumb)
set(CMAKE_CXX_FLAGS_INIT -mthumb)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
