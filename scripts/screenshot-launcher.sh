#!/usr/bin/env bash
# Screenshots of the launcher window under Xvfb, for a look by eye:
#   english.png           English texts, nothing selected
#   chinese.png           Chinese texts ("zh" in lang.txt)
#   english-lv12k.png     English, LV-12K selected
#   english-close-hover.png  English, the mouse over the close button
# Each run uses a throw-away home folder and a copy of the program folder with qel.info "1.0.3".
# Usage: scripts/screenshot-launcher.sh [build dir]   (default: build; PNGs go to <build dir>/screenshots)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--inner" ]; then
    # Runs inside xvfb-run: start the launcher, bring it to the wanted state, take the picture.
    state=$2 program=$3 home=$4 out=$5
    HOME="$home" "$program/Portico" >"$out.log" 2>&1 &
    pid=$!
    trap 'kill "$pid" 2>/dev/null || true' EXIT
    wid=$(timeout 20 xdotool search --sync --onlyvisible --name '^Widget$' | head -n 1)
    sleep 1  # let the first frame reach the screen; the picture is only for a look by eye
    case "$state" in
        english-lv12k)
            xdotool mousemove --window "$wid" 600 499 click 1   # the LV-12K row
            xdotool mousemove --window "$wid" 300 500           # away from the panel
            ;;
        english-close-hover)
            xdotool mousemove --window "$wid" 785 14            # over the close button
            ;;
    esac
    sleep 0.5
    import -window "$wid" "$out"
    exit 0
fi

build=${1:-build}
outdir="$build/screenshots"
mkdir -p "$outdir"
export CCACHE_DIR="${CCACHE_DIR:-/work/.ccache}"
nice cmake --build "$build" -j2 --target Portico

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
program="$work/program"
mkdir -p "$program"
cp "$build/src/launcher/Portico" "$build/src/launcher/Portico_zh_CN.qm" "$program/"
printf '1.0.3' >"$program/qel.info"

for state in english chinese english-lv12k english-close-hover; do
    home="$work/home-$state"
    mkdir -p "$home/Documents/.qel"
    if [ "$state" = chinese ]; then printf 'zh' >"$home/Documents/.qel/lang.txt"; fi
    xvfb-run -a -s "-screen 0 1024x768x24" "$0" --inner "$state" "$program" "$home" \
        "$PWD/$outdir/$state.png"
    echo "$outdir/$state.png"
done
