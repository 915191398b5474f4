# Sourced by the test command and the sanitizer suite: runs the suite of the
# build tree in the current folder. Every test runs in a process of its own.
# The end-to-end tests each start a private player, bus and sound server, so
# they run side by side with the rest. The suites that time the player
# (label "paced") follow on a machine no build or encode loads, a few at a
# time: they mostly wait on the clock, and half the cores leave each the CPU
# it needs.
run_suite() {
  local cores paced_jobs
  cores="$(nproc)"
  paced_jobs=$((cores / 2))
  ((paced_jobs > 4)) && paced_jobs=4
  ((paced_jobs < 1)) && paced_jobs=1
  ctest -j"$cores" -LE paced --output-on-failure --timeout 300 &&
    ctest -j"$paced_jobs" -L paced --output-on-failure --timeout 300
}
