#!/usr/bin/env bash
# Runs every fuzz target from its committed seed corpus for FUZZ_SECONDS
# (default 20) each, after replaying the corpora; any finding (crash,
# sanitizer report, leak, timeout) fails the run. The corpora are copied,
# so the repository is never written to.
set -euo pipefail
cd "$(dirname "$0")/.."

# Arguments are passed on to the configure (CI adds -DTESTSERVER_WERROR=ON).
build=build-fuzz
cmake --preset fuzz "$@" >/dev/null
cmake --build --preset fuzz >/dev/null
ctest --preset fuzz

seconds="${FUZZ_SECONDS:-20}"
rm -rf "$build/corpus-work" "$build/findings"
mkdir -p "$build/findings"
for corpus in fuzz/corpus/*/; do
    name=$(basename "$corpus")
    work="$build/corpus-work/$name"
    mkdir -p "$work"
    cp "$corpus"* "$work/"
    echo "== fuzz target $name"
    # The final statistics are libFuzzer's last lines; the progress lines
    # before them are left out.
    if ! ASAN_OPTIONS="quarantine_size_mb=16:${ASAN_OPTIONS:-}" "$build/$name" -max_total_time="$seconds" -max_len=4608 -timeout=30 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build/findings/$name-" "$work" \
        >"$build/$name.log" 2>&1; then
        cat "$build/$name.log"
        echo "fuzz target $name: finding, kept in $build/findings/" >&2
        exit 1
    fi
    grep -E '^(stat::|Done |INFO: Loaded|INFO: seed corpus)' "$build/$name.log" || true
done
