#!/bin/sh
# The Buildroot package (packaging/buildroot) in a real Buildroot, offline,
# with Debian's arm-linux-gnueabihf-gcc as the external toolchain
# (../shared/buildroot beside the source): BR2_PACKAGE_BOARD_TOOLS=y and the
# SDK option, with an SDK whose libpelt4100.so has no SONAME. Then, on the
# target tree as Buildroot finalized it (its fix-rpath rewrites every search
# path), under qemu-arm: micomcmd's usage, and mdinreg reading a register of
# the emulated chip through the vendor's library in the target's /usr/lib and
# in the firmware library folder that the package was given. Last, the
# package without the SDK: micomcmd alone. Buildroot's check-package judges
# the package's files, and its check-hash the license's hash.
#
#   buildroot_test.sh SOURCE HOST-BUILD     (HOST-BUILD holds standins/emurun)
set -eu
src=$(cd "$1" && pwd)
emurun=$(cd "$2" && pwd)/standins/emurun
shared=$src/../shared/buildroot
if [ ! -f "$shared/buildroot-2026.02.3.tar.xz" ]; then
    echo "buildroot: no $shared/buildroot-2026.02.3.tar.xz: skipped"
    exit 77
fi
shared=$(cd "$shared" && pwd)
tree=$src/packaging/buildroot
work=$src/build/buildroot
rm -rf "$work"
mkdir -p "$work"

fail() {
    echo "FAIL: $*"
    exit 1
}

