#!/usr/bin/env bash
# Installs whichever packages of the named lists in deps/ are missing (Debian 12):
#   scripts/install-deps.sh build run test
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
[ $# -gt 0 ] || { echo "usage: $0 LIST... (lists: $(cd "$here/deps" && ls ./*.txt | sed 's|./||; s|\.txt||' | tr '\n' ' '))" >&2; exit 2; }
wanted=()
for list in "$@"; do
  file="$here/deps/$list.txt"
  [ -f "$file" ] || { echo "no package list $file" >&2; exit 2; }
  mapfile -t -O "${#wanted[@]}" wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$file" | grep -v '^$')
done
missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
