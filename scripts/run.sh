#!/usr/bin/env bash
# Set up (installing only what is missing), build, and start the player.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec ./build/orvane
