#!/usr/bin/env bash
# The whole test suite under one sanitizer, in a build folder of its own:
#
#   scripts/sanitize.sh [address|undefined|thread]   (default: address)
#
# Everything is compiled again with -fsanitize=KIND (JUCE too, twice: once
# in the plug-in's shared code, once in the host tests). Every report, from
# the tests and from the programs and plug-ins they start, is written to
# build-sanitize-KIND/reports/; known reports from outside our code are
# suppressed by the files in scripts/sanitizers/, each entry with its reason.
# Exits non-zero when a test fails or any report is left.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

kind=${1:-address}
case "$kind" in
    address|undefined|thread) ;;
    *) echo "usage: scripts/sanitize.sh [address|undefined|thread]" >&2; exit 2 ;;
esac

build="build-sanitize-$kind"
reports="$root/$build/reports"
supp="$root/scripts/sanitizers"

scripts/setup.sh

launcher=()
if command -v ccache > /dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKTR_ENABLE_LTO=OFF -DKTR_SANITIZER="$kind" \
    -DKTR_BUILD_BENCH=OFF "${launcher[@]}" > /dev/null
nice -n 19 cmake --build "$build" -j "$(nproc)" > "$build/build.log" 2>&1 \
    || { tail -n 40 "$build/build.log" >&2; echo "sanitize: build failed ($build/build.log)" >&2; exit 1; }

rm -rf "$reports"
mkdir -p "$reports"

# Reports go to files as well as failing the process: a plug-in inside a
# host program, or ktr-render run by a test, reports where ctest cannot see.
common="log_path=$reports/$kind:print_suppressions=0"
# intercept_tls_get_addr=0: the sanitizer runtime of Debian's GCC 12 and clang 14
# mistakes a malloc'd block that lands at a certain page offset for an old
# glibc's dynamic-TLS header and reads past it; tests that load a plug-in
# (dlopen gives it dynamic TLS) then end in "Tracer caught signal 11" when
# LeakSanitizer stops the world, before any leak is read.
export ASAN_OPTIONS="$common:detect_leaks=1:intercept_tls_get_addr=0"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="$common:halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"
export TSAN_OPTIONS="$common:suppressions=$supp/tsan.supp"

# Debian's lv2apply and jalv are not built with a sanitizer, and a plug-in
# built with one cannot be loaded into them (the sanitizer's runtime must be
# loaded before the program starts): Lv2Apply.* and Lv2Jack.* could only fail
# here. The same plug-in code runs instrumented in the host tests, which load
# the bundle into a host built with the sanitizer.
excluded="Lv2Apply|Lv2Jack"

# Each test takes several times longer under a sanitizer.
ctest_args=(--output-on-failure --timeout 1500 -j "$(nproc)" -E "$excluded")
status=0
cd "$build"
if [ -z "${DISPLAY:-}" ]; then
    nice -n 19 xvfb-run -a -s "-screen 0 1280x800x24" ctest "${ctest_args[@]}" || status=$?
else
    nice -n 19 ctest "${ctest_args[@]}" || status=$?
fi
cd "$root"

left=$(find "$reports" -type f | wc -l)
if [ "$left" -gt 0 ]; then
    echo "sanitize: $left $kind report(s) in $reports:" >&2
    find "$reports" -type f | sort >&2
    status=1
fi
[ $status -eq 0 ] && echo "sanitize: $kind: every test passed, no reports"
exit $status
