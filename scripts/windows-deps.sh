#!/usr/bin/env bash
# Builds the libraries that Debian does not package for mingw-w64 and that the Windows programs
# link, all from Debian's source packages, as static libraries:
#   - for the service: abseil, protobuf (libraries only), c-ares, re2 and gRPC without TLS
#     (grpc++_unsecure, server reflection and what they need: the service and its clients speak
#     plain gRPC on the local machine), with the project's own mingw-w64 toolchain file; zlib
#     comes from the binary package libz-mingw-w64-dev;
#   - for the launcher: Qt 5's qtbase, only what it needs (Core, Gui, Widgets, the Windows
#     platform plugin and the Windows Vista style, without the widgets, image formats and text
#     engines the launcher does not use), with the Linux moc, rcc and uic.
#
# Each stack goes into a cache folder of its own outside the repository, so it is built once
# per machine and reused:
#   ${OVRA_WINDOWS_DEPS_CACHE:-$HOME/.cache/ovra-windows-deps}/<key>/prefix     gRPC stack
#   ${OVRA_WINDOWS_DEPS_CACHE:-$HOME/.cache/ovra-windows-deps}/qt-<key>/prefix  Qt
# The gRPC key covers its source packages' versions, its recipe number and the toolchain file;
# Qt's covers qtbase's source version, Qt's recipe number, the compiler and the toolchain file.
# Each dependency (each of Qt's steps) is built once; an interrupted run resumes at the first
# one not finished. Prints one line per dependency or step with its time, and the prefixes'
# paths on lines of their own ("prefix: PATH", "qt prefix: PATH"), which
# scripts/test-windows.sh reads. A failed Qt build does not undo the gRPC stack, nor the
# other way round: the script then exits non-zero.
#
# Code generation (protoc, grpc_cpp_plugin) keeps using the Linux programs of the same versions,
# so no Windows protoc, plugin, test or example is built. The two stacks are built side by
# side; the caller sets the priority (scripts/test.sh builds them before its test steps).
# Usage: scripts/windows-deps.sh [--print-prefix | --print-qt-prefix]   (needs root or sudo
#        for apt-get)
#   --print-prefix:    print the gRPC stack's prefix if its cache is complete (exit 0), else
#                      exit 1; builds nothing.
#   --print-qt-prefix: the same for Qt.
set -Eeuo pipefail  # -E: the ERR trap below also fires inside the build functions
cd "$(dirname "$0")/.."
root=$PWD

triple=x86_64-w64-mingw32
toolchain=$root/cmake/toolchain-mingw-w64.cmake
grpc_precompile=$root/cmake/windows/grpc/Precompile.cmake
cache=${OVRA_WINDOWS_DEPS_CACHE:-$HOME/.cache/ovra-windows-deps}
jobs=$(nproc)
sources=(abseil protobuf c-ares re2 grpc)
# Raised when a build recipe below changes in a way that changes what is installed.
recipe=3
qt_source=qtbase-opensource-src
qt_recipe=3

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

# Source packages come from Debian's registry: enable a deb-src entry for bookworm's main
# component beside the existing binary one, once.
src_list=/etc/apt/sources.list.d/debian-src.sources
apt_ready() {
    apt-cache showsrc grpc 2>/dev/null | grep -q '^Version:'
}
enable_sources() {
    if ! apt_ready; then
        if [ ! -f "$src_list" ]; then
            $sudo tee "$src_list" > /dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
        fi
        $sudo apt-get update -qq
    fi
}

# The version apt-get source will fetch: the highest one listed.
source_version() {  # package
    apt-cache showsrc "$1" | awk '/^Version:/ { print $2 }' | sort -V | tail -n 1
}

cache_key() {
    {
        for pkg in "${sources[@]}"; do echo "$pkg $(source_version "$pkg")"; done
        dpkg-query -W -f='${Package} ${Version}\n' libz-mingw-w64-dev g++-mingw-w64-x86-64-posix
        echo "recipe $recipe"
        cat "$toolchain" "$grpc_precompile" "${grpc_precompile%.cmake}.h"
    } | sha256sum | cut -c1-16
}

# Qt is built with qmake's win32-g++ platform files and the same compiler as the service (the
# toolchain file's POSIX-threads flavour); the file is part of the key all the same, so that a
# change of compilers there builds Qt again.
qt_cache_key() {
    {
        echo "$qt_source $(source_version "$qt_source")"
        dpkg-query -W -f='${Package} ${Version}\n' g++-mingw-w64-x86-64-posix
        echo "qt recipe $qt_recipe"
        cat "$toolchain"
    } | sha256sum | cut -c1-16
}

