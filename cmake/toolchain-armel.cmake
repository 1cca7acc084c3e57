# 32-bit ARM, soft-float EABI (ARMv5TE and later): a board whose firmware has
# no hard-float userland.
set(BOARD_TRIPLE arm-linux-gnueabi)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
