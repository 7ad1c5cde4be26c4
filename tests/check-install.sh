#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what a desktop and a packager rely on.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > /dev/null

for f in bin/picunite bin/picunite-cli \
         share/applications/org.picunite.Picunite.desktop \
         share/metainfo/org.picunite.Picunite.metainfo.xml \
         share/icons/hicolor/32x32/apps/org.picunite.Picunite.png \
         share/icons/hicolor/256x256/apps/org.picunite.Picunite.png \
         share/man/man1/picunite-cli.1; do
  [ -e "$prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
ls "$prefix"/lib*/picunite/picunite-modern.so > /dev/null 2>&1 || { echo "missing after install: the HEIF/AVIF/JPEG XL module"; exit 1; }
desktop-file-validate "$prefix/share/applications/org.picunite.Picunite.desktop"
appstreamcli validate --no-net --pedantic "$prefix/share/metainfo/org.picunite.Picunite.metainfo.xml"
grep -qx 'Name=图片合成软件(澄枫资源专用版)' "$prefix/share/applications/org.picunite.Picunite.desktop"
man -l "$prefix/share/man/man1/picunite-cli.1" > /dev/null 2>&1 || groff -man -Tutf8 -z "$prefix/share/man/man1/picunite-cli.1"
"$prefix/bin/picunite-cli" --version | grep -q '1.0.0.0'
echo "installed files are complete and valid"
