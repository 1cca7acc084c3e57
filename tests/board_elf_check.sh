#!/bin/sh
# board_elf_check.sh ARCH BIN: checks that the tools in BIN start on a board of
# ARCH (armhf, armel, arm64) whatever glibc its firmware has since the
# architecture's first: the program interpreter, the float ABI and CPU, the
# NEEDED libraries, the newest GLIBC_ symbol version imported, a symbol hash
# table that the oldest loaders read, and no
# constructor of their own (an older C library would not run it). With ARCH
# arm-static, micomcmd alone must start on every 32-bit ARM board, whatever
# its C library and float ABI: no interpreter, nothing NEEDED, EABI 5,
# soft-float, no CPU above ARMv5TE.
# Prints one line per tool; exits 1 at the first tool that misses.
set -eu
arch=$1
bin=$2

tools="mdinreg micomcmd"
case $arch in
armhf) loader=ld-linux-armhf.so.3 floor=2.4 pointer=4 ;;
armel) loader=ld-linux.so.3 floor=2.4 pointer=4 ;;
arm64) loader=ld-linux-aarch64.so.1 floor=2.17 pointer=8 ;;
arm-static) tools=micomcmd ;;
*) echo "unknown architecture $arch"; exit 2 ;;
esac

fail() {
    echo "FAIL: $arch $tool: $*"
    exit 1
}

# soft_float_armv5te ELF: fails unless the ELF runs on an ARMv5TE core without a floating-point unit.
soft_float_armv5te() {
    attributes=$(readelf -A "$1")
    ! echo "$attributes" | grep -q 'Tag_ABI_VFP_args' || fail "passes floats in VFP registers"
    ! echo "$attributes" | grep -q 'Tag_FP_arch' || fail "needs a floating-point unit"
    cpu=$(echo "$attributes" | sed -n 's/^ *Tag_CPU_arch: //p')
    case $cpu in v4 | v4T | v5T | v5TE) ;; *) fail "CPU $cpu is above ARMv5TE" ;; esac
}

if [ "$arch" = arm-static ]; then
    tool=micomcmd
    elf=$bin/$tool
    [ -f "$elf" ] || fail "no $elf"
    [ ! -e "$bin/mdinreg" ] || fail "mdinreg has no static build"
    ! readelf -l "$elf" | grep -q 'program interpreter' || fail "asks for a program interpreter"
    ! readelf -l "$elf" | grep -q 'DYNAMIC' || fail "has a dynamic section"
    readelf -h "$elf" | grep -q 'Version5 EABI, soft-float ABI' || fail "not EABI 5 soft-float: $(readelf -h "$elf" | grep Flags)"
    soft_float_armv5te "$elf"
    echo "$arch $tool: static, EABI 5, soft-float, $cpu"
    exit 0
fi

for tool in $tools; do
    elf=$bin/$tool
    [ -f "$elf" ] || fail "no $elf"
    interpreter=$(readelf -l "$elf" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
    [ "$interpreter" = "/lib/$loader" ] || fail "interpreter '$interpreter'"

    attributes=$(readelf -A "$elf")
    case $arch in
    armhf)
        echo "$attributes" | grep -q 'Tag_ABI_VFP_args: VFP registers' || fail "not hard-float"
        ;;
    armel)
        soft_float_armv5te "$elf"
        ;;
    esac

    needed=$(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd ' ' -)
    expected="libc.so.6 $loader"
    [ $tool = mdinreg ] && expected="libpelt4100.so $expected"
    [ "$needed" = "$expected" ] || fail "NEEDED '$needed', not '$expected'"

    newest=$(readelf -V -W "$elf" | sed -n '/Version needs/,$ s/.*Name: GLIBC_\([0-9.]*\) .*/\1/p' | sort -uV | tail -n 1)
    [ "$newest" = "$floor" ] || fail "needs GLIBC_$newest, above the floor GLIBC_$floor"

    readelf -d "$elf" | grep -q '(HASH)' || fail "no classic hash table for loaders before glibc 2.5"

    # crtbegin's entry alone, which registers nothing in these tools.
    constructors=$(readelf -d "$elf" | sed -n 's/.*(INIT_ARRAYSZ) *\([0-9]*\) (bytes).*/\1/p')
    [ "$constructors" = "$pointer" ] || fail "constructor table of $constructors bytes"
    ! readelf -d "$elf" | grep -q PREINIT_ARRAY || fail "pre-constructors"

    echo "$arch $tool: $interpreter, NEEDED $needed, GLIBC_$newest"
done
