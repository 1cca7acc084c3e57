#!/bin/sh
# The board tarballs of the armhf, armel and arm64 builds (build/ARCH of the
# source given, as the presets leave them) pass the ELF check; binaries that
# break it fail it; and the glibc floor refuses to link a newer symbol.
set -eu
src=$(cd "$1" && pwd)
check=$src/tests/board_elf_check.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*"
    exit 1
}

# A clone that builds the host preset alone has no board trees to check:
# skipped (status 77), saying which preset is missing. scripts/test builds them all.
for arch in armhf armel arm64 arm-static; do
    [ -x "$src/build/$arch/bin/micomcmd" ] || { echo "SKIP: no build/$arch (cmake --preset $arch && cmake --build --preset $arch)"; exit 77; }
done
for arch in armhf armel arm64 arm-static; do
    tarball=$("$src/scripts/board-tarball" "$src/build/$arch" "$work")
    mkdir "$work/$arch"
    tar -C "$work/$arch" -xzf "$tarball"
    "$check" $arch "$work/$arch/bin"
done
# The dynamic micomcmd, stripped, within 12 KiB: its code and the page that
# the linker aligns its read-only relocations to (full RELRO) fit in 8 KiB.
for arch in armhf armel; do
    arm-linux-gnueabi-strip -o "$work/stripped" "$work/$arch/bin/micomcmd"
    size=$(stat -c %s "$work/stripped")
    [ "$size" -le 12288 ] || fail "$arch micomcmd: $size bytes stripped, over 12 KiB"
    echo "$arch micomcmd: $size bytes stripped"
done
# The static tarball holds micomcmd and its page alone.
[ "$(tar -tzf "$work/micomcmd-"*"-arm-static.tar.gz" | grep -v '/$' | sort | paste -sd ' ' -)" = \
    "./bin/micomcmd ./share/man/man8/micomcmd.8" ] || fail "the static tarball holds more than micomcmd and its page"

# broken NAME ARCH WHY COMPILER-OPTIONS...: micomcmd built from source with
# the given options, beside the good mdinreg, must fail the check for WHY.
broken() {
    name=$1 arch=$2 why=$3
    shift 3
    mkdir "$work/$name"
    cp "$work/$arch/bin/mdinreg" "$work/$name/"
    arm-linux-gnueabihf-g++ -Os -fno-exceptions -fno-rtti -fstack-protector-strong -D_FORTIFY_SOURCE=2 -Wl,--hash-style=both -I"$src/common" -I"$src/micomtool" "$@" \
        "$src"/common/*.cpp "$src"/micomtool/*.cpp -o "$work/$name/micomcmd"
    if "$check" $arch "$work/$name" >"$work/$name.log"; then
        cat "$work/$name.log"
        fail "$name passed the check"
    fi
    grep -q "$why" "$work/$name.log" || { cat "$work/$name.log"; fail "$name failed for another reason"; }
    echo "$name: $(tail -n 1 "$work/$name.log")"
}
echo 'static void __attribute__((constructor)) early() { __asm__ volatile(""); }' >"$work/constructor.h"
broken no-floor armhf "above the floor"
broken not-soft-float armel "VFP registers" -Wl,-dynamic-linker,/lib/ld-linux.so.3 -L"$src/build/armhf/cmake/glibc_floor"
broken gnu-hash-only armhf "classic hash" -L"$src/build/armhf/cmake/glibc_floor" -Wl,--hash-style=gnu
broken constructor armhf "constructor table" -include "$work/constructor.h" -L"$src/build/armhf/cmake/glibc_floor"
# The armel build, dynamic, taken for the static one.
mkdir "$work/dynamic"
cp "$work/armel/bin/micomcmd" "$work/dynamic/"
if "$check" arm-static "$work/dynamic" >"$work/dynamic.log"; then
    fail "a dynamic micomcmd passed the static check"
fi
grep -q "program interpreter" "$work/dynamic.log" || { cat "$work/dynamic.log"; fail "dynamic: failed for another reason"; }
echo "dynamic: $(tail -n 1 "$work/dynamic.log")"

# A symbol newer than the floor (fcntl64, 2.28) fails the link, not the board.
printf '#include <fcntl.h>\nint main() { return fcntl64(0, F_GETFD); }\n' >"$work/newer.c"
if arm-linux-gnueabihf-gcc -D_GNU_SOURCE -L"$src/build/armhf/cmake/glibc_floor" "$work/newer.c" \
    -o "$work/newer" 2>"$work/newer.log"; then
    fail "the floor linked fcntl64"
fi
grep -q "undefined reference to .fcntl64" "$work/newer.log" || { cat "$work/newer.log"; fail "not refused for fcntl64"; }
echo "newer symbol: the floor refuses fcntl64"
