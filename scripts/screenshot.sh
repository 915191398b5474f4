#!/usr/bin/env bash
# Makes the README picture again (screenshot.png beside the README) from the
# player as it is built now: generated tones play in a 121 x 26
# pseudo-terminal and one frame with the analysis running is painted in its
# own colours. Installs the picture's tools if missing; neither the player nor
# its tests need them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh screenshot
# Debian's own interpreter, where python3-pil is installed.
/usr/bin/python3 scripts/screenshot.py build/orvane screenshot.png