case "${1:-}" in
    --print-prefix)
        apt_ready || exit 1
        dir=$cache/$(cache_key)
        [ -f "$dir/prefix/.complete" ] || exit 1
        echo "$dir/prefix"
        exit 0
        ;;
    --print-qt-prefix)
        apt_ready || exit 1
        dir=$cache/qt-$(qt_cache_key)
        [ -f "$dir/prefix/.complete" ] || exit 1
        echo "$dir/prefix"
        exit 0
        ;;
esac

enable_sources
export DEBIAN_FRONTEND=noninteractive
# Tools the builds need beyond scripts/setup.sh's: Perl for OpenSSL's Configure and re2's
# tables, the Unicode data re2's table generators read, zlib for the target.
$sudo apt-get install -y -qq --no-install-recommends libz-mingw-w64-dev unicode-data perl \
    dpkg-dev > /dev/null

key=$(cache_key)
dir=$cache/$key
prefix=$dir/prefix
src=$dir/src
mkdir -p "$prefix" "$src" "$dir/build"
echo "windows deps: $dir"

elapsed() {  # seconds since a `date +%s` stamp
    echo $(( $(date +%s) - $1 ))
}

# Fetches and unpacks a source package with Debian's patches applied; prints the folder. The
# newest version listed is taken; when the mirror does not have it (a security update not yet
# there, say), the next older one. The version built is recorded in the prefix.
unpack() {  # package [source folder [prefix]]
    local pkg=$1 src=${2:-$src} prefix=${3:-$prefix}
    local out=$src/$1 version
    if [ ! -d "$out" ]; then
        for version in $(apt-cache showsrc "$pkg" | awk '/^Version:/ { print $2 }' | sort -Vr); do
            rm -f "$src/${pkg}"_*
            if (cd "$src" && apt-get source --download-only -qq "$pkg=$version" > /dev/null 2>&1); then
                rm -rf "$out.tmp"
                dpkg-source -q -x "$src/${pkg}_${version#*:}.dsc" "$out.tmp" > /dev/null 2>&1
                mv "$out.tmp" "$out"
                echo "$pkg $version" > "$prefix/.version-$pkg"
                break
            fi
            echo "$pkg $version: not on the mirror, trying an older version" >&2
        done
        [ -d "$out" ] || { echo "$pkg: no version could be fetched" >&2; return 1; }
    fi
    echo "$out"
}

# Optimised with -O1: the stack compiles in about three quarters of the time of -O2 (measured on
# gRPC's biggest sources), and what it carries are local calls, not a server's load.
cmake_dep() {  # source dir, build dir, cmake args...
    local source=$1 build=$2
    shift 2
    cmake -S "$source" -B "$build" -G Ninja --toolchain "$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
        -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_ROOT_PATH="$prefix" \
        -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF \
        -DCMAKE_CXX_STANDARD=17 -DBUILD_TESTING=OFF "$@" > "$build.configure.log" 2>&1 \
        || { tail -n 40 "$build.configure.log"; return 1; }
}

build_abseil() {
    local s; s=$(unpack abseil)
    cmake_dep "$s" "$dir/build/abseil" -DABSL_PROPAGATE_CXX_STD=ON -DABSL_ENABLE_INSTALL=ON
    cmake --build "$dir/build/abseil" -j "$jobs" > "$dir/build/abseil.build.log"
    cmake --install "$dir/build/abseil" > /dev/null
}

build_protobuf() {
    local s; s=$(unpack protobuf)
    cmake_dep "$s" "$dir/build/protobuf" -Dprotobuf_BUILD_TESTS=OFF \
        -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_BUILD_LIBPROTOC=OFF \
        -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_BUILD_EXAMPLES=OFF
    cmake --build "$dir/build/protobuf" -j "$jobs" > "$dir/build/protobuf.build.log"
    cmake --install "$dir/build/protobuf" > /dev/null
}

build_c-ares() {
    local s; s=$(unpack c-ares)
    # 1.18.1 names a constant of POSIX's <arpa/nameser.h> in its own IPv6 parser, which
    # mingw-w64 lacks: it is the size of an IPv4 address.
    cmake_dep "$s" "$dir/build/c-ares" -DCARES_STATIC=ON -DCARES_SHARED=OFF \
        -DCMAKE_C_FLAGS="-DINADDRSZ=4" \
        -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF -DCARES_INSTALL=ON
    cmake --build "$dir/build/c-ares" -j "$jobs" > "$dir/build/c-ares.build.log"
    cmake --install "$dir/build/c-ares" > /dev/null
}

