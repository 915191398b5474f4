#!/usr/bin/env bash
# Builds the player and the benchmarks in BUILD_DIR (default ./build of the
# repository; a relative path is taken from the repository root), runs the
# Google Benchmark suite and every measuring script, and prints a summary of
# each figure against its goal.
#
#   bash bench/run_all.sh [BUILD_DIR]
#
# Exits non-zero when something could not be built or run; a missed goal is
# reported in the summary but is not an error.
set -euo pipefail

source "$(dirname "$0")/common.sh"
resolve_build "${1:-}"

echo "== building in $build"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target orvane orvane_bench orvane_capture_probe orvane_scan_probe orvane_stream_probe \
  orvane_ape_fixture orvane_tag_read_probe orvane_stall_reads

bench_bin="$(built_tool orvane_bench)"

work="$(mktemp -d /tmp/orvane-run-all-XXXXXX)"
trap 'rm -rf "$work"' EXIT
failures=0

echo
echo "== benchmarks ($bench_bin)"
"$bench_bin" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/bench.json" --benchmark_out_format=json || failures=$((failures + 1))

# Runs one script, shows its output and keeps its summary lines.
run_script() {
  local name="$1"
  shift
  echo
  echo "== $name"
  local status
  set +e
  bash "$@" | tee "$work/$name.out"
  status=${PIPESTATUS[0]}
  set -e
  if ((status != 0)); then
    echo "$name: FAILED (status $status)" | tee -a "$work/$name.out"
    failures=$((failures + 1))
  fi
}
run_script scan_vs_find "$repo/bench/scan_vs_find.sh" "$build"
run_script cpu_idle "$repo/bench/cpu_usage.sh" idle "$build"
run_script cpu_analysis "$repo/bench/cpu_usage.sh" analysis "$build"
run_script cpu_paused "$repo/bench/cpu_usage.sh" paused "$build" 20
run_script capture_vs_ffmpeg "$repo/bench/capture_vs_ffmpeg.sh" "$build"
run_script track_change "$repo/bench/track_change.sh" "$build"
run_script length_probe "$repo/bench/length_probe.sh" "$build"
run_script bus_cost "$repo/bench/bus_cost.sh" "$build"
run_script stall "$repo/bench/stall.sh" "$build"
run_script seek "$repo/bench/seek.sh" "$build"
run_script read_ahead "$repo/bench/read_ahead.sh" "$build"
run_script empty_folder_cpu "$repo/bench/empty_folder_cpu.sh" "$build"
run_script syscalls "$repo/bench/syscalls.sh" "$build"
run_script syscalls_bus "$repo/bench/syscalls.sh" "$build" 5 bus
run_script sound_server "$repo/bench/sound_server.sh" "$build"
run_script pipewire "$repo/bench/pipewire.sh" "$build"
run_script track_tags "$repo/bench/track_tags.sh" "$build"
run_script tag_read "$repo/bench/tag_read.sh" "$build"

echo
echo "================ SUMMARY ================"
if [[ -s "$work/bench.json" ]]; then
  python3 - "$work/bench.json" <<'PY'
import json, sys

# Goals in microseconds of wall time per iteration; None means reported only.
goals = {
    "BM_EmptyLibraryScreen": None,
    "BM_Dashboard/resting": 20.0,
    "BM_Dashboard/lit_full": 30.0,
    "BM_Dashboard/lit_random": 30.0,
    "BM_CleanLenDashboard": None,
    "BM_Tick/paused_decay": None,
    "BM_Tick/idle_wave": None,
    "BM_Tick/analysis": 20.0,
    "BM_AnalyzeAudioFrame": 20.0,
    "BM_CapturePump": None,
    "BM_ScanLibrary": 1e6 / 30,  # one frame: the empty-library loop rescans every frame
    "BM_ApplyProbedLengths/probing": None,
    "BM_ApplyProbedLengths/finished": None,
    "BM_FrameInputs/no_bus": None,
    "BM_FrameInputs/bus_idle": None,
    "BM_BusStepIdle": 1.0,  # the bus's own work in a frame nobody calls in
    "BM_BusAnnouncesVolume": None,
    "BM_ScanLibrary": 1e6 / 30,  # one frame: the frame after a change in the empty folder rescans it
    "BM_FolderWatch/frame": None,
    "BM_FolderWatch/safety_check": None,
}
scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
data = json.load(open(sys.argv[1]))
print("benchmarks (median of 3 repetitions, wall time per iteration):")
for b in data["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name = b["run_name"]
    us = b["real_time"] * scale[b["time_unit"]]
    goal = goals.get(name)
    allocs = b.get("allocs_per_frame", b.get("allocs_per_iter"))
    parts = [f"{name:26s} {us:10.2f} us"]
    verdict = []
    if goal is not None:
        parts.append(f"(goal <= {goal:g} us)")
        verdict.append(us <= goal)
    if allocs is not None:
        parts.append(f"allocs/iter {allocs:g} (goal 0)")
        verdict.append(allocs == 0)
    if "frame_bytes" in b:
        parts.append(f"frame {b['frame_bytes']:.0f} B")
    if "allocs_per_scan" in b:
        parts.append(f"allocs/scan {b['allocs_per_scan']:.0f}")
    if verdict:
        parts.append("MET" if all(verdict) else "MISSED")
    print("  " + " ".join(parts))
medians = {b["run_name"]: b["real_time"] * scale[b["time_unit"]]
           for b in data["benchmarks"] if b.get("aggregate_name") == "median"}
if "BM_FrameInputs/no_bus" in medians and "BM_FrameInputs/bus_idle" in medians:
    extra = medians["BM_FrameInputs/bus_idle"] - medians["BM_FrameInputs/no_bus"]
    print(f"  the bus's share of an idle frame's input poll: {extra:+.2f} us "
          f"(goal < 1 us) {'MET' if extra < 1.0 else 'MISSED'}")
PY
else
  echo "benchmarks: no results"
fi
echo "scripts:"
for name in scan_vs_find cpu_idle cpu_analysis cpu_paused capture_vs_ffmpeg track_change length_probe bus_cost \
  stall seek read_ahead empty_folder_cpu syscalls syscalls_bus sound_server pipewire track_tags; do
  grep -E 'MET|MISSED|FAILED|POLLING CLIENT' "$work/$name.out" 2>/dev/null | sed 's/^/  /' || echo "  $name: no summary line"
done
if ((failures)); then
  echo "$failures step(s) failed to run"
  exit 1
fi
