#!/usr/bin/env bash
# Coverage-guided fuzzing of everything that reads bytes from outside: the
# renderer's decoders (one target per container) and both ways a saved
# state comes back (setStateInformation, and the LV2 plug-in's restore).
#
#   scripts/fuzz.sh [SECONDS]     each target for SECONDS (default 60)
#
#   FUZZ_SEED=N      libFuzzer's random seed (default: a new one each run, printed)
#   FUZZ_TARGETS=".." the targets to run (default: all of them)
#   FUZZ_JOBS=N      targets run side by side (default 1)
#
# Builds the targets with clang and libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/ (JUCE compiled once there, into a
# shared library that every target links), then runs each from its corpus in
# fuzz/corpus/<target>/; what a run adds to the corpus stays in build-fuzz/.
# Prints one line per target and exits non-zero on any crash, hang, input
# slower than a second, leak or sanitizer report, naming the input that found it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-60}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
    echo "usage: scripts/fuzz.sh [SECONDS]" >&2
    exit 2
fi

all_targets="wav aiff flac ogg_vorbis processor_state lv2_state"
targets=${FUZZ_TARGETS:-$all_targets}
jobs=${FUZZ_JOBS:-1}
build=build-fuzz

# libFuzzer lives in Debian's clang runtime package.
need=()
for p in clang-14 libclang-rt-14-dev; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
    [ "$(id -u)" -eq 0 ] && as_root=() || as_root=(sudo)
    echo "fuzz: installing ${need[*]}" >&2
    "${as_root[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}" > /dev/null
fi

launcher=()
if command -v ccache > /dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKTR_ENABLE_LTO=OFF \
    -DKTR_SANITIZER=address,undefined,fuzzer-no-link -DKTR_BUILD_FUZZERS=ON \
    -DKTR_BUILD_TESTS=OFF -DKTR_BUILD_BENCH=OFF -DKTR_BUILD_RENDER=OFF "${launcher[@]}" > /dev/null

build_targets=()
for t in $targets; do
    case " $all_targets " in
        *" $t "*) build_targets+=(--target "fuzz_$t") ;;
        *) echo "fuzz: no target '$t' (there are: $all_targets)" >&2; exit 2 ;;
    esac
done
nice -n 19 cmake --build "$build" -j "$(nproc)" "${build_targets[@]}" > "$build/build.log" 2>&1 \
    || { tail -n 40 "$build/build.log" >&2; echo "fuzz: build failed ($build/build.log)" >&2; exit 1; }

supp="$root/scripts/sanitizers"
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"

# Runs one target; its last line in $build/runs/<target>/result is the summary.
run_target() {
    local t=$1 run="$build/runs/$1"
    rm -rf "$run"
    mkdir -p "$run/corpus" "$run/found"

    local seed_args=()
    [ -n "${FUZZ_SEED:-}" ] && seed_args=(-seed="$FUZZ_SEED")

    # An input that runs for a minute is a hang. The limit is wall time, and
    # at nice 19 beside a build the target can get a few percent of a core:
    # 10 s stopped a run on an input that replays in 0.3 s. An input slower
    # than a second is a finding too: libFuzzer saves it as slow-unit-*.
    local start=$SECONDS status=0
    nice -n 19 "$build/fuzzers/fuzz_$t" "${seed_args[@]}" -max_total_time="$seconds" -timeout=60 -report_slow_units=1 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$run/found/" \
        "$run/corpus" "fuzz/corpus/$t" > "$run/log" 2>&1 || status=$?
    local minutes execs cov seed
    minutes=$(awk -v s=$((SECONDS - start)) 'BEGIN { printf "%.1f", s / 60 }')
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/log" | tail -n 1)
    cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$run/log" | tail -n 1)
    seed=$(sed -n 's/^INFO: Seed: *//p' "$run/log" | head -n 1)

    local found
    found=$(find "$run/found" -type f | head -n 1)
    if [ $status -ne 0 ] || [ -n "$found" ]; then
        local what
        what=$(grep -m 1 -E 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|broken promise|Slowest unit' "$run/log" || echo "exit status $status")
        printf '%-16s FAILED after %s min (seed %s): %s\n' "$t" "$minutes" "$seed" "$what" > "$run/result"
        printf '%-16s   input: %s   log: %s   replay: %s/fuzzers/fuzz_%s %s\n' \
            "" "${found:-none saved}" "$run/log" "$build" "$t" "${found:-}" >> "$run/result"
        return 1
    fi
    printf '%-16s %12s executions in %5s min, %s, seed %s\n' "$t" "${execs:-?}" "$minutes" "${cov:-cov: ?}" "$seed" > "$run/result"
}

# At most $jobs targets at a time; a target that stops early frees its place.
running=0
for t in $targets; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
    fi
    run_target "$t" &
    running=$((running + 1))
done
wait || true

failed=0
for t in $targets; do
    if [ -f "$build/runs/$t/result" ]; then
        cat "$build/runs/$t/result"
        grep -q FAILED "$build/runs/$t/result" && failed=1
    else
        printf '%-16s FAILED: no result (%s)\n' "$t" "$build/runs/$t/log"
        failed=1
    fi
done
exit $failed
