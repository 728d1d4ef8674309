#!/usr/bin/env bash
# Makes the Windows release folder as a zip: ovra.exe, ovractl.exe, Portico.exe with its
# translation, and README-windows.txt.
#   dist/ovra-windows-x64-<version>.zip
# The executables are an optimised build of their own (Release, warnings are errors, no tests)
# in build-win-release, cross-built with the prefixes of scripts/windows-deps.sh, which must
# have been built before (scripts/test-windows.sh does it). They are stripped of their symbols
# and need no DLL beyond Windows' own. Without a Qt prefix the launcher is left out, and the
# script says so.
# Usage: scripts/package-windows.sh [BUILD_DIR]   (default build-win-release)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-win-release}
version=$(sed -n 's/^project(ovra VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=ovra-windows-x64-$version
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.cache/ccache}"

deps_prefix=$(scripts/windows-deps.sh --print-prefix) \
    || { echo "package-windows: no gRPC stack for mingw-w64: run scripts/test-windows.sh" >&2; exit 1; }
qt_prefix=$(scripts/windows-deps.sh --print-qt-prefix) || qt_prefix=""
targets=(ovra ovractl)
if [ -n "$qt_prefix" ]; then
    targets+=(Portico)
else
    echo "package-windows: no Qt for mingw-w64, so no Portico.exe in the package" >&2
fi
# -O2 as the Linux builds (RelWithDebInfo): at -O3 GCC 12 warns about overlapping copies inside
# std::string's operator+ that cannot happen (-Wrestrict), which -Werror would make fatal.
cmake -S . -B "$build" -G Ninja --toolchain cmake/toolchain-mingw-w64.cmake -DOVRA_WERROR=ON \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DOVRA_LINKER=lld -DBUILD_TESTING=OFF -DOVRA_BUILD_BENCHMARKS=OFF \
    -DOVRA_WINDOWS_DEPS_PREFIX="$deps_prefix" -DOVRA_WINDOWS_QT_PREFIX="$qt_prefix" > /dev/null
nice cmake --build "$build" -j 2 --target "${targets[@]}"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/$name" dist
for exe in src/cmd/amp/ovra.exe tools/ovractl/ovractl.exe; do
    x86_64-w64-mingw32-strip -o "$stage/$name/$(basename "$exe")" "$build/$exe"
done
if [ -n "$qt_prefix" ]; then
    x86_64-w64-mingw32-strip -o "$stage/$name/Portico.exe" "$build/src/launcher/Portico.exe"
    cp "$build"/src/launcher/Portico_*.qm "$stage/$name/"
fi

cat > "$stage/$name/README-windows.txt" <<EOF
ovra $version for 64-bit Windows 10 and later
============================================

ovra.exe     the console service beside the tuning GUI. Start it before the GUI (or let the
             GUI start it); stop it with Ctrl+C or by closing its console window.
ovractl.exe  its command-line client, for trying the service without the GUI:
             ovractl help, ovractl session, ovractl open, ovractl info, ...
Portico.exe  the launcher, where the amplifier model is picked; Portico_zh_CN.qm beside it
             holds its Chinese texts.

How the GUI and the service find each other
  Everything is on this PC, on the loopback address 127.0.0.1 only:
    gRPC API (ovra.Greeter)   port 5001 (set OVRA_AMP_GRPC_PORT to change it)
    MQTT broker, topic mcu/log port 1883
    device log relay (TCP)    port 3490
  Nothing listens on the network. If port 1883 is taken by another program the service says
  so and goes on without its broker.

The amplifier
  The service looks for the amplifier among the USB serial ports (COM ports of a USB adapter)
  when the GUI asks it to open the link; no port is opened at start.

Settings
  OVRA_AMP_LOG_LEVEL  debug, info (default), warn or error
  OVRA_AMP_GRPC_PORT  the gRPC port (default 5001)
  The Linux advice about MALLOC_ARENA_MAX does not apply on Windows.

Files
  swdl.log (and its rotated copies)  the device link log, in the folder the service runs in
  DefaultEQ.hex                       the last parameter set read by a preset call, same folder

The executables need no DLL beyond those of Windows.
EOF

/usr/bin/python3 - "$stage" "$name" "dist/$name.zip" <<'PY'
import os, sys, zipfile
stage, name, out = sys.argv[1:]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for f in sorted(os.listdir(os.path.join(stage, name))):
        z.write(os.path.join(stage, name, f), f"{name}/{f}")
PY
echo "dist/$name.zip"
/usr/bin/python3 -c "import zipfile,sys; [print(f'  {i.file_size:>10}  {i.filename}') for i in zipfile.ZipFile(sys.argv[1]).infolist()]" "dist/$name.zip"
