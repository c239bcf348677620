#!/usr/bin/env bash
# Sets everything up, builds the release configuration and runs the main example.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target kavo_example
./build/release/examples/kavo_example "$@"
