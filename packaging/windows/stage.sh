#!/usr/bin/env bash
# Puts the files of the Windows release folder from a cross build directory into a folder, the
# executables stripped of their symbols: ovra.exe, ovractl.exe, ovra-sim.exe, Portico.exe,
# Portico_zh_CN.qm and README-windows.txt. The three programs of the service must be there; the
# launcher is left out, with a line on standard error, when the build has none (no Qt).
# Usage: packaging/windows/stage.sh BUILD_DIR DEST_DIR VERSION
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 3 ] || { echo "usage: $0 BUILD_DIR DEST_DIR VERSION" >&2; exit 2; }
build=$1 dest=$2 version=$3

# Where the cross build puts each program, relative to the build directory.
service_exe=src/cmd/amp/ovra.exe
client_exe=tools/ovractl/ovractl.exe
sim_exe=src/cmd/amp/ovra-sim.exe
launcher_exe=src/launcher/Portico.exe
launcher_translation=src/launcher/Portico_zh_CN.qm

mkdir -p "$dest"
for exe in "$service_exe" "$client_exe" "$sim_exe"; do
    [ -f "$build/$exe" ] || { echo "stage: $build/$exe is missing" >&2; exit 1; }
    x86_64-w64-mingw32-strip -o "$dest/$(basename "$exe")" "$build/$exe"
done
if [ -f "$build/$launcher_exe" ]; then
    x86_64-w64-mingw32-strip -o "$dest/Portico.exe" "$build/$launcher_exe"
    cp "$build/$launcher_translation" "$dest/"
else
    echo "stage: no $build/$launcher_exe (no Qt for mingw-w64), so no launcher in the package" >&2
fi
sed "s/@VERSION@/$version/g" "$here/README-windows.txt" > "$dest/README-windows.txt"
