#!/usr/bin/env bash
# Builds the Windows installer from a staged release folder (packaging/windows/stage.sh) with
# wixl (Debian's msitools). The product version is the project's CMake version unless one is
# given (the installer test builds an older one to check the upgrade). Fails on every warning
# of wixl, which ignores a WiX attribute it does not know with a warning only.
# Usage: packaging/windows/build-msi.sh STAGE_DIR OUT.msi [VERSION]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] && [ $# -le 3 ] || { echo "usage: $0 STAGE_DIR OUT.msi [VERSION]" >&2; exit 2; }
stage=$(cd "$1" && pwd)
out=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
version=${3:-$(sed -n 's/^project(ovra VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")}
command -v wixl > /dev/null || { echo "build-msi: wixl is missing: run scripts/setup.sh" >&2; exit 1; }
[[ "$version" =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] \
    || { echo "build-msi: version '$version' is not MAJOR.MINOR.PATCH" >&2; exit 1; }
next="${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.$((BASH_REMATCH[3] + 1))"

defines=(-D "Version=$version" -D "NextVersion=$next")
[ -f "$stage/Portico.exe" ] && defines+=(-D HaveLauncher=1)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# wixl finds a file's source relative to the folder it runs in only.
if ! (cd "$stage" && wixl --arch x64 "${defines[@]}" -o "$out" "$here/ovra.wxs") > "$log" 2>&1 \
    || [ -s "$log" ]; then
    cat "$log" >&2
    rm -f "$out"
    echo "build-msi: wixl failed or warned" >&2
    exit 1
fi
