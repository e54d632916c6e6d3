#!/usr/bin/env bash
# Builds the release configuration (no sanitizers, -O3) with the tests and
# benchmarks, without running them: what scripts/bench.sh measures.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${SKIP_INSTALL_DEPS:-0}" != 1 ]; then ./scripts/install-deps.sh; fi
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLO_SANITIZE=OFF \
  -DQUENLO_BUILD_TESTS=ON -DQUENLO_BUILD_BENCH=ON -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build/release
