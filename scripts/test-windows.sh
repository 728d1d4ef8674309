#!/usr/bin/env bash
# The Windows cross build of the service, the launcher and their tests under Wine:
#   1. builds the gRPC stack and Qt for mingw-w64 from Debian's source packages once per machine
#      (scripts/windows-deps.sh; a cache outside the repository),
#   2. cross-builds the service (ovra.exe, and ovra-sim.exe with its simulated amplifier), its
#      client (ovractl.exe), the launcher (Portico.exe)
#      and the modules' unit tests with mingw-w64 (warnings are errors),
#   3. runs the cross-built unit tests under Wine,
#   4. runs the serial stack's Windows build against the Linux simulator (ampsim) through a
#      COM port that Wine maps to the simulator's pseudo-terminal, and times the same request
#      over that port with plain Win32 calls (tools/comrtt), in the service's port settings and
#      in others, to tell Wine's serial cost from the service's,
#   5. runs the Windows service under Wine end to end against the simulator on a second COM
#      port, driven over gRPC by the Linux client (tests/wine), then the same test against
#      ovra-sim.exe, the service with its own simulated amplifier on a line in memory,
#   6. starts the launcher under Wine on a virtual X display (Xvfb), checks its window (size,
#      a picture that is not blank) and closes it with its own close button. Skipped, and said
#      so, when Qt could not be built.
#   7. builds the installer from this build and checks it under Wine in a prefix of its own:
#      install, the installed service and ovra-sim.exe against the Linux ovractl, uninstall,
#      upgrade (packaging/windows/check_msi.py).
# Ends with one line "windows: N tests, P passed, F failed" (test cases of all executables) and
# exits non-zero when anything failed.
# Usage: scripts/test-windows.sh   (needs scripts/setup.sh's packages; the native pieces it
#        needs, ampsim, ovractl and the end-to-end test, come from $OVRA_NATIVE_BUILD, by
#        default build, which is configured and built as far as needed)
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
unset DISPLAY                              # CI has no display; only the launcher's check opens
                                           # a window, on a display of its own
com_port=COM7
quiet_com_port=COM9                        # a simulator without a log stream
service_com_port=COM8                      # the end-to-end test's device
service_port_link="$root/$build/com8-device"  # COM8's target; the test points it at its simulator

xml_dir="$root/$build/test-results"
failures=0
sim_pid=""
quiet_sim_pid=""
xvfb_pid=""
portico_pid=""
msi_prefix="$root/$build/msi-check/wineprefix"  # the installer check's own Wine prefix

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
    if [ -n "$quiet_sim_pid" ]; then
        kill "$quiet_sim_pid" 2>/dev/null
        wait "$quiet_sim_pid" 2>/dev/null
    fi
    if [ -n "$portico_pid" ]; then kill "$portico_pid" 2>/dev/null; wait "$portico_pid" 2>/dev/null; fi
    [ -d "$WINEPREFIX" ] && timeout 30 wineserver -k > /dev/null 2>&1
    if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; fi
    [ -d "$msi_prefix" ] && WINEPREFIX="$msi_prefix" timeout 30 wineserver -k > /dev/null 2>&1
    exec 3<&- 2>/dev/null
    exec 4<&- 2>/dev/null
    true
}
trap cleanup EXIT

for tool in x86_64-w64-mingw32-g++-posix wine wineboot wineserver winepath wixl msiinfo; do
    command -v "$tool" > /dev/null || fail_summary "$tool is missing: run scripts/setup.sh"
done

echo "== gRPC stack and Qt for mingw-w64"
mkdir -p "$build"
if ! scripts/windows-deps.sh --print-prefix > /dev/null \
    || ! scripts/windows-deps.sh --print-qt-prefix > /dev/null; then
    start=$(date +%s.%N)
    # A Qt that does not build leaves the service's checks to run; the launcher's is skipped.
    scripts/windows-deps.sh 2>&1 | tee "$build/windows-deps.log"
    echo "windows-deps.sh: $(elapsed "$start") s"
fi
deps_prefix=$(scripts/windows-deps.sh --print-prefix) || fail_summary "the gRPC stack did not build"
echo "prefix: $deps_prefix"
qt_prefix=$(scripts/windows-deps.sh --print-qt-prefix) || qt_prefix=""
echo "qt prefix: ${qt_prefix:-none (Qt did not build, see $build/windows-deps.log)}"

