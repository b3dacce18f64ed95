#!/usr/bin/env bash
# The Release build that gets installed: the VST3 and the LV2 plug-in and
# ktr-render, built in build-release/. scripts/build-plugin.sh installs it in
# the home folder and scripts/package.sh packages it, so both ship the same
# files. Expects the packages of scripts/setup.sh to be installed.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DKTR_BUILD_TESTS=OFF -DKTR_BUILD_BENCH=OFF > /dev/null
cmake --build build-release --target KTRLimiter_VST3 KTRLimiter_LV2 ktr-render ktr-render-texts -j "$(nproc)"
