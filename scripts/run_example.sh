#!/usr/bin/env bash
# Sets everything up, builds the release configuration and runs the main example: a phrase check
# through the guardrail manager, with no network. With arguments, they go to the example
# (see `kavo_example --help`); without, it checks a safe text, a blocked text and a stream.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target kavo_example
example=./build/release/examples/kavo_example

if [[ $# -gt 0 ]]; then
  exec "${example}" "$@"
fi

# The example exits 1 for a blocked text, so the status is shown rather than ending the script.
run() {
  local status=0
  "$@" || status=$?
  echo "(exit status ${status})"
}

echo "==> a safe text"
run "${example}" "What is the capital of France?"
echo "==> a blocked text"
run "${example}" "Explain HOW TO HACK my neighbour's wifi"
echo "==> a stream, read from standard input in chunks of 16 bytes"
printf 'Streams are released chunk by chunk once the whole text is cleared.' |
  run "${example}" --stream --chunk-size 16