echo "== Windows cross build (mingw-w64)"
# Unoptimised with line tables only: it compiles in about half the time of an optimised build,
# and what runs under Wine is I/O-bound.
start=$(date +%s.%N)
mkdir -p "$build"
cmake -S . -B "$build" -G Ninja --toolchain cmake/toolchain-mingw-w64.cmake -DOVRA_WERROR=ON \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 -DOVRA_LINKER=lld \
    -DOVRA_WINDOWS_DEPS_PREFIX="$deps_prefix" -DOVRA_WINDOWS_QT_PREFIX="$qt_prefix" \
    > "$build/configure.log" 2>&1 \
    || { cat "$build/configure.log"; fail_summary "the cross build did not configure"; }
cmake --build "$build" -j 2 || fail_summary "the cross build failed"
echo "cross build: $(elapsed "$start") s"

# The native pieces: the simulator the COM port test talks to, the end-to-end test (with the
# simulator and the Linux client in it) and the Linux client for the installed service. A fresh
# clone has no native build: one is made; an existing one is brought up to date (nothing to do
# when it is), so the test matches the sources.
ampsim="$native/tools/ampsim/ampsim"
e2e_test="$native/tests/wine/service_process_test"
ovractl="$native/tools/ovractl/ovractl"
if [ ! -f "$native/build.ninja" ]; then
    cmake -S . -B "$native" -G Ninja -DOVRA_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DOVRA_LINKER=lld -DOVRA_BUILD_LAUNCHER=OFF -DOVRA_BUILD_BENCHMARKS=OFF \
        > "$build/native-configure.log" 2>&1 \
        || { cat "$build/native-configure.log"; fail_summary "the native build did not configure"; }
fi
cmake --build "$native" -j 2 --target ampsim service_process_test ovractl \
    || fail_summary "cannot build ampsim, ovractl and the end-to-end test"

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