build_re2() {
    local s; s=$(unpack re2)
    # Debian's source drops the generated tables; they are made again from their generators.
    (cd "$s" && perl re2/make_perl_groups.pl > re2/perl_groups.cc \
        && /usr/bin/python3 re2/make_unicode_casefold.py > re2/unicode_casefold.cc \
        && /usr/bin/python3 re2/make_unicode_groups.py > re2/unicode_groups.cc)
    cmake_dep "$s" "$dir/build/re2" -DRE2_BUILD_TESTING=OFF
    cmake --build "$dir/build/re2" -j "$jobs" > "$dir/build/re2.build.log"
    cmake --install "$dir/build/re2" > /dev/null
}

build_grpc() {
    local s; s=$(unpack grpc)
    # grpc's CMake defines the plugins' support library even with the plugins off, and that
    # wants libprotoc, which is not built: any existing archive satisfies the look-up, and the
    # target is never built. No TLS library is built: gRPC's CMake takes a "module" provider
    # whose source folder is empty with a warning, and the unsecure libraries need none. With
    # CMAKE_OPTIMIZE_DEPENDENCIES the reflection archive does not wait for the TLS-enabled grpc++
    # it names; its code uses only the public API, which grpc++_unsecure provides. The option
    # also keeps a library from building the ones it links, so each is named. The two big
    # libraries get a precompiled header (cmake/windows/grpc).
    cmake_dep "$s" "$dir/build/grpc" -DCMAKE_PROJECT_INCLUDE="$grpc_precompile" \
        -DgRPC_INSTALL=OFF -DgRPC_BUILD_TESTS=OFF \
        -DgRPC_BUILD_CSHARP_EXT=OFF \
        -DgRPC_BUILD_GRPC_CPP_PLUGIN=OFF -DgRPC_BUILD_GRPC_CSHARP_PLUGIN=OFF \
        -DgRPC_BUILD_GRPC_NODE_PLUGIN=OFF -DgRPC_BUILD_GRPC_OBJECTIVE_C_PLUGIN=OFF \
        -DgRPC_BUILD_GRPC_PHP_PLUGIN=OFF -DgRPC_BUILD_GRPC_PYTHON_PLUGIN=OFF \
        -DgRPC_BUILD_GRPC_RUBY_PLUGIN=OFF \
        -DgRPC_ABSL_PROVIDER=package -DgRPC_CARES_PROVIDER=package \
        -DgRPC_PROTOBUF_PROVIDER=package -DgRPC_RE2_PROVIDER=package \
        -DgRPC_SSL_PROVIDER=module -DBORINGSSL_ROOT_DIR="$dir/no-tls" \
        -DgRPC_ZLIB_PROVIDER=package -DCMAKE_OPTIMIZE_DEPENDENCIES=ON \
        -DProtobuf_PROTOC_LIBRARY="$prefix/lib/libprotobuf.a" \
        -DZLIB_LIBRARY=/usr/$triple/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$triple/include
    local libs=(grpc++_unsecure grpc_unsecure gpr upb address_sorting grpc++_reflection) lib
    cmake --build "$dir/build/grpc" -j "$jobs" --target "${libs[@]}" \
        > "$dir/build/grpc.build.log"
    # gRPC's own install would build every library; the service links these, so they are
    # copied by hand: the public headers and the archives.
    cp -r "$s/include/grpc" "$s/include/grpcpp" "$s/include/grpc++" "$prefix/include/"
    for lib in "${libs[@]}"; do
        cp "$dir/build/grpc/lib$lib.a" "$prefix/lib/"
    done
}

grpc_stack() {
    local total dep stamp start
    total=$(date +%s)
    for dep in "${sources[@]}"; do
        stamp=$prefix/.done-$dep
        if [ -f "$stamp" ]; then
            echo "$dep: cached"
            continue
        fi
        start=$(date +%s)
        # Under set -e a failing step ends the script; the trap says which dependency it was.
        trap 'echo "$dep: build failed (logs in $dir)" >&2' ERR
        "build_$dep"
        trap - ERR
        echo "$(cat "$prefix/.version-$dep"): $(elapsed "$start") s"
        touch "$stamp"
    done
    touch "$prefix/.complete"
    # The build trees are not needed once installed; the sources stay for reference.
    rm -rf "$dir/build"
    echo "windows deps: $(elapsed "$total") s in this run, $(du -sh "$prefix" | cut -f1) installed"
    echo "prefix: $prefix"
}

