#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKTR_ENABLE_LTO=OFF > /dev/null
cmake --build build -j "$(nproc)"

cd build
if [ -z "${DISPLAY:-}" ]; then
    # Window tests need a display; give the whole run a virtual one.
    exec xvfb-run -a -s "-screen 0 1280x800x24" ctest -j "$(nproc)" --output-on-failure
fi
exec ctest -j "$(nproc)" --output-on-failure
