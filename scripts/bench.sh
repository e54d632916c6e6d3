#!/usr/bin/env bash
# Builds the release configuration (no sanitizers) and runs every benchmark.
# Each prints its own figures; see README "Benchmarks".
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build-release.sh
bin=build/release/bin
for b in bench_common bench_browser bench_get_users bench_dispatch bench_agent_tool bench_sync_tool; do
  if [ -x "$bin/$b" ]; then
    echo "== $b"
    "$bin/$b"
    echo
  fi
done
