#!/usr/bin/env bash
# The Windows cross build of the service's core and its tests under Wine:
#   1. cross-builds the modules without gRPC, Paho and Qt with mingw-w64 (warnings are errors),
#   2. runs the cross-built unit tests under Wine,
#   3. runs the serial stack's Windows build against the Linux simulator (ampsim) through a
#      COM port that Wine maps to the simulator's pseudo-terminal.
# Ends with one line "windows: N tests, P passed, F failed" (test cases of all executables) and
# exits non-zero when anything failed.
# Usage: scripts/test-windows.sh   (needs scripts/setup.sh's packages and a configured native
#        build, $OVRA_NATIVE_BUILD or build, for ampsim)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=build-win
native=${OVRA_NATIVE_BUILD:-build}  # the native build whose ampsim runs the device side
export CCACHE_DIR="${CCACHE_DIR:-$root/.cache/ccache}"
export WINEPREFIX="$root/$build/wineprefix"
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
export WINEDEBUG=-all
export WINEARCH=win64
unset DISPLAY                              # CI has no display; nothing here opens a window
com_port=COM7

xml_dir="$root/$build/test-results"
failures=0
sim_pid=""

fail_summary() {  # reason
    echo "test-windows: $1" >&2
    echo "windows: 0 tests, 0 passed, 1 failed"
    exit 1
}

elapsed() {  # seconds since a `date +%s.%N` stamp, one decimal
    awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'
}

cleanup() {
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; fi
    [ -d "$WINEPREFIX" ] && timeout 30 wineserver -k > /dev/null 2>&1
    exec 3<&- 2>/dev/null
    true
}
trap cleanup EXIT

for tool in x86_64-w64-mingw32-g++-posix wine wineboot wineserver winepath; do
    command -v "$tool" > /dev/null || fail_summary "$tool is missing: run scripts/setup.sh"
done

echo "== Windows cross build (mingw-w64)"
# Unoptimised with line tables only: it compiles in about half the time of an optimised build,
# and what runs under Wine is I/O-bound.
start=$(date +%s.%N)
mkdir -p "$build"
cmake -S . -B "$build" -G Ninja --toolchain cmake/toolchain-mingw-w64.cmake -DOVRA_WERROR=ON \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 -DOVRA_LINKER=lld \
    > "$build/configure.log" 2>&1 \
    || { cat "$build/configure.log"; fail_summary "the cross build did not configure"; }
cmake --build "$build" -j 2 || fail_summary "the cross build failed"
echo "cross build: $(elapsed "$start") s"

ampsim="$native/tools/ampsim/ampsim"
if [ ! -x "$ampsim" ]; then
    cmake --build "$native" -j 2 --target ampsim || fail_summary "cannot build ampsim"
fi

echo "== Wine"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    start=$(date +%s.%N)
    timeout 300 wineboot -i > "$build/wineboot.log" 2>&1 \
        || { cat "$build/wineboot.log"; fail_summary "the Wine prefix did not initialise"; }
    timeout 60 wineserver -w
    echo "wine prefix initialised: $(elapsed "$start") s"
fi

# The simulator on a pseudo-terminal; its first line is the slave side's path.
exec 3< <(exec "$ampsim" --log-rate 20)
sim_pid=$!
pty=""
read -r -t 20 pty <&3 || true
[[ "$pty" == /dev/pts/* ]] || fail_summary "ampsim did not report its pseudo-terminal"

# Wine's mount manager creates the COM port (and its device map entry) from this key when the
# Wine server starts, so the server is restarted after the change.
timeout 60 wine reg add 'HKLM\Software\Wine\Ports' /v "$com_port" /t REG_SZ /d "$pty" /f \
    > /dev/null || fail_summary "cannot map $com_port to $pty"
timeout 60 wineserver -k
timeout 60 wineserver -w
# One Wine server for all the runs below, so each test does not pay for a server start.
wineserver -p 60 > /dev/null 2>&1

rm -rf "$xml_dir"
mkdir -p "$xml_dir"
win_xml_dir="$(timeout 60 winepath -w "$xml_dir")\\"
export GTEST_OUTPUT="xml:$win_xml_dir"

echo "== unit tests under Wine"
rm -f "$build/Testing/Temporary/LastTestsFailed.log"
ctest --test-dir "$build" -j 2 --timeout 300 --output-on-failure || failures=1

echo "== $com_port ($pty) against ampsim under Wine"
OVRA_TEST_PORT=$com_port timeout 300 wine "$build/tests/windows/com_port_test.exe" \
    > "$build/com_port_test.log" 2>&1 || failures=1
grep -E '^\[ +(OK|FAILED|SKIPPED) +\]|^figure:|Failure|error' "$build/com_port_test.log"
if [ ! -f "$xml_dir/com_port_test.xml" ]; then
    cat "$build/com_port_test.log"
    echo '<testsuites><testcase name="com_port_test"><failure/></testcase></testsuites>' \
        > "$xml_dir/com_port_test-missing.xml"  # died before its report: one failure
fi

# One line over every test case, from the executables' XML reports; an executable that failed
# without a report (it crashed) counts as one failed test.
/usr/bin/python3 - "$xml_dir" "$build" "$failures" <<'EOF'
import glob, os, sys, xml.etree.ElementTree as ET
xml_dir, build, failed_run = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
total = failed = 0
for path in sorted(glob.glob(os.path.join(xml_dir, "*.xml"))):
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError:
        total += 1; failed += 1
        continue
    for case in root.iter("testcase"):
        if case.get("result") == "suppressed" or case.get("status") == "notrun":
            continue
        total += 1
        if case.find("failure") is not None or case.find("error") is not None:
            failed += 1
# ctest's list of failed executables catches one that died before writing its report.
log = os.path.join(build, "Testing", "Temporary", "LastTestsFailed.log")
reported = {os.path.splitext(os.path.basename(p))[0] for p in glob.glob(os.path.join(xml_dir, "*.xml"))}
if os.path.exists(log):
    for line in open(log):
        name = line.strip().split(":", 1)[-1]
        if name and name not in reported:
            total += 1; failed += 1
if failed_run and failed == 0:  # a failure the reports do not show (e.g. a missing report)
    total += 1; failed += 1
print(f"windows: {total} tests, {total - failed} passed, {failed} failed")
sys.exit(1 if failed else 0)
EOF
