#!/usr/bin/env bash
# Builds the libraries that Debian does not package for mingw-w64 and that the Windows service
# links: abseil, protobuf (libraries only), c-ares, re2, OpenSSL 3.0 and gRPC (grpc++ and what
# it needs), all from Debian's source packages, as static libraries, with the project's own
# mingw-w64 toolchain file. zlib comes from the binary package libz-mingw-w64-dev.
#
# The result goes into a cache folder outside the repository, keyed by the source packages'
# versions and the toolchain file, so it is built once per machine and reused:
#   ${OVRA_WINDOWS_DEPS_CACHE:-$HOME/.cache/ovra-windows-deps}/<key>/prefix
# Each dependency is built once; an interrupted run resumes at the first one not finished.
# Prints one line per dependency with its build time, and last the prefix's path on a line of
# its own ("prefix: PATH"), which scripts/test-windows.sh reads.
#
# Code generation (protoc, grpc_cpp_plugin) keeps using the Linux programs of the same versions,
# so no Windows protoc, plugin, test or example is built.
# Usage: scripts/windows-deps.sh [--print-prefix]   (needs root or sudo for apt-get)
#   --print-prefix: print the prefix if the cache is complete (exit 0), else exit 1; builds
#                   nothing.
set -Eeuo pipefail  # -E: the ERR trap below also fires inside the build functions
cd "$(dirname "$0")/.."
root=$PWD

triple=x86_64-w64-mingw32
toolchain=$root/cmake/toolchain-mingw-w64.cmake
cache=${OVRA_WINDOWS_DEPS_CACHE:-$HOME/.cache/ovra-windows-deps}
jobs=$(nproc)
sources=(abseil protobuf c-ares re2 openssl grpc)
# Raised when a build recipe below changes in a way that changes what is installed.
recipe=1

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
        cat "$toolchain"
    } | sha256sum | cut -c1-16
}

if [ "${1:-}" = "--print-prefix" ]; then
    apt_ready || exit 1
    dir=$cache/$(cache_key)
    [ -f "$dir/prefix/.complete" ] || exit 1
    echo "$dir/prefix"
    exit 0
fi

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
unpack() {  # package
    local pkg=$1 out=$src/$1 version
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

cmake_dep() {  # source dir, build dir, cmake args...
    local source=$1 build=$2
    shift 2
    cmake -S "$source" -B "$build" -G Ninja --toolchain "$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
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

build_openssl() {
    local s; s=$(unpack openssl)
    (cd "$s" && ./Configure mingw64 no-shared no-tests no-module \
        --cross-compile-prefix="$triple-" --prefix="$prefix" --libdir=lib > "$dir/openssl.configure.log" 2>&1 \
        && make -j "$jobs" build_libs > "$dir/openssl.build.log" 2>&1 \
        && make install_dev > "$dir/openssl.install.log" 2>&1) \
        || { tail -n 40 "$dir"/openssl.*.log; return 1; }
}

build_grpc() {
    local s; s=$(unpack grpc)
    # grpc's CMake defines the plugins' support library even with the plugins off, and that
    # wants libprotoc, which is not built: any existing archive satisfies the look-up, and the
    # target is never built.
    cmake_dep "$s" "$dir/build/grpc" -DgRPC_INSTALL=OFF -DgRPC_BUILD_TESTS=OFF \
        -DgRPC_BUILD_CSHARP_EXT=OFF \
        -DgRPC_BUILD_GRPC_CPP_PLUGIN=OFF -DgRPC_BUILD_GRPC_CSHARP_PLUGIN=OFF \
        -DgRPC_BUILD_GRPC_NODE_PLUGIN=OFF -DgRPC_BUILD_GRPC_OBJECTIVE_C_PLUGIN=OFF \
        -DgRPC_BUILD_GRPC_PHP_PLUGIN=OFF -DgRPC_BUILD_GRPC_PYTHON_PLUGIN=OFF \
        -DgRPC_BUILD_GRPC_RUBY_PLUGIN=OFF \
        -DgRPC_ABSL_PROVIDER=package -DgRPC_CARES_PROVIDER=package \
        -DgRPC_PROTOBUF_PROVIDER=package -DgRPC_RE2_PROVIDER=package \
        -DgRPC_SSL_PROVIDER=package -DgRPC_ZLIB_PROVIDER=package \
        -DProtobuf_PROTOC_LIBRARY="$prefix/lib/libprotobuf.a" \
        -DZLIB_LIBRARY=/usr/$triple/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$triple/include \
        -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON
    cmake --build "$dir/build/grpc" -j "$jobs" --target grpc++ grpc++_reflection \
        > "$dir/build/grpc.build.log"
    # gRPC's own install would build every library; the service links these, so they are
    # copied by hand: the public headers and the archives.
    cp -r "$s/include/grpc" "$s/include/grpcpp" "$s/include/grpc++" "$prefix/include/"
    find "$dir/build/grpc" -maxdepth 1 -name 'lib*.a' -exec cp {} "$prefix/lib/" \;
}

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
