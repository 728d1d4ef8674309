#!/usr/bin/env bash
# The main job: builds the service and runs it in the foreground (Ctrl+C ends it).
# The service reads OVRA_AMP_LOG_LEVEL (default info) and OVRA_AMP_GRPC_PORT (default 5001)
# and writes ./swdl.log in its working folder, here build/run/.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.cache/ccache}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build --target ovra
mkdir -p build/run
cd build/run
exec ../src/cmd/amp/ovra
