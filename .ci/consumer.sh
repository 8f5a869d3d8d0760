#!/usr/bin/env bash
# The project as others use it, on the default build in build/ (made by
# .ci/run before): installed to a temporary prefix, a small consumer is built
# and run through the CMake package; cpack's archive, unpacked elsewhere,
# must hold the product and the documents, whose links resolve there too, and
# serve the same consumer through pkg-config; then
# the consumer takes the project as a subdirectory. Also checks how a plain
# configure behaves for a new user: no -Werror, no Python needed, and
# BUILD_TESTING=OFF builds the product alone.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check_output() { # program
    local out
    out=$("$1")
    printf '%s\n' "$out"
    grep -q '^consumer: 164-byte request dumped$' <<<"$out"
    grep -q '\*\*\*\*\*\*\*\*' <<<"$out"
    if grep -q 'not-shown' <<<"$out"; then
        echo "consumer.sh: the password reached the console" >&2
        exit 1
    fi
}

echo "-- install"
cmake --install build --prefix "$work/prefix" >/dev/null

echo "-- CMake package"
cmake -S consumer -B "$work/cmake" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
check_output "$work/cmake/consumer"

echo "-- cpack archive, unpacked elsewhere, and pkg-config"
(cd build && cpack >/dev/null)
mkdir "$work/unpacked"
tar -xzf build/packages/testserver-*.tar.gz -C "$work/unpacked"
top=$(echo "$work"/unpacked/testserver-*)
want=(bin/server bin/loadtool include/message/message.h lib/libtestserver_message.a
    lib/libtestserver_platform.a share/doc/testserver/README.md share/doc/testserver/LICENSE
    share/testserver/wireshark/tsmsg.lua share/man/man1/server.1 share/man/man1/loadtool.1)
if [ -e build/msgpeer ]; then
    want+=(bin/msgpeer share/doc/testserver/notices/CLI11.txt share/man/man1/msgpeer.1)
fi
for f in docs/*; do
    [ -e "$f" ] && want+=("share/doc/testserver/$f")
done
for f in "${want[@]}"; do
    if [ ! -e "$top/$f" ]; then
        echo "consumer.sh: the archive lacks $f" >&2
        exit 1
    fi
done
# The benchmark's reference servers are built, never installed.
if compgen -G "$top/bin/ref_*" >/dev/null; then
    echo "consumer.sh: the archive holds the benchmark's reference servers" >&2
    exit 1
fi
# The README's links, and those of its pages, resolve in the package too.
python3 tests/doc_links.py "$top/share/doc/testserver"
pc_dir=$(dirname "$(find "$top" -name testserver.pc)")
flags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs testserver)
echo "pkg-config: $flags"
c++ -std=c++17 consumer/consumer.cpp $flags -o "$work/consumer-pc"
check_output "$work/consumer-pc"

echo "-- as a subdirectory"
cmake -S consumer -B "$work/sub" -DTESTSERVER_SOURCE_DIR="$src" >/dev/null
cmake --build "$work/sub" -j 2 >/dev/null
check_output "$work/sub/consumer"
if [ -e "$work/sub/CTestTestfile.cmake" ] || grep -q 'testserver_loadtool\|message_tests' "$work/sub/Makefile"; then
    echo "consumer.sh: a parent project got testserver's tests" >&2
    exit 1
fi

echo "-- plain configure: no -Werror, and no Python needed"
cmake -S . -B "$work/plain" -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON >"$work/plain.log" 2>&1
grep -q 'Python 3 not found' "$work/plain.log"
if grep -rq --include=flags.make -e -Werror "$work/plain"; then
    echo "consumer.sh: a default configure turns warnings into errors" >&2
    exit 1
fi
cmake --build "$work/plain" -j 2 >/dev/null

echo "-- BUILD_TESTING=OFF: the product alone"
cmake -S . -B "$work/product" -DBUILD_TESTING=OFF >/dev/null
targets=$(cmake --build "$work/product" --target help)
for t in testserver_server testserver_message testserver_platform; do
    grep -q "\.\.\. $t\$" <<<"$targets" || { echo "consumer.sh: no $t without tests" >&2; exit 1; }
done
if grep -E '\.\.\. (message_tests|platform_tests|[a-z_]+_fuzzer)$' <<<"$targets"; then
    echo "consumer.sh: BUILD_TESTING=OFF still builds tests" >&2
    exit 1
fi
echo "consumer: ok"