# Qt for the launcher. Debian's source is a dfsg one without the tablet header of the Windows
# platform plugin (3rdparty/wintab), so tablet events are configured out; the launcher has no
# use for them. Only the modules the launcher links are built and installed: Core, Gui,
# Widgets, the platform support libraries, the Windows platform plugin, the Windows Vista style
# and the entry point library (qtmain), with the host tools moc, rcc, uic and qmake (Qt's CMake
# package wants qmake to be there, though the build does not run it). Network, and with
# it the plugins folder as a whole, is not built. lrelease comes from Debian's Linux qttools.
qt_dir=$cache/qt-$(qt_cache_key)
qt_prefix=$qt_dir/prefix
qt_src=$qt_dir/src
qt_build=$qt_dir/build
mkdir -p "$qt_prefix" "$qt_src" "$qt_build"
echo "windows qt: $qt_dir"
# qmake's win32-g++ platform files call the tools by the prefix x86_64-w64-mingw32-; these
# names lead to the POSIX-threads flavour the service is built with, whatever the system's
# alternatives say.
qt_tools=$qt_dir/tools
mkdir -p "$qt_tools"
for tool in /usr/bin/$triple-*; do
    name=${tool##*/}
    case "$name" in *-posix|*-win32) continue ;; esac
    ln -sf "$tool" "$qt_tools/$name"
done
for tool in gcc g++ cpp; do ln -sf "/usr/bin/$triple-$tool-posix" "$qt_tools/$triple-$tool"; done

qt_make() {  # make arguments...
    make -j "$jobs" "$@"
}

# Optimised with -O1 throughout (the launcher is a window of buttons): it compiles in about three
# quarters of the time of Qt's own -O2 and -O3.
qt_fetch() {
    local source
    source=$(unpack "$qt_source" "$qt_src" "$qt_prefix")
    sed -i -e 's/^QMAKE_CFLAGS_OPTIMIZE *= -O2$/QMAKE_CFLAGS_OPTIMIZE = -O1/' \
        -e 's/^QMAKE_CFLAGS_OPTIMIZE_FULL *= -O3$/QMAKE_CFLAGS_OPTIMIZE_FULL = -O1/' \
        "$source/mkspecs/common/gcc-base.conf"
    grep -q '^QMAKE_CFLAGS_OPTIMIZE_FULL = -O1$' "$source/mkspecs/common/gcc-base.conf"
}

# What the launcher does not use, left out to shorten the build: graphics view, most dialogs
# and some widgets, PDF and document writers, animated images and Vulkan. Style sheets stay (the
# launcher sets them), and so do item views, text editing, the input dialog and tool bars (with
# main windows): the Windows Vista style names them without a feature check. Text is shaped by
# Windows' own font engine (no FreeType, no HarfBuzz), and the launcher's pictures are PNG (no
# JPEG).
qt_unused_features=()
for feature in graphicsview mdiarea calendarwidget colordialog \
    fontdialog filedialog wizard undocommand dial lcdnumber splashscreen keysequenceedit toolbox \
    pdf textodfwriter textmarkdownreader textmarkdownwriter movie vulkan; do
    qt_unused_features+=("-no-feature-$feature")
done

qt_configure() {
    (cd "$qt_build" && "$qt_src/$qt_source/configure" \
        -prefix "$qt_prefix" -platform linux-g++ -xplatform win32-g++ \
        -device-option CROSS_COMPILE="$qt_tools/$triple-" \
        -static -release -opensource -confirm-license -nomake examples -nomake tests \
        -no-opengl -no-dbus -no-icu -no-glib -qt-zlib -qt-libpng \
        -no-harfbuzz -no-freetype -no-libjpeg -qt-pcre -no-sql-sqlite -no-feature-sql \
        -no-feature-tabletevent "${qt_unused_features[@]}" \
        > "$qt_dir/configure.log" 2>&1 \
        && qt_make sub-src-qmake_all > "$qt_dir/qmake.log" 2>&1) \
        || { tail -n 40 "$qt_dir/configure.log" "$qt_dir/qmake.log"; return 1; }
}

