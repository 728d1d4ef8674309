#!/usr/bin/env bash
# Installs every build and test dependency from Debian 12's packages.
# Safe to run again; needs root (or sudo) for apt-get.
set -euo pipefail

packages=(
    # toolchain
    build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev lld llvm
    # service
    libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
    libpaho-mqttpp-dev libpaho-mqtt-dev libssl-dev libserialport-dev nlohmann-json3-dev
    libspdlog-dev libfmt-dev libasio-dev libcli11-dev
    # launcher
    qtbase5-dev qttools5-dev-tools qttools5-dev fonts-wqy-microhei
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
    mosquitto mosquitto-clients python3-paho-mqtt python3-intelhex
    xvfb xauth xdotool imagemagick
    # Windows cross build (scripts/test-windows.sh)
    g++-mingw-w64-x86-64-posix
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
