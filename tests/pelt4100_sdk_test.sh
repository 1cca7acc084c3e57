#!/bin/sh
# The firmware SDK's own libpelt4100.so, as a packager's plain armhf build
# meets it (no presets, no tests, -DPELT4100_SDK=DIR):
# - a library without a SONAME, as closed vendor libraries often are, and one
#   with a versioned SONAME: each build is installed in a board root, as
#   /usr/sbin beside /usr/lib and as /opt/firmware/{bin,lib}, the SDK folder
#   is removed, and mdinreg reads a register of the emulated chip through
#   that library under qemu-arm, started from a directory far from the tool;
# - SDKs that cannot make a working mdinreg: no header, no library, a library
#   that is no ELF shared object, one of another processor or float ABI. Each
#   fails at configure time with its reason and leaves nothing built.
#
#   pelt4100_sdk_test.sh SOURCE HOST-BUILD     (HOST-BUILD holds standins/emurun)
set -eu
src=$(cd "$1" && pwd)
emurun=$(cd "$2" && pwd)/standins/emurun
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*"
    exit 1
}

# vendor_library DIR COMPILER [SONAME]: a vendor's SDK in DIR
vendor_library() {
    "$src/tests/vendor_sdk.sh" "$@"
}

# configure NAME SDK [CMAKE-OPTION...]: the packager's configure, into $work/NAME
configure() {
    into=$work/$1 with=$2
    shift 2
    cmake -S "$src" -B "$into" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-armhf.cmake" \
        -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=MinSizeRel -DPELT4100_SDK="$with" "$@" >"$into.log" 2>&1
}

# said LOG TEXT: the log holds TEXT, across the lines that CMake wraps its messages in
said() {
    tr -s ' \n' '  ' <"$1" | grep -qF -- "$2"
}

needed_pelt4100() {
    readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*pelt4100.*\)\]/\1/p'
}

# A register of the emulated chip, 0x0100 = 0xC3A5: only a library that
# reads the chip behind /dev/p41och07 gives that value.
chip=$work/chip
head -c 131072 /dev/zero >"$chip"
printf '\303\245' | dd of="$chip" bs=1 seek=512 conv=notrunc 2>/dev/null
far=$work/elsewhere/far/from/the/tool
mkdir -p "$far"

# ROW: name | SONAME of the vendor's library | NEEDED that mdinreg must have
while IFS='|' read -r name soname expected; do
    sdk=$work/sdk-$name
    vendor_library "$sdk" arm-linux-gnueabihf-g++ "$soname"
    # LAYOUT: prefix:tools' folder:library folder
    for layout in /usr:sbin:usr/lib /opt/firmware:bin:opt/firmware/lib; do
        IFS=: read -r prefix bindir libdir <<LAYOUT
$layout
LAYOUT
        build=$name$(echo "$prefix" | tr / -)
        configure "$build" "$sdk" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_BINDIR="$bindir" \
            || { cat "$work/$build.log"; fail "$name: configure"; }
        grep -q "^-- libpelt4100: $sdk/lib/libpelt4100.so, .*mdinreg needs $expected$" "$work/$build.log" \
            || { cat "$work/$build.log"; fail "$name: the configure step did not say what it found"; }
        cmake --build "$work/$build" -j2 >>"$work/$build.log" 2>&1 || { cat "$work/$build.log"; fail "$name: build"; }
        root=$work/root-$build
        DESTDIR=$root cmake --install "$work/$build" >/dev/null
        tool=$root$prefix/$bindir/mdinreg
        [ "$(needed_pelt4100 "$tool")" = "$expected" ] || fail "$name: mdinreg needs '$(needed_pelt4100 "$tool")'"
        # The board: the C library in /lib, the vendor's library where the firmware keeps it.
        ln -s /usr/arm-linux-gnueabihf/lib "$root/lib"
        mkdir -p "$root/$libdir"
        cp -a "$sdk/lib/." "$root/$libdir/"
        mv "$sdk" "$sdk.gone"
        status=0
        out=$(cd "$far" && "$emurun" --chip "$chip" qemu-arm -L "$root" "$tool" 0x100 2>&1) || status=$?
        mv "$sdk.gone" "$sdk"
        [ "$status" = 0 ] || fail "$name, $prefix/$bindir: mdinreg ended $status: $out"
        echo "$out" | grep -qx 'MDIN200 READ REG ADDR(0x0100) DATA(0xC3A5)' \
            || fail "$name, $prefix/$bindir: mdinreg read no register through the vendor's library: $out"
        echo "$name: NEEDED $expected; $prefix/$bindir/mdinreg read 0xC3A5 from the chip through /$libdir"
    done
done <<'ROWS'
no-soname||libpelt4100.so
versioned-soname|libpelt4100.so.1|libpelt4100.so.1
ROWS

# An SDK that can make no working mdinreg: refused, with the reason, before
# anything is built.
# ROW: name | how the SDK is made | what the configure error says
while IFS='|' read -r name make reason; do
    sdk=$work/bad-$name
    mkdir -p "$sdk"
    (cd "$sdk" && eval "$make") || fail "$name: the SDK was not made"
    if configure "bad-$name" "$sdk"; then
        fail "$name: configure took it"
    fi
    said "$work/bad-$name.log" "$reason" || { cat "$work/bad-$name.log"; fail "$name: no reason given"; }
    [ ! -e "$work/bad-$name/Makefile" ] || fail "$name: a build was generated"
    echo "$name: refused, $reason"
done <<ROWS
no header|vendor_library . arm-linux-gnueabihf-g++ && rm include/p41_i2c.h|PELT4100_SDK: $work/bad-no header has no $work/bad-no header/include/p41_i2c.h
no library|mkdir include lib && cp $src/standins/pelt4100/p41_i2c.h include/|PELT4100_SDK: $work/bad-no library has no $work/bad-no library/lib/libpelt4100.so
a text file|vendor_library . arm-linux-gnueabihf-g++ && echo 'not a library' >lib/libpelt4100.so|PELT4100_SDK: $work/bad-a text file/lib/libpelt4100.so is no ELF shared object
an object file|vendor_library . arm-linux-gnueabihf-g++ && cp /usr/arm-linux-gnueabihf/lib/crt1.o lib/libpelt4100.so|PELT4100_SDK: $work/bad-an object file/lib/libpelt4100.so is no ELF shared object
soft-float|vendor_library . arm-linux-gnueabi-g++|PELT4100_SDK: $work/bad-soft-float/lib/libpelt4100.so passes floating-point arguments soft-float, the compiler hard-float
arm64|vendor_library . aarch64-linux-gnu-g++|PELT4100_SDK: $work/bad-arm64/lib/libpelt4100.so is built for ELF64, little endian, AArch64, the compiler for ELF32, little endian, ARM
ROWS