(cd "$work" && tar -xJf "$shared/buildroot-2026.02.3.tar.xz")
buildroot=$work/buildroot
(cd "$buildroot" && /usr/bin/python3 utils/check-package -b "$tree"/Config.in "$tree"/external.* \
    "$tree"/package/*/*) >"$work/check-package.log" 2>&1 || { cat "$work/check-package.log"; fail "check-package"; }
grep -q '^0 warnings generated$' "$work/check-package.log" || { cat "$work/check-package.log"; fail "check-package warned"; }
echo "check-package: $(paste -sd ' ' "$work/check-package.log")"

# The vendor's SDK: its header, and the stand-in built as a closed library
# without a SONAME.
sdk=$work/pelt4100-sdk
"$src/tests/vendor_sdk.sh" "$sdk" arm-linux-gnueabihf-g++
! readelf -d "$sdk/lib/libpelt4100.so" | grep -q SONAME || fail "the SDK's library has a SONAME"

# A register of the emulated chip, 0x0100 = 0x5AC3, that only a library which
# reads the chip behind /dev/p41och07 returns.
chip=$work/chip
head -c 131072 /dev/zero >"$chip"
printf '\132\303' | dd of="$chip" bs=1 seek=512 conv=notrunc 2>/dev/null
far=$work/far/from/the/tools
mkdir -p "$far"

# The two host tools that every build needs come as bootstrapped sources, in
# a copy that lost their symbolic links (each is a small file that names its
# target, one of automake's or libtool's) and may give their generated files
# older times than their inputs, for which make would run automake. A copy
# with its links, every file of one time, is as shipped.
cp -R "$shared/host-sources" "$work/"
chmod -R u+w "$work/host-sources"
find "$work/host-sources" -type f -size -200c | while read -r file; do
    target=$(cat "$file")
    case $target in
        /*) [ "$(wc -l <"$file")" = 0 ] && [ -f "$target" ] && ln -sf "$target" "$file" ;;
    esac
done
find "$work/host-sources" -exec touch -h -d @"$(date +%s)" {} +
cat >"$work/local.mk" <<LOCAL
PATCHELF_OVERRIDE_SRCDIR = $work/host-sources/patchelf-0.13
PKGCONF_OVERRIDE_SRCDIR = $work/host-sources/pkgconf-2.3.0
LOCAL

# build CONFIG-LINE...: configure and build, the lines on top of the
# toolchain's fragment; the target tree is $out/target
out=$work/out
build() {
    { grep -v '^BR2_PACKAGE_OVERRIDE_FILE=' "$shared/debian-xtc/armhf.fragment"
      echo "BR2_PACKAGE_OVERRIDE_FILE=\"$work/local.mk\""
      echo "BR2_DL_DIR=\"$work/dl\""
      printf '%s\n' "$@"; } >"$work/defconfig"
    make -C "$buildroot" O="$out" BR2_EXTERNAL="$tree:$shared/debian-xtc" \
        BR2_DEFCONFIG="$work/defconfig" defconfig >"$work/build.log" 2>&1 || { tail -n 30 "$work/build.log"; fail "defconfig"; }
    for line in "$@"; do
        grep -qxF "$line" "$out/.config" || fail "the configuration lost $line"
    done
    make -C "$out" BR2_TAR_HOST_DEPENDENCY= TAR=tar >>"$work/build.log" 2>&1 || { tail -n 60 "$work/build.log"; fail "the build"; }
}

# mdinreg_reads LIBRARY-FOLDER: mdinreg started from far away on the target
# tree, libpelt4100.so in that folder alone, reads the register
mdinreg_reads() {
    rm -f "$out/target/usr/lib/libpelt4100.so" "$out/target/opt/firmware/lib/libpelt4100.so"
    cp "$sdk/lib/libpelt4100.so" "$out/target$1/"
    status=0
    text=$(cd "$far" && "$emurun" --chip "$chip" qemu-arm -L "$out/target" "$out/target/usr/sbin/mdinreg" 0x100 2>&1) \
        || status=$?
    [ "$status" = 0 ] || fail "mdinreg, library in $1: status $status: $text"
    echo "$text" | grep -qx 'MDIN200 READ REG ADDR(0x0100) DATA(0x5AC3)' \
        || fail "mdinreg, library in $1: no register read through the vendor's library: $text"
    echo "mdinreg: the vendor's library in $1: read 0x5AC3"
}

micomcmd_usage() {
    status=0
    text=$("$emurun" qemu-arm -L "$out/target" "$out/target/usr/sbin/micomcmd" 2>&1) || status=$?
    [ "$status" = 0 ] && echo "$text" | grep -q 'micomcmd argument error !!!$' \
        || fail "micomcmd's usage: status $status: $text"
    echo "micomcmd: its usage, status 0"
}

# runpath TOOL: the search path that fix-rpath left, or "none"
runpath() {
    readelf -d "$out/target/usr/sbin/$1" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p' | grep . || echo none
}

# What of the project's own lands in the target: the tools, and nothing else
# (the toolchain's C library and Buildroot's skeleton aside).
project_files() {
    (cd "$out/target" && find . \( -type f -o -type l \) \( -name '*pelt4100*' -o -name '*micom*' -o -name '*mdin*' \
        -o -name 'emurun' -o -name '*_test' -o -name '*.8' \) | sed 's|^\./||' | sort | paste -sd ' ' -)
}

# rebuild CONFIG-LINE...: the package once more, from a target without the tools
rebuild() {
    rm -f "$out/target/usr/sbin/mdinreg" "$out/target/usr/sbin/micomcmd" \
        "$out/target/usr/lib/libpelt4100.so" "$out/target/opt/firmware/lib/libpelt4100.so"
    make -C "$out" board-tools-dirclean >>"$work/build.log" 2>&1
    build "$@"
}

# needed_pelt4100: the name by which mdinreg needs the library
needed_pelt4100() {
    readelf -d "$out/target/usr/sbin/mdinreg" | sed -n 's/.*(NEEDED).*\[\(.*pelt4100.*\)\]/\1/p'
}

# A firmware library folder that the packager names.
started=$(date +%s)
build BR2_PACKAGE_BOARD_TOOLS=y "BR2_PACKAGE_BOARD_TOOLS_PELT4100_SDK=\"$sdk\"" \
    'BR2_PACKAGE_BOARD_TOOLS_PELT4100_LIBDIR="/opt/firmware/lib"'
echo "buildroot: built in $(($(date +%s) - started)) s"
[ "$(project_files)" = "usr/sbin/mdinreg usr/sbin/micomcmd" ] || fail "the target holds $(project_files)"
[ "$(needed_pelt4100)" = libpelt4100.so ] || fail "mdinreg needs $(needed_pelt4100)"
[ "$(runpath mdinreg)" = /opt/firmware/lib ] || fail "mdinreg's search path after fix-rpath: $(runpath mdinreg)"
echo "target: $(project_files); mdinreg NEEDED libpelt4100.so, search path $(runpath mdinreg) after fix-rpath"
micomcmd_usage
mdinreg_reads /opt/firmware/lib
mdinreg_reads /usr/lib
# The license's hash, as legal-info checks it (legal-info itself would archive
# the whole checkout, build folders and all).
"$buildroot/support/download/check-hash" "$src/LICENSE" LICENSE "$tree/package/board-tools/board-tools.hash" \
    >"$work/check-hash.log" 2>&1 || { cat "$work/check-hash.log"; fail "the license's hash"; }
echo "check-hash: $(paste -sd ' ' "$work/check-hash.log")"

# The library in the standard folders: fix-rpath leaves mdinreg no search
# path of its own.
rebuild BR2_PACKAGE_BOARD_TOOLS=y "BR2_PACKAGE_BOARD_TOOLS_PELT4100_SDK=\"$sdk\""
[ "$(project_files)" = "usr/sbin/mdinreg usr/sbin/micomcmd" ] || fail "the target holds $(project_files)"
[ "$(runpath mdinreg)" = none ] || fail "mdinreg's search path after fix-rpath: $(runpath mdinreg)"
echo "without a library folder: mdinreg has no search path after fix-rpath"
mdinreg_reads /usr/lib

# The package without the SDK: micomcmd alone, and no mdinreg without its library.
rebuild BR2_PACKAGE_BOARD_TOOLS=y
[ "$(project_files)" = "usr/sbin/micomcmd" ] || fail "without the SDK, the target holds $(project_files)"
micomcmd_usage
echo "without the SDK: $(project_files)"
