#!/usr/bin/env bash
# Builds the libFuzzer targets (clang) and runs each one for a fixed time
# on a scratch copy of its seed corpus. Fails when any target finds a
# crash, a hang, a leak or a sanitizer report.
#
#   fuzz/run.sh [seconds per target] [target ...]
#
# New inputs that raise coverage stay in the scratch corpus (printed at
# the end); crash inputs are written beside it. Copy an input into
# fuzz/corpus/<target>/ to keep it as a regression test.
set -euo pipefail

cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then targets=(header decode archive roundtrip library); fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

work=$(mktemp -d "${TMPDIR:-/tmp}/voq-fuzz-XXXXXX")
status=0
for target in "${targets[@]}"; do
    mkdir -p "$work/$target"
    cp fuzz/corpus/"$target"/* "$work/$target/"
    echo "== $target: ${seconds}s"
    if ! ./build/fuzz/fuzz/fuzz_"$target" -max_total_time="$seconds" -timeout=30 -close_fd_mask=3 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="$work/$target-" "$work/$target" >"$work/$target.log" 2>&1; then
        status=1
        echo "!! $target failed; see $work/$target.log"
        tail -n 40 "$work/$target.log"
    fi
    grep -E '^stat::number_of_executed_units|^Done' "$work/$target.log" || true
done
echo "scratch corpora and logs: $work"
exit $status
