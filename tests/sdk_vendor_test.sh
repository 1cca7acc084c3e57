#!/bin/sh
# scripts/sdk-check with the packager's own vendor library, against the plain
# armhf build (Debian's cross compiler and C library): one without a SONAME,
# given as the library file, passes the suites with mdinreg needing the bare
# libpelt4100.so; an SDK folder whose library passes floating-point arguments
# soft-float is refused with one line that says what to change, before any
# suite runs. Needs root, as sdk-check does.
set -eu
cd "$(dirname "$0")/.."
work=build/sdk-vendor-sdks
rm -rf "$work"
tests/vendor_sdk.sh "$work/armhf" arm-linux-gnueabihf-g++
tests/vendor_sdk.sh "$work/armel" arm-linux-gnueabi-g++ libpelt4100.so.2

fail() {
    echo "FAIL: $*"
    exit 1
}

check() {
    scripts/sdk-check --toolchain cmake/toolchain-armhf.cmake --sysroot /usr/arm-linux-gnueabihf "$@"
}

status=0
check --pelt4100 "$work/armel" --name vendor-armel >"$work/armel.log" 2>&1 || status=$?
cat "$work/armel.log"
[ "$status" = 1 ] || fail "a soft-float library: sdk-check ended $status"
grep -qx 'FAIL: PELT4100_SDK: .*/armel/lib/libpelt4100.so passes floating-point arguments soft-float, the compiler hard-float: build with the compiler of the library.s float ABI .*' \
    "$work/armel.log" || fail "a soft-float library: no line that says what to change"
! grep -q 'passed,' "$work/armel.log" || fail "a soft-float library: the suites ran"

status=0
check --pelt4100 "$work/armhf/lib/libpelt4100.so" --name vendor-armhf >"$work/armhf.log" 2>&1 || status=$?
cat "$work/armhf.log"
[ "$status" = 0 ] || fail "a library without a SONAME: sdk-check ended $status"
grep -qx 'libpelt4100: .*/armhf/lib/libpelt4100.so: soname none, ELF32, little endian, ARM, hard-float' "$work/armhf.log" \
    || fail "the library's facts not reported"
grep -qx 'mdinreg: NEEDED libpelt4100.so, search path $ORIGIN/../lib, ELF32, little endian, ARM, hard-float' "$work/armhf.log" \
    || fail "mdinreg's facts not reported"
