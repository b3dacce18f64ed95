#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the tools need.
# Idempotent and quiet: it does nothing when everything is already installed.
#   --packaging     also what scripts/package.sh needs to make the Debian package
#   --package-test  also what scripts/package-test.sh needs to install it in a fresh root
set -euo pipefail

packages=(
    cmake g++ make pkg-config git
    patch                        # applies patches/ to a copy of JUCE's VST3 wrapper
    juce-modules-source          # JUCE 7.0.5 with its CMake package and the VST3 SDK
    libflac-dev libvorbis-dev libogg-dev
    googletest libgtest-dev      # unit tests
    libbenchmark-dev             # benchmarks
    libebur128-dev               # independent loudness reference for the tests
    libavcodec-dev libswresample-dev libavutil-dev  # ktr-render's codec check (AAC, MP3, Opus in memory)
    ffmpeg                       # the codec check's independent encoder and decoder in the tests
    lilv-utils lv2-dev           # lv2ls/lv2info/lv2apply run the LV2 bundle; the LV2 specifications and headers
    liblilv-dev                  # the release bench hosts the peer limiter through lilv
    sordi                        # sord_validate, which lv2_validate runs on the bundle's Turtle
    libserd-dev                  # serd, which writes the LV2 bundle's Turtle at build time
    jackd2 jalv                  # a JACK server with a dummy backend, and a minimal LV2 host on it
    xvfb xauth x11-utils         # a display for window tests
    imagemagick                  # screenshots of foreign windows
    parallel                     # the catalogue recipe of ktr-render, tested
    fonts-dejavu-core            # the faces the UI names
    chromium                     # opens ktr-render's report page from disk in a test
)

# Only the packaging scripts need these; the build, the tests and CI do not.
packaging=(
    dpkg-dev                     # dpkg-shlibdeps, dpkg-gencontrol, dpkg-parsechangelog
    lintian                      # checks the package against Debian's policy
)
package_test=(
    debootstrap                  # a bare Debian 12 root to install the package into
)

for option in "$@"; do
    case $option in
        --packaging) packages+=("${packaging[@]}") ;;
        --package-test) packages+=("${packaging[@]}" "${package_test[@]}") ;;
        *) echo "setup: unknown option $option" >&2; exit 2 ;;
    esac
done

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    as_root=()
elif command -v sudo > /dev/null; then
    as_root=(sudo)
else
    echo "setup: missing packages (${missing[*]}) and neither root nor sudo" >&2
    exit 1
fi

# jackd2 asks whether to give JACK real-time priority; the tests run it without.
echo "jackd2 jackd/tweak_rt_limits boolean false" | "${as_root[@]}" debconf-set-selections

log=$(mktemp)
if ! { "${as_root[@]}" apt-get update -qq \
       && DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; } > "$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "setup: installing ${missing[*]} failed" >&2
    exit 1
fi
rm -f "$log"
