#!/usr/bin/env bash
# Main job: set up the machine, build the VST3 and the LV2 plug-in in Release
# and install them where Linux hosts look for them.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DKTR_BUILD_TESTS=OFF -DKTR_BUILD_BENCH=OFF > /dev/null
cmake --build build-release --target KTRLimiter_VST3 KTRLimiter_LV2 -j "$(nproc)"

install_bundle() {
    local bundle=$1 dest=$2
    mkdir -p "$dest"
    rm -rf "$dest/$(basename "$bundle")"
    cp -R "$bundle" "$dest/"
    echo "Installed: $dest/$(basename "$bundle")"
}

artefacts=build-release/KTRLimiter_artefacts/Release
install_bundle "$artefacts/VST3/KTR Limiter.vst3" "$HOME/.vst3"
install_bundle "$artefacts/LV2/KTR Limiter.lv2" "$HOME/.lv2"
