#!/bin/sh
# The tools as an SoC SDK's GCC 4.8 builds them: a plain build (no presets, no
# tests, as the packager's) through a driver that refuses every option GCC 4.8
# did not know, so that a newer option added to the build fails here first.
# Both tools must come out hardened with what that compiler has.
set -eu
src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The driver refuses what it should.
if "$src/tests/gcc48-driver" -fstack-protector-strong -x c++ -c -o "$work/probe.o" /dev/null 2>/dev/null; then
    echo "FAIL: the driver took -fstack-protector-strong"
    exit 1
fi

cmake -S "$src" -B "$work/build" -G "Unix Makefiles" -DCMAKE_CXX_COMPILER="$src/tests/gcc48-driver" \
    -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >"$work/configure.log" \
    || { cat "$work/configure.log"; echo "FAIL: configure"; exit 1; }
cmake --build "$work/build" -- VERBOSE=1 >"$work/build.log" 2>&1 \
    || { cat "$work/build.log"; echo "FAIL: build"; exit 1; }
for tool in mdinreg micomcmd; do
    [ -x "$work/build/bin/$tool" ] || { echo "FAIL: no $tool"; exit 1; }
done
# The older form of the stack protector stands in for the newer one.
grep -q -- '-fstack-protector ' "$work/build.log" || { echo "FAIL: no -fstack-protector"; exit 1; }
echo "both tools built through a GCC 4.8 driver, with -fstack-protector"
