#!/usr/bin/env bash
# What the Windows build needs beyond the Linux one: the mingw-w64 compilers and Wine from
# apt-get, and hidapi's source (Debian has no mingw build of it), unpacked into FOLDER.
#   bash scripts/windows-deps.sh [FOLDER]      (default build/deps; prints hidapi's folder)
# apt-get source needs source lines; a private apt configuration leaves the system's alone.
set -euo pipefail
cd "$(dirname "$0")/.."
deps=$(realpath -m "${1:-build/deps}")
mkdir -p "$deps"

export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
need=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 dpkg-dev)
missing=()
for p in "${need[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing ${missing[*]}" >&2
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

found=$(ls -d "$deps"/hidapi-*/windows 2>/dev/null | head -n 1 || true)
if [ -z "$found" ]; then
  echo "== fetching hidapi's source" >&2
  apt="$deps/apt"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
  . /etc/os-release
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]" \
    "http://deb.debian.org/debian ${VERSION_CODENAME:-bookworm} main" >"$apt/sources.list"
  cat >"$apt/apt.conf" <<CONF
Dir::Etc::SourceList "$apt/sources.list";
Dir::Etc::SourceParts "/nonexistent";
Dir::State::Lists "$apt/lists";
Dir::Cache "$apt/cache";
CONF
  APT_CONFIG="$apt/apt.conf" apt-get update -qq
  (cd "$deps" && APT_CONFIG="$apt/apt.conf" apt-get source -qq hidapi >/dev/null 2>&1)
  found=$(ls -d "$deps"/hidapi-*/windows | head -n 1)
fi
dirname "$found"
