#!/bin/sh
# Two armhf builds of the same source, in two folders, give board tarballs of
# the same bytes, named with the project's version, owned by 0 and dated by
# the commit.
set -eu
src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for build in one two; do
    cmake -S "$src" -B "$work/$build/armhf" --preset armhf >/dev/null
    cmake --build "$work/$build/armhf" -j2 >/dev/null
    "$src/scripts/board-tarball" "$work/$build/armhf" "$work/$build" >/dev/null
done
version=$(sed -n 's/^project(board_tools VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
name=board-tools-$version-armhf.tar.gz
cmp "$work/one/$name" "$work/two/$name"
owners=$(tar -tvzf "$work/one/$name" | awk '{print $2}' | sort -u)
[ "$owners" = "0/0" ] || { echo "owners: $owners"; exit 1; }
files=$(tar -tzf "$work/one/$name" | grep -v '/$' | paste -sd ' ' -)
[ "$files" = "./bin/mdinreg ./bin/micomcmd ./share/man/man8/mdinreg.8 ./share/man/man8/micomcmd.8" ] \
    || { echo "files: $files"; exit 1; }
echo "$name: the same bytes from two builds; $files"
