#!/usr/bin/env bash
# The Windows build: cross-compile server.exe and the test programs with
# MinGW-w64, then run every test under Wine: the unit tests, and the
# black-box suite against server.exe (SERVER_PLATFORM=windows), which CTest
# starts through the emulator that the toolchain file names.
# Needs g++-mingw-w64-x86-64-posix, wine64 and wine (.ci/run installs them).
# Arguments are passed on to the configure (CI adds -DTESTSERVER_WERROR=ON).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-win

# A prefix of this run's own, made afresh, so that nothing of an earlier run
# or of the user's ~/.wine takes part. Wine's own logging is off, and the
# Mono and Gecko installers that a new prefix would offer are not wanted.
export WINEPREFIX="$PWD/$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"

if ! command -v wine >/dev/null && ! command -v wine64 >/dev/null; then
    echo "windows.sh: wine is not installed" >&2
    exit 1
fi

# No MSVC here: clang, aimed at the same Windows headers, stands in for its
# /W4 warnings that GCC does not give (64-bit sizes cut to int, lossy
# conversions) and refuses GNU extensions, on every product source and on
# the unit tests, whose support code is written to build with MSVC too.
# The C++ headers are MinGW's libstdc++, as its g++ lists them (clang does
# not find them under a GCC version such as 12-posix), GoogleTest's come
# from its sources; /usr/include, glibc's, is never on the path.
if command -v clang++ >/dev/null; then
    cxx_include=()
    while read -r dir; do
        cxx_include+=(-cxx-isystem "$dir")
    done < <(x86_64-w64-mingw32-g++-posix -xc++ -E -v /dev/null 2>&1 |
        sed -n '/#include <...> search starts/,/End of search/p' | grep '/c++' | sed 's/^ *//')
    if [ ${#cxx_include[@]} -eq 0 ]; then
        echo "windows.sh: no C++ headers of MinGW-w64 found" >&2
        exit 1
    fi
    sources=()
    for src in server/*.cpp platform/*.cpp message/*.cpp platform/tests/*.cpp message/tests/*.cpp tests/support/*.cpp; do
        [[ $src == *_posix* ]] || sources+=("$src")
    done
    for src in "${sources[@]}"; do
        clang++ --target=x86_64-w64-mingw32 -std=c++17 -fsyntax-only -nostdinc++ "${cxx_include[@]}" \
            -I. -isystem /usr/src/googletest/googletest/include -Werror -Wall -Wextra \
            -Wshorten-64-to-32 -Wconversion -Wno-sign-conversion -Wgnu -Wvla "$src"
    done
fi

cmake --preset mingw-w64 "$@"
cmake --build --preset mingw-w64

# The package: the programs, the libraries, the header, README and its pages
# in docs/ (whose links must resolve there too), and beside them the notices
# of winpthreads, which the programs carry inside, and of CLI11, which
# msgpeer does.
(cd "$build" && cpack >/dev/null)
python3 - "$build"/packages/testserver-*-Windows-*.zip "$build" <<'PY'
import os, sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
top = names[0].split("/")[0]
want = ["bin/server.exe", "include/message/message.h", "lib/libtestserver_message.a",
        "lib/libtestserver_platform.a", "share/doc/testserver/README.md",
        "share/doc/testserver/LICENSE", "share/doc/testserver/notices/winpthreads.txt",
        "share/testserver/wireshark/tsmsg.lua"]
if os.path.exists(os.path.join(sys.argv[2], "msgpeer.exe")):
    want += ["bin/msgpeer.exe", "share/doc/testserver/notices/CLI11.txt"]
if os.path.isdir("docs"):
    want += ["share/doc/testserver/docs/" + f for f in sorted(os.listdir("docs"))]
missing = [w for w in want if top + "/" + w not in names]
if missing:
    sys.exit("windows.sh: the package lacks " + ", ".join(missing))
# The README's links, and those of its pages, resolve in the package too.
sys.path.insert(0, "tests")
import doc_links, tempfile
with tempfile.TemporaryDirectory() as tmp:
    docdir = top + "/share/doc/testserver/"
    zipfile.ZipFile(sys.argv[1]).extractall(tmp, [n for n in names if n.startswith(docdir)])
    faults = doc_links.check(os.path.join(tmp, docdir))
if faults:
    sys.exit("windows.sh: links in the package do not resolve:\n" + "\n".join(faults))
print("package:", sys.argv[1], len(names), "entries")
PY

if [ -d "$WINEPREFIX" ]; then
    timeout 30 wineserver --kill >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
fi
# One wineserver for the whole run rather than one per program started; it
# serves this prefix alone and is ended with the script.
mkdir -p "$WINEPREFIX"
timeout 30 wineserver --persistent=600
trap 'timeout 30 wineserver --kill >/dev/null 2>&1 || true' EXIT
timeout 300 wineboot --init

ctest --preset mingw-w64
