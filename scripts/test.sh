#!/usr/bin/env bash
# Set up (installing only what is missing), build everything, and run every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh all
cd build
# Every test runs in a process of its own. The end-to-end tests each start
# a private player, bus and sound server, so they run side by side with the
# rest; the suites that time the player (label "paced") follow, one at a
# time, on a machine no other test loads.
ctest -j"$(nproc)" -LE paced --output-on-failure --timeout 300
ctest -L paced --output-on-failure --timeout 300