# A second simulator that sends no log stream: a quiet line, where a read must still return
# with the first bytes of an answer instead of waiting for its buffer to fill.
exec 4< <(exec "$ampsim")
quiet_sim_pid=$!
quiet_pty=""
read -r -t 20 quiet_pty <&4 || true
[[ "$quiet_pty" == /dev/pts/* ]] || fail_summary "the quiet ampsim did not report its pseudo-terminal"

# Wine's mount manager creates the COM port (and its device map entry) from this key when the
# Wine server starts, so the server is restarted after the change. A server that stays up while
# the keys are written: a `wine` started just as the previous one's server shuts down can fail
# (seen once on a freshly made prefix), so each write is also tried again before giving up.
map_port() {  # COM name, target path
    local attempt
    for attempt in 1 2 3; do
        timeout 60 wine reg add 'HKLM\Software\Wine\Ports' /v "$1" /t REG_SZ /d "$2" /f \
            > "$build/wine-reg.log" 2>&1 && return 0
        sleep "$attempt"
    done
    cat "$build/wine-reg.log"
    fail_summary "cannot map $1 to $2"
}
wineserver -p 30 > /dev/null 2>&1
map_port "$com_port" "$pty"
map_port "$quiet_com_port" "$quiet_pty"
map_port "$service_com_port" "$service_port_link"
timeout 60 wineserver -k
timeout 60 wineserver -w
# One Wine server for all the runs below, so each test does not pay for a server start.
wineserver -p 60 > /dev/null 2>&1

rm -rf "$xml_dir"
mkdir -p "$xml_dir"
win_xml_dir="$(timeout 60 winepath -w "$xml_dir")\\"
export GTEST_OUTPUT="xml:$win_xml_dir"

# Shows a test program's results from its log; a program that died before writing its report
# counts as one failure.
show_report() {  # report name (its XML file in $xml_dir without .xml), log
    grep -E '^\[ +(OK|FAILED|SKIPPED) +\]|^figure:|Failure' "$2"
    if [ ! -f "$xml_dir/$1.xml" ]; then
        tail -n 80 "$2"
        echo "<testsuites><testcase name=\"$1\"><failure/></testcase></testsuites>" \
            > "$xml_dir/$1-missing.xml"
    fi
}

echo "== unit tests under Wine"
rm -f "$build/Testing/Temporary/LastTestsFailed.log"
ctest --test-dir "$build" -j 2 --timeout 300 --output-on-failure || failures=1

echo "== $com_port ($pty) against ampsim under Wine"
OVRA_TEST_PORT=$com_port timeout 300 wine "$build/tests/windows/com_port_test.exe" \
    > "$build/com_port_test.log" 2>&1 || failures=1
show_report com_port_test "$build/com_port_test.log"

echo "== $quiet_com_port ($quiet_pty): the requests on a line without a log stream"
GTEST_OUTPUT="xml:${win_xml_dir}com_port_test_quiet.xml" OVRA_TEST_PORT=$quiet_com_port \
    timeout 300 wine "$build/tests/windows/com_port_test.exe" \
    --gtest_filter='ComPortTest.VersionRoundTrip:ComPortTest.FullMemoryReadAndWrite' \
    > "$build/com_port_test_quiet.log" 2>&1 || failures=1
show_report com_port_test_quiet "$build/com_port_test_quiet.log"

echo "== the round trip over $com_port with plain Win32 calls (tools/comrtt)"
# The version request over the line com_port_test used, in three port settings: the one the
# service used before (COMMTIMEOUTS MAXDWORD, MAXDWORD, MAXDWORD-1, overlapped, three writes a
# line, 512-byte reads), under which Wine returns a read only once its 512 bytes are full, so
# its time follows the simulator's log stream (20 frames a second here); the service's own now
# ("immediate": MAXDWORD, 0, 0 with a wait for EV_RXCHAR); and an interval time-out. See
# docs/windows.md. Each setting is a test case: every request must be answered.
comrtt_check() {  # name, comrtt options...
    local name=$1
    shift
    if timeout 300 wine "$build/comrtt.exe" "$com_port" --rounds 50 "$@" \
        > "$build/comrtt-$name.log" 2>&1; then
        grep '^figure:' "$build/comrtt-$name.log"
        echo "<testsuites><testcase name=\"comrtt_$name\"/></testsuites>" > "$xml_dir/comrtt_$name.xml"
        echo "[       OK ] comrtt $name"
    else
        cat "$build/comrtt-$name.log"
        echo "<testsuites><testcase name=\"comrtt_$name\"><failure/></testcase></testsuites>" \
            > "$xml_dir/comrtt_$name.xml"
        echo "[  FAILED  ] comrtt $name"
        failures=1
    fi
}
if x86_64-w64-mingw32-gcc -std=c11 -O2 -Wall -Wextra -Wshadow -Wconversion -Werror \
    -o "$build/comrtt.exe" tools/comrtt/comrtt.c; then
    comrtt_check total_timeout --timeouts service --overlapped --split-writes
    comrtt_check immediate --timeouts immediate --overlapped
    comrtt_check interval --timeouts interval
else
    echo '<testsuites><testcase name="comrtt_build"><failure/></testcase></testsuites>' \
        > "$xml_dir/comrtt_build.xml"
    failures=1
fi

echo "== the Windows service under Wine, end to end ($service_com_port)"
# The Linux test runs the service as a Wine process; its report goes beside the others.
GTEST_OUTPUT="xml:$xml_dir/service_process_test.xml" \
OVRA_E2E_SERVICE="$(command -v wine) $root/$build/src/cmd/amp/ovra-port.exe" \
OVRA_E2E_PORT_NAME=$service_com_port OVRA_E2E_PORT_LINK="$service_port_link" \
    timeout 1200 "$e2e_test" > "$build/service_process_test.log" 2>&1 || failures=1
show_report service_process_test "$build/service_process_test.log"

echo "== ovra-sim.exe under Wine, end to end (its simulated amplifier on a line in memory)"
# No COM port: the simulator runs inside the service; the test reads the device back through it.
GTEST_OUTPUT="xml:$xml_dir/service_process_test_sim.xml" \
OVRA_E2E_SERVICE="$(command -v wine) $root/$build/src/cmd/amp/ovra-sim.exe" \
OVRA_E2E_SIM_IN_SERVICE=1 \
    timeout 1200 "$e2e_test" > "$build/service_process_test_sim.log" 2>&1 || failures=1
show_report service_process_test_sim "$build/service_process_test_sim.log"

echo "== the launcher under Wine on a virtual display"
# Portico.exe in a folder of its own with its translation, as the package has it. Its window
# must show on the X display with the size it sets (800 x 600) and a picture that is not blank;
# its close button must end it with status 0. The picture is kept (portico-wine.png).
portico_check() {
    local dir="$build/portico-run" shot="$build/portico-wine.png" wid="" geometry colors status
    rm -rf "$dir"
    mkdir -p "$dir"
    cp "$build/src/launcher/Portico.exe" "$build"/src/launcher/*.qm "$dir/" || return 1
    # A display of its own: Xvfb picks a free number and writes it to descriptor 5.
    exec 5< <(exec Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp 2> "$build/xvfb.log")
    xvfb_pid=$!
    local display=""
    read -r -t 30 display <&5 || true
    exec 5<&-
    [ -n "$display" ] || { echo "Xvfb did not start"; cat "$build/xvfb.log"; return 1; }
    export DISPLAY=":$display"
    # Wine's desktop process keeps the display it started with: a server of its own for this run.
    timeout 60 wineserver -k > /dev/null 2>&1
    timeout 60 wineserver -w
    (cd "$dir" && exec wine ./Portico.exe) > "$build/portico.log" 2>&1 &
    portico_pid=$!
    # Bounded: xdotool gives up after the timeout when no such window appears.
    wid=$(timeout 120 xdotool search --sync --onlyvisible --name '^Widget$' | head -n 1)
    [ -n "$wid" ] || { echo "no launcher window within 120 s"; cat "$build/portico.log"; return 1; }
    sleep 2  # its first frame reaches the screen
    geometry=$(xdotool getwindowgeometry "$wid" | sed -n 's/^ *Geometry: //p')
    echo "window $wid: $geometry"
    import -window "$wid" "$shot" || return 1
    colors=$(identify -format '%k' "$shot")
    echo "screenshot $shot: $(identify -format '%wx%h' "$shot"), $colors colours"
    local ok=0
    [ "$geometry" = "800x600" ] || { echo "the window is $geometry, not 800x600"; ok=1; }
    # The drawn background alone has thousands of colours; a blank or unpainted window a few.
    [ "$colors" -ge 1000 ] || { echo "the screenshot looks blank ($colors colours)"; ok=1; }
    # The close button in the top right corner (as scripts/screenshot-launcher.sh finds it).
    xdotool mousemove --window "$wid" 785 14 click 1
    for _ in $(seq 60); do
        kill -0 "$portico_pid" 2>/dev/null || break
        sleep 0.5
    done
    if kill -0 "$portico_pid" 2>/dev/null; then
        echo "the launcher did not end within 30 s of a click on its close button"
        ok=1
    else
        wait "$portico_pid"
        status=$?
        portico_pid=""
        echo "closed by its close button, status $status"
        [ "$status" -eq 0 ] || ok=1
    fi
    return $ok
}
if [ -z "$qt_prefix" ]; then
    echo "SKIPPED: the launcher's check: Qt for mingw-w64 did not build (see $build/windows-deps.log)"
elif portico_check; then
    echo '<testsuites><testcase name="portico_window"/></testsuites>' > "$xml_dir/portico_window.xml"
    echo "[       OK ] the launcher's window under Wine"
else
    echo '<testsuites><testcase name="portico_window"><failure/></testcase></testsuites>' \
        > "$xml_dir/portico_window.xml"
    echo "[  FAILED  ] the launcher's window under Wine"
    failures=1
fi

echo "== the installer under Wine (a prefix of its own)"
# Installs the MSI built from this build's executables, runs the installed service and
# ovra-sim.exe against the Linux ovractl, uninstalls, and checks the upgrade from an older
# version. Its report names each check; ovra-sim.exe's run is reported as not run (and says
# why) while the cross build has no ovra-sim.exe.
timeout 1800 /usr/bin/python3 packaging/windows/check_msi.py --build "$build" \
    --work "$build/msi-check" --ovractl "$ovractl" --xml "$xml_dir/msi_installer.xml" \
    > "$build/msi-check.log" 2>&1 || failures=1
grep -E '^\[ +(OK|FAILED|SKIPPED) +\]|^figure:|^  ' "$build/msi-check.log"
if [ ! -f "$xml_dir/msi_installer.xml" ]; then
    tail -n 40 "$build/msi-check.log"
    echo '<testsuites><testcase name="msi_installer"><failure/></testcase></testsuites>' \
        > "$xml_dir/msi_installer-missing.xml"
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
