#!/bin/sh
# Installs the build into a temporary prefix, as the .deb does, and checks what a
# user gets: every file in its place, no build path or RUNPATH left in the
# programs, and the installed brinvale-batch finding the installed office module.
#   check_install.sh CMAKE BUILD_DIR WITH_MODULE(0|1) PYTHON
set -eu
cmake=$1 build=$2 with_module=$3 python=$4
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$cmake" --install "$build" --strip --prefix "$dest/usr" >/dev/null
cd "$dest/usr"
for f in bin/brinvale bin/brinvale-batch share/applications/brinvale.desktop \
         share/icons/hicolor/scalable/apps/brinvale.svg share/metainfo/brinvale.metainfo.xml \
         share/man/man1/brinvale.1.gz share/man/man1/brinvale-batch.1.gz share/doc/brinvale/copyright; do
  [ -f "$f" ] || fail "$f is not installed"
done
for size in 16 32 48 64 128 256; do
  png=share/icons/hicolor/${size}x$size/apps/brinvale.png
  [ -f "$png" ] || fail "$png is not installed"
  # PNG header: width and height, big-endian, at bytes 16..23.
  [ "$(od -An -tu1 -j16 -N8 "$png" | tr -s ' ')" = " 0 0 $((size / 256)) $((size % 256)) 0 0 $((size / 256)) $((size % 256))" ] \
    || fail "$png is not ${size}x$size"
done
grep -q '^Name\[ja\]=' share/applications/brinvale.desktop || fail "the desktop entry has no Japanese name"
grep -q '^Categories=Office;Spreadsheet;' share/applications/brinvale.desktop || fail "the desktop entry's categories"

programs="bin/brinvale bin/brinvale-batch"
[ "$with_module" = 1 ] && programs="$programs lib/brinvale/brinvale_office_uno.so"
for p in $programs; do
  [ -f "$p" ] || fail "$p is not installed"
  if grep -q -a -F "$build" "$p"; then fail "$p holds the build path $build"; fi
done
for p in bin/brinvale bin/brinvale-batch; do
  if readelf -d "$p" | grep -q -E 'RPATH|RUNPATH'; then fail "$p keeps a search path: $(readelf -d "$p" | grep PATH)"; fi
done

version=$(bin/brinvale-batch --version) || fail "brinvale-batch --version failed"
case $version in "brinvale-batch (Brinvale) "[0-9]*) ;; *) fail "--version printed '$version'" ;; esac
echo "installed: $version"

if [ "$with_module" = 1 ] && [ -x /usr/lib/libreoffice/program/soffice.bin ]; then
  work="$dest/work"
  mkdir "$work"
  "$python" -c "import openpyxl,sys
wb = openpyxl.Workbook(); wb.active['A1'] = 'installed'; wb.save(sys.argv[1])" "$work/a.xlsx"
  LC_ALL=C.UTF-8 bin/brinvale-batch merge --xls "$work" a.xlsx || fail "the installed brinvale-batch could not make an .xls"
  [ -f "$work/新ExcelFile.xls" ] || fail "no .xls result"
  echo "the installed brinvale-batch found the installed office module"
else
  echo "SKIP: the office module or LibreOffice is absent: the installed .xls generation was not tried"
fi
