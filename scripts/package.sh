#!/usr/bin/env bash
# Makes the Debian package dist/ktr-limiter_<version>_<arch>.deb from the
# Release build that scripts/build-plugin.sh installs (build-release/): the
# VST3 and LV2 bundles in /usr/lib/vst3 and /usr/lib/lv2, ktr-render with its
# manual page and bash completion, and the copyright and changelog. Then
# lintian checks it. Run as root (the set-up installs dpkg-dev and lintian)
# or with those installed.
set -euo pipefail
cd "$(dirname "$0")/.."

package=ktr-limiter
meta=packaging/debian

step() { echo "== $*"; }

build() {
    step "build (build-release/)"
    scripts/setup.sh --packaging
    scripts/build-release.sh
}

# The package's version is the project's (CMake's project VERSION); the
# changelog that ships with it must have its entry.
read_version() {
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-release/CMakeCache.txt)
    local logged
    logged=$(dpkg-parsechangelog -l "$meta/changelog" -S Version)
    if [ "$version" != "$logged" ]; then
        echo "package: the project is at version $version but $meta/changelog's latest entry is $logged;" \
             "add an entry for $version" >&2
        exit 1
    fi
    # Reproducible archives: file times no later than the release's date.
    SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$meta/changelog" -S Timestamp)
    export SOURCE_DATE_EPOCH
}

elf_files() {
    find "$root" -type f -print0 | while IFS= read -r -d '' f; do
        [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] && printf '%s\0' "$f"
    done
}

# The installation that CMake lays out, plus what Debian's policy asks of
# every package: stripped binaries, compressed manual pages and changelog,
# the copyright file, files owned by root and not writable by others.
stage() {
    step "stage"
    root=build-release/deb/root
    rm -rf build-release/deb
    DESTDIR="$PWD/$root" cmake --install build-release --prefix /usr > /dev/null

    elf_files | xargs -0 strip --strip-unneeded --remove-section=.comment --remove-section=.note

    gzip -9n "$root/usr/share/man/man1/ktr-render.1"

    local doc="$root/usr/share/doc/$package"
    install -d "$doc"
    install -m 644 "$meta/copyright" "$doc/copyright"
    gzip -9nc "$meta/changelog" > "$doc/changelog.gz"

    find "$root" -type d -exec chmod 755 {} +
    find "$root" -type f -exec chmod 644 {} +
    chmod 755 "$root/usr/bin/ktr-render"

    local expected=(
        "usr/bin/ktr-render"
        "usr/lib/lv2/KTR Limiter.lv2/libKTR Limiter.so"
        "usr/lib/lv2/KTR Limiter.lv2/manifest.ttl"
        "usr/lib/vst3/KTR Limiter.vst3/Contents/x86_64-linux/KTR Limiter.so"
        "usr/share/bash-completion/completions/ktr-render"
        "usr/share/doc/$package/changelog.gz"
        "usr/share/doc/$package/copyright"
        "usr/share/man/man1/ktr-render.1.gz"
    )
    local missing=0
    for f in "${expected[@]}"; do
        [ -f "$root/$f" ] || { echo "package: /$f is missing from the staged tree" >&2; missing=1; }
    done
    [ $missing -eq 0 ] || exit 1
}

# dpkg-shlibdeps reads the libraries each binary needs and the Debian
# packages that hold them; dpkg-gencontrol writes DEBIAN/control from the
# package's control file with those, the version and the installed size.
# Both work on a debian/ folder of their own, kept out of the source tree.
control() {
    step "control file"
    local work
    work=$(mktemp -d)
    trap 'rm -rf "$work"; trap - RETURN' RETURN
    mkdir "$work/debian"
    cp "$meta/control" "$meta/changelog" "$work/debian/"

    local binaries=()
    while IFS= read -r -d '' f; do binaries+=("-e$PWD/$f"); done < <(elf_files)

    local homepage
    homepage=$(sed -n 's/^KTR_FACTORY_URL:STRING=//p' build-release/CMakeCache.txt)

    mkdir -p "$root/DEBIAN"
    (cd "$work" \
        && dpkg-shlibdeps -Tdebian/substvars "${binaries[@]}" \
        && dpkg-gencontrol -p"$package" -P"$OLDPWD/$root" -Tdebian/substvars -DHomepage="$homepage")
    sed 's/^/   /' "$root/DEBIAN/control"

    # dpkg --verify and debsums check the installed files against these.
    (cd "$root" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum > DEBIAN/md5sums)
    chmod 644 "$root/DEBIAN/md5sums"
}

assemble() {
    step "package"
    arch=$(dpkg --print-architecture)
    deb="dist/${package}_${version}_${arch}.deb"
    mkdir -p dist
    rm -f "$deb"
    dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" > /dev/null
    dpkg-deb --contents "$deb" | awk '{ printf "   %s %9s %s\n", $1, $3, substr ($0, index ($0, $6)) }'
}

check() {
    step "lintian"
    local tags
    tags=$(lintian --display-level '>=info' "$deb" 2>&1 | grep -v '^running with root privileges' || true)
    if [ -n "$tags" ]; then
        echo "$tags"
    else
        echo "   no tags"
    fi
    local errors warnings
    errors=$(grep -c '^E: ' <<< "$tags" || true)
    warnings=$(grep -c '^W: ' <<< "$tags" || true)
    echo "lintian: $errors errors, $warnings warnings"
    echo "Built: $deb ($(du -k "$deb" | cut -f1) KiB)"
    [ "$errors" -eq 0 ]
}

build
read_version
stage
control
assemble
check
