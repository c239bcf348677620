#!/usr/bin/env bash
# Sets everything up, then builds and runs the whole test suite in the release build and in
# the sanitizer build (address + undefined behaviour), with warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
for preset in release sanitize; do
  echo "==> ${preset}: configure and build"
  cmake --preset "${preset}" -DKAVO_WERROR=ON >/dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
  echo "==> ${preset}: test"
  ctest --preset "${preset}" -j "${jobs}"
done
