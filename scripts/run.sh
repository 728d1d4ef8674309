#!/usr/bin/env bash
# The main job: builds the service and runs it against the simulated amplifier, then shows a
# short session with the command-line client (open the link, ask the device, print the
# answers). The service keeps running until Ctrl+C; with --once it stops after the session.
#
# The service is `ovra-sim`: the ovra service with a simulated amplifier as its only serial port
# (SIM1, a serial line in memory inside the service; the console says so at start-up). It reads
# OVRA_AMP_LOG_LEVEL (default info) and OVRA_AMP_GRPC_PORT (default 5001) and writes ./swdl.log
# in build/run/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
once=0
[ "${1:-}" = "--once" ] && once=1
export CCACHE_DIR="${CCACHE_DIR:-$root/.cache/ccache}"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build --target ovra ovra-sim ovractl ampsim

mkdir -p build/run
cd build/run
port="${OVRA_AMP_GRPC_PORT:-5001}"
../src/cmd/amp/ovra-sim > ovra-sim.out 2>&1 &
service=$!
trap 'kill -INT $service 2>/dev/null; wait $service 2>/dev/null || true' EXIT

# Wait (at most 20 s) until the service answers.
ovractl="$root/build/tools/ovractl/ovractl"
for _ in $(seq 1 40); do
    if "$ovractl" --target "127.0.0.1:$port" --timeout 1 hello > /dev/null 2>&1; then break; fi
    if ! kill -0 $service 2>/dev/null; then cat ovra-sim.out; exit 1; fi
    sleep 0.5
done
echo "== service output so far (build/run/ovra-sim.out)"
cat ovra-sim.out
seen=$(wc -c < ovra-sim.out)
echo
echo "== session (build/tools/ovractl/ovractl session)"
"$ovractl" --target "127.0.0.1:$port" session
echo
echo "== what the service printed meanwhile: the port scan and the device's identity answer"
tail -c +$((seen + 1)) ovra-sim.out | grep -a -v -E '^\{"level"' | head -n 40

if [ $once = 1 ]; then exit 0; fi
echo
echo "== the service runs on 127.0.0.1:$port (device log on TCP 3490, MQTT on 1883); Ctrl+C stops it"
tail -n 0 -f ovra-sim.out &
tailer=$!
trap 'kill $tailer 2>/dev/null; kill -INT $service 2>/dev/null; wait $service 2>/dev/null || true' EXIT
wait $service
