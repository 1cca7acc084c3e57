#!/bin/sh
# The tools under test (BOARD_TOOLS_BIN, else the directory given) are built
# hardened as Debian and Yocto build programs: PIE, stack protector, fortified
# libc calls, read-only relocations bound at start-up, and a GNU build-id for
# the debug symbols. Control-flow protection is not asked of them.
set -eu
bin=${BOARD_TOOLS_BIN:-$1}
for tool in mdinreg micomcmd; do
    hardening-check --nocfprotection "$bin/$tool"
    readelf -n "$bin/$tool" | grep -q 'NT_GNU_BUILD_ID' \
        || { echo "$bin/$tool: no GNU build-id"; exit 1; }
done
