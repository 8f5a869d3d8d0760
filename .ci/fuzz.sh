#!/usr/bin/env bash
# Fuzzes the message layer's receive and dump for about a minute from the
# committed seed corpus; any finding (crash, sanitizer report, leak,
# timeout) fails the run. The corpus is copied, so the repository is never
# written to.
set -euo pipefail
cd "$(dirname "$0")/.."

# Arguments are passed on to the configure (CI adds -DTESTSERVER_WERROR=ON).
build=build-fuzz
cmake --preset fuzz "$@" >/dev/null
cmake --build --preset fuzz >/dev/null
ctest --preset fuzz

work="$build/corpus-work"
rm -rf "$work" "$build/findings"
mkdir -p "$work" "$build/findings"
cp fuzz/corpus/* "$work/"

"$build/message_fuzzer" -max_total_time="${FUZZ_SECONDS:-60}" -max_len=8192 -timeout=30 \
    -print_final_stats=1 -artifact_prefix="$build/findings/" "$work"
