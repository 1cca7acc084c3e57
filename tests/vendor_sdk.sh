#!/bin/sh
# A vendor's SDK for mdinreg, made from the stand-in as a closed library is
# built: DIR/include/p41_i2c.h, and DIR/lib/libpelt4100.so without a SONAME,
# or, with a SONAME, the file SONAME and libpelt4100.so a link to it.
#
#   vendor_sdk.sh DIR COMPILER [SONAME]     (COMPILER: the SDK's C++ compiler)
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
dir=$1 cxx=$2 soname=${3:-}
mkdir -p "$dir/include" "$dir/lib"
cp "$src/standins/pelt4100/p41_i2c.h" "$dir/include/"
"$cxx" -O2 -fPIC -shared -fno-exceptions -fno-rtti -I "$src/standins/pelt4100" \
    "$src/standins/pelt4100/p41_i2c_emu.cpp" -o "$dir/lib/${soname:-libpelt4100.so}" ${soname:+-Wl,-soname,$soname}
[ -z "$soname" ] || ln -sf "$soname" "$dir/lib/libpelt4100.so"
