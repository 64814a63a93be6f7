#!/usr/bin/env python3
"""A long run of small depo sets keeps its resident memory flat.

Runs the demo job's geometry and simulation on SETS short tracks, each in
its own place, so nearly every set meets a window shape (and FFT shapes) of
its own, and reads the runner's resident memory (VmRSS) when its progress
line for set WARM and for the last set appears. What the run keeps between
sets (cached plans and response spectra) must stay bounded: the memory may
not grow by more than GROWTH_MB between the two.

usage: long_run_memory.py CORVANE EXAMPLES_DIR OUTDIR
"""
import json
import os
import random
import re
import subprocess
import sys

SETS = 600
WARM = 100
GROWTH_MB = 20


def make_job(examples, outdir):
    with open(os.path.join(examples, "demo.json")) as f:
        job = json.load(f)
    rng = random.Random(7)
    events = []
    for _ in range(SETS):
        start = [rng.uniform(-900, 900), rng.uniform(200, 5800), rng.uniform(200, 2100)]
        size = rng.uniform(5, 100)
        end = [x + rng.uniform(-size, size) for x in start]
        events.append({"tracks": [{"start": start, "end": end, "time": 100000.0, "dedx": 0.21}]})
    for c in job["components"]:
        data = c.get("data", {})
        if "geometry" in data:
            data["geometry"] = os.path.join(os.path.abspath(examples), data["geometry"])
        if c["type"] == "TrackDepoSource":
            data["events"] = events
        if c["type"] == "FrameFileSink":
            data["filename"] = os.path.join(outdir, "long-run.npz")
    keep = ("TrackDepoSource", "Drifter", "PardriftDepoTransform", "FrameFileSink")
    job["pipeline"] = [p for p in job["pipeline"] if p.split(":")[0] in keep]
    path = os.path.join(outdir, "long-run.json")
    with open(path, "w") as f:
        json.dump(job, f)
    return path


def resident_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def main():
    exe, examples, outdir = sys.argv[1:4]
    os.makedirs(outdir, exist_ok=True)
    job = make_job(examples, outdir)
    run = subprocess.Popen([exe, "run", job, "--kokkos-threads", "2", "--log-level", "warn"],
                           stderr=subprocess.PIPE, text=True)
    seen = {}
    for line in run.stderr:
        m = re.match(r"depo set \d+ \((\d+)/", line)
        if m and int(m.group(1)) in (WARM, SETS):
            seen[int(m.group(1))] = resident_mb(run.pid)
    if run.wait() != 0 or len(seen) != 2:
        sys.exit("the run failed (exit %d) or gave no progress line for sets %d and %d" % (run.returncode, WARM, SETS))
    growth = seen[SETS] - seen[WARM]
    print("resident memory after %d sets %.0f MB, after %d sets %.0f MB" % (WARM, seen[WARM], SETS, seen[SETS]))
    if growth > GROWTH_MB:
        sys.exit("resident memory grew by %.0f MB from set %d to set %d (at most %d MB)" %
                 (growth, WARM, SETS, GROWTH_MB))


if __name__ == "__main__":
    main()