# A compiler stopped part-way (the machine went down, the session ended) leaves an empty object
# newer than its source, which make takes as built and archives: a step that resumes removes
# such leftovers first.
qt_drop_empty_objects() {
    find "$qt_build" -name '*.o' -size 0 -delete
}

# Every member of every installed archive must hold code; an empty one shows only when the
# launcher links, as missing symbols.
qt_archives_whole() {
    local archive whole=0
    for archive in "$qt_prefix"/lib/*.a "$qt_prefix"/plugins/*/*.a; do
        if "$qt_tools/$triple-ar" tv "$archive" | awk '$3 == 0 { empty = 1 } END { exit !empty }'
        then
            echo "qt: $archive has an empty member" >&2
            whole=1
        fi
    done
    return "$whole"
}

qt_libraries() {
    qt_drop_empty_objects
    qt_make -C "$qt_build/src" sub-widgets sub-platformsupport > "$qt_dir/libraries.log" 2>&1 \
        || { grep -m 20 -E 'error|Error' "$qt_dir/libraries.log"; return 1; }
}

# The steps run as conditions (so that a failure is reported, not fatal), where set -e does not
# act: each command's failure is passed on by hand.
qt_plugins() {
    local plugin
    qt_drop_empty_objects
    {
        qt_make -C "$qt_build/src/plugins" qmake_all || return 1
        for plugin in platforms/windows styles/windowsvista; do
            qt_make -C "$qt_build/src/plugins/$plugin" || return 1
        done
    } > "$qt_dir/plugins.log" 2>&1 \
        || { grep -m 20 -E 'error|Error' "$qt_dir/plugins.log"; return 1; }
}

qt_install() {
    local part
    {
        for part in zlib moc rcc uic 3rdparty-pcre2 corelib winmain 3rdparty-libpng gui \
            platformsupport platformheaders widgets; do
            qt_make -j1 -C "$qt_build/src" "sub-$part-install_subtargets" || return 1
        done
        qt_make -j1 -C "$qt_build/src/plugins/platforms/windows" install \
            && qt_make -j1 -C "$qt_build/src/plugins/styles/windowsvista" install \
            && qt_make -j1 -C "$qt_build" install_mkspecs \
            && qt_make -j1 -C "$qt_build" sub-qmake-qmake-aux-pro-install_subtargets
    } > "$qt_dir/install.log" 2>&1 || { tail -n 40 "$qt_dir/install.log"; return 1; }
}

qt_stack() {
    local qt_failed=0 qt_total step stamp start
    qt_total=$(date +%s)
    for step in fetch configure libraries plugins install; do
        stamp=$qt_prefix/.done-$step
        if [ -f "$stamp" ]; then
            echo "qt $step: cached"
            continue
        fi
        start=$(date +%s)
        if ! "qt_$step"; then
            echo "qt $step: failed (logs in $qt_dir)" >&2
            qt_failed=1
            break
        fi
        echo "qt $step ($(cut -d' ' -f2 "$qt_prefix/.version-$qt_source")): $(elapsed "$start") s"
        touch "$stamp"
    done
    [ "$qt_failed" -eq 0 ] || exit 1
    if ! qt_archives_whole; then
        # The next run builds the emptied objects again and installs anew; a cache whose build
        # tree is gone configures first.
        rm -f "$qt_prefix/.complete" "$qt_prefix/.done-libraries" "$qt_prefix/.done-plugins" \
            "$qt_prefix/.done-install"
        [ -f "$qt_build/Makefile" ] || rm -f "$qt_prefix/.done-configure"
        echo "windows qt: some objects were left empty by an earlier run; run again" >&2
        exit 1
    fi
    touch "$qt_prefix/.complete"
    rm -rf "$qt_build"
    echo "windows qt: $(elapsed "$qt_total") s in this run," \
        "$(du -sh "$qt_prefix" | cut -f1) installed"
    echo "qt prefix: $qt_prefix"
}

# The two stacks do not depend on each other and are built side by side: each fills the cores
# the other leaves idle in its single-threaded stretches (configure runs, Qt's configuration
# tests and qmake, links), which are about a fifth of the whole.
grpc_stack &
grpc_pid=$!
qt_stack &
qt_pid=$!
trap 'kill "$grpc_pid" "$qt_pid" 2> /dev/null; exit 143' TERM INT
grpc_rc=0
wait "$grpc_pid" || grpc_rc=$?
qt_rc=0
wait "$qt_pid" || qt_rc=$?
[ "$grpc_rc" -eq 0 ] && [ "$qt_rc" -eq 0 ]
