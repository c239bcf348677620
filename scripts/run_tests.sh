#!/usr/bin/env bash
# Sets everything up, checks that every C++ source is formatted as .clang-format says, then
# builds and runs the whole test suite, with warnings as errors, in:
#   release   GCC, optimised
#   sanitize  GCC, address and undefined-behaviour sanitizers
#   tsan      GCC, thread sanitizer
#   clang     clang 14, optimised
# and finally builds the libFuzzer targets (fuzz: clang 14 with address and undefined-behaviour
# sanitizers) and runs each over its seed corpus and a fixed number of generated inputs.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

echo "==> format: clang-format --dry-run -Werror"
find platform kavo_guardrail tests bench examples fuzz -name '*.hpp' -o -name '*.cpp' \
  | sort | xargs clang-format-14 --dry-run -Werror

jobs=$(nproc)
for preset in release sanitize tsan clang fuzz; do
  echo "==> ${preset}: configure and build"
  cmake --preset "${preset}" -DKAVO_WERROR=ON >/dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
  echo "==> ${preset}: test"
  ctest --preset "${preset}" -j "${jobs}"
done
