#!/usr/bin/env bash
# Builds the release configuration (no sanitizers) and runs every benchmark.
# Each prints its own figures; see README "Benchmarks".
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${SKIP_INSTALL_DEPS:-0}" != 1 ]; then ./scripts/install-deps.sh; fi
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLO_SANITIZE=OFF \
  -DQUENLO_BUILD_BENCH=ON -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build/release
bin=build/release/bin
for b in bench_common bench_browser bench_get_users bench_dispatch bench_agent_tool bench_sync_tool; do
  if [ -x "$bin/$b" ]; then
    echo "== $b"
    "$bin/$b"
    echo
  fi
done
