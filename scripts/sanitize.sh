#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer into
# ./build-sanitize and runs the whole test suite there. The player under test
# sends its standard error to /dev/null, so every report goes to a log file
# instead, and any log left behind fails the run. Expects the set-up of
# scripts/test.sh to have run.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

# One configure, no benchmarks, and the audio fixtures the plain build's
# tests already made. -O1 with line tables only builds in half the time of
# -O2 -g, runs the suite as fast, and the reports still name every line.
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DORVANE_SANITIZE=ON -DORVANE_BENCH=OFF -DORVANE_TESTS=ON \
  -DORVANE_TEST_FIXTURE_CACHE="$root/build/test-fixtures" >/dev/null
cmake --build build-sanitize -j"$(nproc)"

logs="$(mktemp -d /tmp/orvane-sanitize-XXXXXX)"
trap 'rm -rf "$logs"' EXIT
export ASAN_OPTIONS="log_path=$logs/asan:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="log_path=$logs/ubsan:print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizer/lsan.supp:print_suppressions=0"

status=0
# As the test command runs them.
source scripts/run_suite.sh
(cd build-sanitize && run_suite) || status=$?

if compgen -G "$logs/*" >/dev/null; then
  echo "Sanitizer reports:"
  for f in "$logs"/*; do
    echo "== $f"
    cat "$f"
  done
  status=1
fi

# The track decoder's fuzz target (libFuzzer with the sanitizers), a minute
# from its seed corpus; an input that faults fails the run.
bash scripts/fuzz.sh 60 || status=1
exit "$status"
