#!/bin/sh
# Builds the source given as a firmware packager would, for the 32-bit ARM
# board: a plain toolchain file and no presets, no tests, Debian's hardening
# flags, prefix /usr with the tools in sbin, a DESTDIR install. Then once more
# against an SDK that brings its own libpelt4100.so and p41_i2c.h.
set -eu
src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/armhf.cmake" <<'TOOLCHAIN'
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TOOLCHAIN

eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_HOST_ARCH=armhf dpkg-buildflags --export=sh 2>/dev/null)"
# As Debian's cmake helper does, the preprocessor flags go in with the compiler's.
CFLAGS="$CFLAGS $CPPFLAGS"
CXXFLAGS="$CXXFLAGS $CPPFLAGS"
export CFLAGS CXXFLAGS LDFLAGS
version=$(sed -n 's/^project(board_tools VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")

fail() {
    echo "FAIL: $*"
    exit 1
}

# package NAME [CMAKE-OPTION...]: configure, build and install into $work/NAME-root
package() {
    name=$1
    shift
    cmake -S "$src" -B "$work/$name" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$work/armhf.cmake" \
        -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
        -DCMAKE_INSTALL_BINDIR=sbin "$@" >"$work/$name.log" 2>&1 || { cat "$work/$name.log"; fail "$name: configure"; }
    cmake --build "$work/$name" -j2 >>"$work/$name.log" 2>&1 || { cat "$work/$name.log"; fail "$name: build"; }
    ! grep -i 'warning' "$work/$name.log" || fail "$name: warnings"
    DESTDIR="$work/$name-root" cmake --install "$work/$name" >/dev/null
}

# needed BINARY: its NEEDED libraries, but for the program interpreter, which
# holds the stack protector's guard on ARM
needed() {
    interpreter=$(readelf -l "$1" | sed -n 's|.*interpreter: .*/\([^]/]*\)\]|\1|p')
    readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -vx "$interpreter" | paste -sd ' ' -
}

# check_tools NAME [SEARCH_PATH]: the install tree of package NAME, and
# mdinreg's search path (the lib/ beside its bin/ unless given)
check_tools() {
    name=$1
    root=$work/$name-root
    files=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort | paste -sd ' ' -)
    [ "$files" = "usr/sbin/mdinreg usr/sbin/micomcmd usr/share/man/man8/mdinreg.8 usr/share/man/man8/micomcmd.8" ] \
        || fail "$name: installed $files"
    for tool in mdinreg micomcmd; do
        hardening-check --nocfprotection "$root/usr/sbin/$tool" >"$work/hardening" 2>&1 || { cat "$work/hardening"; fail "$name: $tool not hardened"; }
        readelf -n "$root/usr/sbin/$tool" | grep -q NT_GNU_BUILD_ID || fail "$name: $tool has no build-id"
        readelf -S "$root/usr/sbin/$tool" | grep -q '\.debug_info' || fail "$name: $tool lost the packager's -g"
    done
    [ "$(needed "$root/usr/sbin/micomcmd")" = "libc.so.6" ] || fail "$name: micomcmd needs $(needed "$root/usr/sbin/micomcmd")"
    [ "$(needed "$root/usr/sbin/mdinreg")" = "libpelt4100.so libc.so.6" ] || fail "$name: mdinreg needs $(needed "$root/usr/sbin/mdinreg")"
    # The search path is a DT_RPATH, in which uClibc-ng's loader expands $ORIGIN too.
    rpath=$(readelf -d "$root/usr/sbin/mdinreg" | sed -n 's/.*(RPATH).*\[\(.*\)\]/\1/p')
    [ "$rpath" = "${2-\$ORIGIN/../lib}" ] || fail "$name: mdinreg RPATH '$rpath'"
    ! readelf -d "$root/usr/sbin/mdinreg" | grep -q '(RUNPATH)' || fail "$name: mdinreg has a RUNPATH"
    for page in mdinreg micomcmd; do
        head -n 1 "$root/usr/share/man/man8/$page.8" | grep -q "\"board tools $version\"" || fail "$name: $page.8 has no version"
    done
    [ ! -e "$work/$name/bench" ] && [ ! -e "$work/$name/markroot" ] && [ ! -e "$work/$name/tests/mdinreg_test" ] \
        || fail "$name: test-only programs built"
    echo "$name: $files; hardened, build-id, RPATH $rpath, board tools $version"
}

package plain
check_tools plain
grep -q -- '-O2' "$work/plain/CMakeCache.txt" && ! grep -rq -- '-Os' "$work/plain/micomtool/CMakeFiles/micom_line.dir/flags.make" \
    || fail "plain: the packager's -O2 did not win"

# A firmware SDK: the stand-in library and its header, installed on their own.
sdk=$work/firmware-sdk
mkdir -p "$sdk/include" "$sdk/lib"
cp "$src/standins/pelt4100/p41_i2c.h" "$sdk/include/"
cp "$work/plain/lib/libpelt4100.so" "$sdk/lib/"
package sdk -DPELT4100_SDK="$sdk"
check_tools sdk
[ -z "$(find "$work/sdk" -name 'libpelt4100.so*')" ] || fail "sdk: the stand-in was built"
grep -q "$sdk/lib/libpelt4100.so" "$work/sdk/regtool/CMakeFiles/mdinreg.dir/link.txt" || fail "sdk: not linked with the SDK's library"

# A firmware whose loader expands no $ORIGIN: the library's absolute directory
# stands alone in the search path. Anything that a loader could read relative
# to the working directory is refused.
package libdir -DPELT4100_LIBDIR=/opt/firmware/lib
check_tools libdir /opt/firmware/lib
for refused in lib ../lib '$ORIGIN/../lib' /opt/firmware/lib: /lib:lib '/opt/firmware/lib;lib' '/opt/$LIB'; do
    if cmake -S "$src" -B "$work/refused" -DCMAKE_TOOLCHAIN_FILE="$work/armhf.cmake" -DBUILD_TESTING=OFF \
        -DPELT4100_LIBDIR="$refused" >"$work/refused.log" 2>&1; then
        fail "PELT4100_LIBDIR '$refused' taken"
    fi
    tr -s ' \n' '  ' <"$work/refused.log" | grep -qF "PELT4100_LIBDIR: '$refused' is not one absolute directory: " \
        || { cat "$work/refused.log"; fail "PELT4100_LIBDIR '$refused': no reason given"; }
    rm -rf "$work/refused"
done
echo "PELT4100_LIBDIR: an absolute directory taken alone; relative ones, \$ORIGIN and lists refused"
