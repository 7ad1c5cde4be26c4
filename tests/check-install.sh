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
         share/man/man1/picunite.1.gz share/man/man1/picunite-cli.1.gz \
         share/doc/picunite/copyright share/doc/picunite/changelog.Debian.gz \
         share/doc/picunite-cli/copyright share/doc/picunite-cli/changelog.Debian.gz \
         share/picunite/slurm-array.sh share/lintian/overrides/picunite-cli; do
  [ -e "$prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
{ compgen -G "$prefix/lib*/picunite/picunite-modern.so" || compgen -G "$prefix/lib*/*/picunite/picunite-modern.so"; } > /dev/null || { echo "missing after install: the HEIF/AVIF/JPEG XL module"; exit 1; }
{ compgen -G "$prefix/lib*/picunite/picunite-decode" || compgen -G "$prefix/lib*/*/picunite/picunite-decode"; } > /dev/null || { echo "missing after install: the decoding program"; exit 1; }
desktop-file-validate "$prefix/share/applications/org.picunite.Picunite.desktop"
appstreamcli validate --no-net --pedantic "$prefix/share/metainfo/org.picunite.Picunite.metainfo.xml"
desktop=$prefix/share/applications/org.picunite.Picunite.desktop
# An English name for every desktop, the window's title for a Chinese one.
grep -qx 'Name=picunite' "$desktop"
grep -qx 'Name\[zh_CN\]=图片合成软件(澄枫资源专用版)' "$desktop"
for key in GenericName Keywords; do
  grep -q "^$key=" "$desktop" && grep -q "^$key\[zh_CN\]=" "$desktop" || { echo "$key is not in both languages"; exit 1; }
done
for page in picunite picunite-cli; do
  # groff's warnings (-ww) as errors: a page that renders with complaints is a broken page.
  warnings=$(zcat "$prefix/share/man/man1/$page.1.gz" | groff -k -man -Tutf8 -ww -z 2>&1)
  [ -z "$warnings" ] || { echo "$page.1: $warnings"; exit 1; }
done
# Every page a SEE ALSO names is installed.
for page in $(zcat "$prefix"/share/man/man1/*.1.gz | sed -n '/^\.SH SEE ALSO/,/^\.SH/p' | grep -o '^\.BR picunite[a-z-]*' | cut -d' ' -f2); do
  [ -e "$prefix/share/man/man1/$page.1.gz" ] || { echo "SEE ALSO names $page(1), which is not installed"; exit 1; }
done
for package in picunite picunite-cli; do
  gzip -t "$prefix/share/doc/$package/changelog.Debian.gz"
  grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$prefix/share/doc/$package/copyright"
done
# The packages' version is the changelog's latest entry.
release=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_RELEASE \([0-9]*\))$/\1/p' "$(dirname "$0")/../CMakeLists.txt")
zcat "$prefix/share/doc/picunite/changelog.Debian.gz" | head -n 1 | grep -qF "picunite ($("$prefix/bin/picunite-cli" --version | cut -d' ' -f2)-$release)" \
  || { echo "the changelog's latest entry is not the packages' version"; exit 1; }
[ -x "$prefix/share/picunite/slurm-array.sh" ] && bash -n "$prefix/share/picunite/slurm-array.sh"
# Debian's hardening on every binary shipped, unless the build is a sanitizer or fuzz build:
# position-independent executables, relocations bound at load and then read-only, the stack
# protector, and glibc's checked calls in every program that makes one.
if grep -qx 'PICUNITE_HARDENED:INTERNAL=ON' "$build/CMakeCache.txt"; then
  # Every file compiled with the stack protector, and outside Debug builds with _FORTIFY_SOURCE:
  # the module too, which lintian cannot tell (see data/debian/picunite-cli.lintian-overrides).
  commands=$(grep '"command":' "$build/compile_commands.json")
  flags=(-fstack-protector-strong)
  grep -qx 'CMAKE_BUILD_TYPE:STRING=Debug' "$build/CMakeCache.txt" || flags+=(-D_FORTIFY_SOURCE=2)
  for flag in "${flags[@]}"; do
    without=$(grep -v -c -- " $flag " <<< "$commands" || true)
    [ "$without" = 0 ] || { echo "$without files compiled without $flag"; exit 1; }
  done
  for f in "$prefix"/bin/picunite "$prefix"/bin/picunite-cli "$prefix"/lib*/*/picunite/* "$prefix"/lib*/picunite/*; do
    [ -f "$f" ] || continue
    case $f in *.so) kind='Shared object' ;; *) kind='Position-Independent Executable' ;; esac
    header=$(readelf -h "$f") dynamic=$(readelf -d "$f") segments=$(readelf -lW "$f") symbols=$(nm -D "$f")
    grep -q "Type: *DYN ($kind" <<< "$header" || { echo "$f: not built as $kind"; exit 1; }
    grep -q 'FLAGS_1.*NOW' <<< "$dynamic" || { echo "$f: not linked with -z now"; exit 1; }
    grep -q GNU_RELRO <<< "$segments" || { echo "$f: not linked with -z relro"; exit 1; }
    grep -q ' U __stack_chk_fail' <<< "$symbols" || { echo "$f: built without the stack protector"; exit 1; }
    # The module makes no call whose size glibc cannot already prove safe: it has nothing to check.
    case $f in *.so) ;; *) grep -q ' U __.*_chk@' <<< "$symbols" || { echo "$f: built without _FORTIFY_SOURCE"; exit 1; } ;; esac
  done
fi
"$prefix/bin/picunite-cli" --version | grep -q '1.0.0.0'
echo "installed files are complete and valid"
