#!/usr/bin/env bash
# Set up (installing only what is missing), build the player, and start it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh player
exec ./build/orvane
