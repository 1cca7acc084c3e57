#!/bin/sh
# Installs the build whose tools are under test (BOARD_TOOLS_BIN, else the one
# given) into a scratch prefix and compares the tree with the board's layout.
set -eu
build=$(cd "${BOARD_TOOLS_BIN:-$1/bin}/.." && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

expected="bin/mdinreg bin/micomcmd share/man/man8/mdinreg.8 share/man/man8/micomcmd.8"
if grep -q '^PELT4100_STANDIN_INSTALL:BOOL=ON$' "$build/CMakeCache.txt"; then
    expected="$expected lib/libpelt4100.so"
fi
expected=$(printf '%s\n' $expected | sort)
actual=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)
if [ "$actual" != "$expected" ]; then
    printf 'install tree of %s\nexpected:\n%s\nactual:\n%s\n' "$build" "$expected" "$actual"
    exit 1
fi
echo "install tree of $build: $(echo $actual)"
