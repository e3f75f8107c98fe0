#!/usr/bin/env bash
# Installs, from Debian's packages, what the build needs:
#   scripts/install-deps.sh build   the compiler, CMake, zlib and Python
#                                   (scripts/sample.sh)
#   scripts/install-deps.sh [test]  that and everything the tests need
#                                   (scripts/test.sh)
# Safe to run again: it only calls apt when something is missing.
set -euo pipefail

build_packages=(cmake g++ make zlib1g-dev python3)
test_packages=(
  libgtest-dev googletest
  clang libclang-rt-14-dev
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 libz-mingw-w64-dev
  g++-multilib lib32z1-dev qemu-user
  wine wine32:i386 wine64 python3-pefile
  util-linux procps xxd time
  dpkg-dev lintian mandoc man-db unzip
  bash-completion diffoscope-minimal
  locales
)

case ${1:-test} in
  build) packages=("${build_packages[@]}") ;;
  test) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [build|test]" >&2; exit 2 ;;
esac

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

# Wine's 32-bit half comes from the i386 architecture.
if [[ " ${packages[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
