#!/bin/sh
# The tools build as C++11 without a single extension, with gcc and with clang,
# as an SoC SDK's older compiler would build them.
set -eu
src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
flags="-std=c++11 -pedantic-errors -Wall -Wextra -Werror -fno-exceptions -fno-rtti"
for compiler in g++ clang++; do
    $compiler $flags -I"$src/common" -I"$src/micomtool" "$src"/common/*.cpp "$src"/micomtool/*.cpp -o "$work/micomcmd"
    $compiler $flags -I"$src/common" -I"$src/regtool" -I"$src/standins/pelt4100" "$src"/common/*.cpp "$src"/regtool/*.cpp \
        "$src/standins/pelt4100/p41_i2c_emu.cpp" -o "$work/mdinreg"
    echo "$compiler: both tools built as C++11, -pedantic-errors"
done
