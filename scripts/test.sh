#!/usr/bin/env bash
# Set up (installing only what is missing), build everything, and run every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh all
source scripts/run_suite.sh
cd build
run_suite
