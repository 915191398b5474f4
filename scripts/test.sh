#!/usr/bin/env bash
# Set up (installing only what is missing), build everything, and run every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh all
cd build
# Every test runs in a process of its own, side by side: the end-to-end
# tests each start a private player, bus and sound server (see
# tests/CMakeLists.txt for the few that share something).
ctest -j"$(nproc)" --output-on-failure --timeout 300
