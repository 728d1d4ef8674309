#!/usr/bin/env bash
# Makes the Windows release: the release folder as a zip and the installer of the same files.
#   dist/ovra-windows-x64-<version>.zip  ovra.exe, ovractl.exe, ovra-sim.exe, Portico.exe with its
#                                        translation, and README-windows.txt
#   dist/ovra-windows-x64-<version>.msi  the installer (packaging/windows/ovra.wxs, built with
#                                        wixl of Debian's msitools): C:\Program Files\ovra,
#                                        Start menu entries, upgrade of an older version
#   (packaging/windows/stage.sh puts the files together, packaging/windows/build-msi.sh makes
#   the installer.)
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
targets=(ovra ovractl ovra-sim)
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
mkdir -p dist
packaging/windows/stage.sh "$build" "$stage/$name" "$version"

/usr/bin/python3 - "$stage" "$name" "dist/$name.zip" <<'PY'
import os, sys, zipfile
stage, name, out = sys.argv[1:]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for f in sorted(os.listdir(os.path.join(stage, name))):
        z.write(os.path.join(stage, name, f), f"{name}/{f}")
PY
echo "dist/$name.zip"
/usr/bin/python3 -c "import zipfile,sys; [print(f'  {i.file_size:>10}  {i.filename}') for i in zipfile.ZipFile(sys.argv[1]).infolist()]" "dist/$name.zip"

packaging/windows/build-msi.sh "$stage/$name" "dist/$name.msi" "$version"
echo "dist/$name.msi ($(stat -c %s "dist/$name.msi") bytes)"
msiinfo export "dist/$name.msi" File | tail -n +4 | awk -F '\t' '{ printf "  %10s  %s\n", $4, $3 }'
