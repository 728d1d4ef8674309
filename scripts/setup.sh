#!/usr/bin/env bash
# Installs every build and test dependency from Debian 12's packages.
# Safe to run again; needs root (or sudo) for apt-get.
set -euo pipefail

packages=(
    # toolchain
    build-essential cmake ninja-build ccache pkg-config clang clang-format libclang-rt-14-dev lld llvm
    # service
    libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
    libpaho-mqttpp-dev libpaho-mqtt-dev libssl-dev libserialport-dev nlohmann-json3-dev
    libspdlog-dev libfmt-dev libasio-dev libcli11-dev libsimdjson-dev
    # launcher
    qtbase5-dev qttools5-dev-tools qttools5-dev fonts-wqy-microhei
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
    mosquitto mosquitto-clients python3-paho-mqtt python3-intelhex
    xvfb xauth xdotool imagemagick
    # Windows cross build (scripts/test-windows.sh) and its installer (wixl, msiinfo)
    g++-mingw-w64-x86-64-posix msitools wixl
)
# Wine runs the cross-built tests. It is installed with the libraries it recommends (it loads
# them at run time, and the Wine runs here were checked with them), unlike the rest.
wine_packages=(wine wine64)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${packages[@]}"
$sudo apt-get install -y -qq "${wine_packages[@]}"

# mosquitto is a test peer and a benchmark reference, started by the tests on ports of their
# own. Its system service would hold port 1883, the service's own port: stopped and disabled.
if command -v systemctl > /dev/null && [ -d /run/systemd/system ]; then
    $sudo systemctl disable --now mosquitto > /dev/null 2>&1 || true
fi

# The cross compiler's linker driver takes -fuse-ld=lld only under this exact name, which no
# package provides. With it, a cross-built test links in under a second instead of 45 s of GNU
# ld; without it the build still works, only slower.
mingw_lld=/usr/bin/x86_64-w64-mingw32-ld.lld
if [ ! -e "$mingw_lld" ]; then
    $sudo ln -s ld.lld "$mingw_lld"
fi

# The Windows cross build compiles simdjson from the single-file sources of Debian's source
# package (libsimdjson-dev has the header and a Linux library only), of the installed version so
# that they match the header. cmake/windows/Cross.cmake looks for them here.
simdjson_version=$(dpkg-query -W -f='${Version}' libsimdjson-dev)
simdjson_dir=/usr/local/src/simdjson-${simdjson_version}
if [ ! -f "$simdjson_dir/simdjson.cpp" ]; then
    if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && \
       ! grep -qs '^deb-src ' /etc/apt/sources.list; then
        sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
            $sudo tee /etc/apt/sources.list.d/debian-src.sources > /dev/null
        $sudo apt-get update -qq
    fi
    work=$(mktemp -d)
    (cd "$work" && apt-get source -qq --download-only "simdjson=${simdjson_version}" &&
        dpkg-source -x simdjson_*.dsc src > /dev/null)
    $sudo install -d "$simdjson_dir"
    $sudo install -m 644 "$work"/src/singleheader/simdjson.h "$work"/src/singleheader/simdjson.cpp \
        "$work"/src/LICENSE "$simdjson_dir"/
    rm -rf "$work"
fi
