#!/usr/bin/env python3
"""Geant4 segment tables read by SegmentDepoSource, through the real runner.

Writes small HDF5 "segments" tables with h5py and runs `corvane run` on
them, saving the depos with DepoFileSink:
  - the depos of every segment equal an independent calculation here of the
    positions, times and electron counts (box and Birks recombination, the
    field from the job's values, the origin and time offsets), with fields
    of mixed integer and floating types, interleaved events, a segment of
    dx 0 and one of dE 0;
  - each event is one depo set with the eventID as identifier, in the order
    of the events' first rows;
  - --first/--count pick sets by that order, and a --first past the end is
    refused naming the length;
  - a table lacking fields is refused naming them all, the file and the
    component; so are a value that is not finite (row and field) and
    event identifiers that cannot be set identifiers;
  - the example script's file runs through the example job.

Exits 77 (skipped) when h5py or NumPy is absent.

usage: segment_files.py CORVANE EXAMPLES_DIR OUTDIR
"""
import json
import math
import os
import shutil
import subprocess
import sys

try:
    import h5py
    import numpy as np
except ImportError as missing:
    print("skipped: %s (Debian: python3-h5py, python3-numpy)" % missing)
    sys.exit(77)

CM, US = 10.0, 1000.0  # mm and ns
W = 23.6e-6  # MeV a pair
DENSITY = 1.3954  # g/cm^3
BOX = (0.93, 0.212)  # alpha, beta
BIRKS = (0.800, 0.0486)  # A, k

# Field types as writers of such tables use them: ids in int32 or int64,
# positions in float32 or float64.
DTYPE = np.dtype([("eventID", "<i8"), ("trackID", "<i4"), ("pdgId", "<i4"),
                  ("x_start", "<f4"), ("y_start", "<f4"), ("z_start", "<f8"), ("t0_start", "<f8"),
                  ("x_end", "<f4"), ("y_end", "<f4"), ("z_end", "<f8"), ("t0_end", "<f8"),
                  ("dE", "<f4"), ("dx", "<f8"), ("dEdx", "<f4")])

# eventID, start (cm), t0_start (us), end (cm), t0_end (us), dE (MeV), dx (cm).
# Events 12 and 5 interleave; row 3 has dx 0 (dE/dx from its length), row 4
# dE 0 (no depos), row 1 is shorter than a step (one depo); row 5's 0.1
# MeV/cm is where the box model's fraction falls below 0 (no electrons: no
# depos), row 6 has no length at all (no dE/dx: no electrons, a warning).
ROWS = [
    (12, (1.0, 20.0, 30.0), 5.0, (1.5, 20.3, 30.4), 5.002, 1.48, 0.7071),
    (5, (-4.0, 10.0, 11.0), 0.0, (-4.02, 10.0, 11.0), 0.0001, 0.061, 0.02),
    (12, (1.5, 20.3, 30.4), 5.002, (1.5, 20.3, 31.9), 5.007, 3.1, 1.5),
    (40, (7.0, 7.0, 7.0), 12.5, (7.0, 8.25, 7.0), 12.5, 4.1, 0.0),
    (5, (3.0, 3.0, 3.0), 1.0, (3.0, 3.0, 4.0), 1.003, 0.0, 1.0),
    (40, (7.0, 8.25, 7.0), 12.5, (7.0, 8.35, 7.0), 12.51, 0.01, 0.1),
    (5, (3.0, 3.0, 4.0), 1.003, (3.0, 3.0, 4.0), 1.003, 0.02, 0.0),
]
ORDER = [12, 5, 40]
STEP = 2.0  # mm
ORIGIN = (100.0, -50.0, 25.0)  # mm
TIME_OFFSET = 1000.0  # ns
FIELD = 400.0  # V/cm


def segments_array(rows=ROWS, dtype=DTYPE):
    a = np.zeros(len(rows), dtype)
    for i, (ev, s, t0, e, t1, de, dx) in enumerate(rows):
        a[i]["eventID"], a[i]["trackID"], a[i]["pdgId"] = ev, i + 1, 13
        for axis, k in enumerate("xyz"):
            a[i][k + "_start"], a[i][k + "_end"] = s[axis], e[axis]
        a[i]["t0_start"], a[i]["t0_end"], a[i]["dE"], a[i]["dx"] = t0, t1, de, dx
        a[i]["dEdx"] = de / dx if dx else 0.0
    return a


def write_table(path, array, name="segments"):
    with h5py.File(path, "w") as h5:
        # Chunks of two rows: the reader's passes cross chunk boundaries.
        h5.create_dataset(name, data=array, compression="gzip", chunks=(min(2, len(array)),))


def surviving(model, dedx_mev_cm, field):
    if model == "box":
        xi = BOX[1] * dedx_mev_cm / (DENSITY * field / 1000.0)
        return math.log(BOX[0] + xi) / xi
    return BIRKS[0] / (1.0 + BIRKS[1] * dedx_mev_cm / (DENSITY * field / 1000.0))


def expected_depos(array, model, field):
    """Depos by set identifier: x, y, z, t, q lists, from the table as stored."""
    sets = {}
    for r in array:
        ev = int(r["eventID"])
        d = sets.setdefault(ev, {k: [] for k in "xyztq"})
        start = np.array([float(r[k + "_start"]) for k in "xyz"])
        end = np.array([float(r[k + "_end"]) for k in "xyz"])
        length = float(np.linalg.norm(end - start)) * CM
        de, dx = float(r["dE"]), float(r["dx"])
        if de == 0.0 or (dx == 0.0 and length == 0.0):
            continue
        dedx = de / dx if dx > 0 else de / (length / CM)  # MeV/cm
        electrons = min(1.0, max(0.0, surviving(model, dedx, field))) * de / W
        if electrons == 0.0:
            continue
        n = max(1, math.ceil(length / STEP))
        for i in range(n):
            f = (i + 0.5) / n
            pos = (start + (end - start) * f) * CM + np.array(ORIGIN)
            t0, t1 = float(r["t0_start"]), float(r["t0_end"])
            for axis, k in enumerate("xyz"):
                d[k].append(pos[axis])
            d["t"].append((t0 + (t1 - t0) * f) * US + TIME_OFFSET)
            d["q"].append(-electrons / n)
    return sets


def job(folder, table_file, model="box", **extra):
    data = {"filename": table_file, "step": STEP, "origin": list(ORIGIN), "time_offset": TIME_OFFSET,
            "efield": "$drift_field", "recombination": {"model": model}}
    data.update(extra)
    j = {"plugins": ["CorvaneStd"], "values": {"drift_field": FIELD},
         "components": [{"type": "SegmentDepoSource", "name": "g4", "data": data},
                        {"type": "DepoFileSink", "data": {"filename": "depos.npz"}}],
         "pipeline": ["SegmentDepoSource:g4", "DepoFileSink"]}
    path = os.path.join(folder, "job.json")
    with open(path, "w") as f:
        json.dump(j, f)
    return path


def corvane(exe, *args, expect=0, cwd=None):
    cmd = [exe] + list(args)
    result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=cwd)
    if (result.returncode == 0) != (expect == 0):
        sys.exit("exit %d: %s\n%s%s" % (result.returncode, " ".join(cmd), result.stdout, result.stderr))
    return result


def set_order(stdout):
    """Set identifiers in the order of the runner's progress lines."""
    return [int(line.split()[2]) for line in stdout.splitlines() if line.startswith("depo set ")]


def check(condition, what):
    if not condition:
        sys.exit("FAILED: " + what)


def depos_match_an_independent_calculation(exe, out):
    array = segments_array()
    for model in ("box", "birks"):
        folder = os.path.join(out, "physics-" + model)
        os.makedirs(folder)
        write_table(os.path.join(folder, "g4.h5"), array)
        result = corvane(exe, "run", job(folder, "g4.h5", model), "--log-level", "warn")
        check(set_order(result.stderr) == ORDER, "%s: sets in order %s" % (model, set_order(result.stderr)))
        check("have no length (dx 0 and the start at the end) but 0.02 MeV" in result.stderr,
              "%s: the segment of no length is named: %s" % (model, result.stderr))
        check(("outside [0, 1]" in result.stderr) == (model == "box"),
              "%s: the fraction outside [0, 1] is warned about for box only: %s" % (model, result.stderr))
        expected = expected_depos(array, model, FIELD)
        with np.load(os.path.join(folder, "depos.npz")) as f:
            for ev in ORDER:
                for k in "xyztq":
                    got, want = f["%s_%d" % (k, ev)], np.array(expected[ev][k])
                    check(got.shape == want.shape, "%s event %d %s: %d depos, expected %d"
                          % (model, ev, k, got.size, want.size))
                    # The table's float32 values reach both sides alike;
                    # the rest is double arithmetic in another order.
                    check(np.allclose(got, want, rtol=1e-12, atol=1e-9),
                          "%s event %d %s: %s, expected %s" % (model, ev, k, got, want))
        print("%s: %d sets, charges %s" % (model, len(ORDER),
                                           [round(sum(expected[ev]["q"])) for ev in ORDER]))


def first_and_count_pick_sets_in_file_order(exe, out):
    folder = os.path.join(out, "first-count")
    os.makedirs(folder)
    write_table(os.path.join(folder, "g4.h5"), segments_array())
    path = job(folder, "g4.h5")
    cases = (("--first", "1", "--count", "1", [5]), ("--first", "1", "--count", "5", [5, 40]),
             ("--count", "2", "--first", "0", [12, 5]))
    for *args, want in cases:
        result = corvane(exe, "run", path, "--log-level", "warn", *args)
        check(set_order(result.stderr) == want, "%s: sets %s, expected %s" % (args, set_order(result.stderr), want))
        with np.load(os.path.join(folder, "depos.npz")) as f:
            check(sorted({int(k.split("_")[-1]) for k in f.files if k.startswith("q_")}) == sorted(want),
                  "%s: file holds %s" % (args, f.files))
    result = corvane(exe, "run", path, "--first", "3", expect=1)
    check("has 3 depo sets" in result.stderr, "--first 3 refused naming the length: " + result.stderr)


def bad_tables_are_refused(exe, out):
    full = segments_array()
    lacking = np.zeros(2, np.dtype([(n, DTYPE[n]) for n in DTYPE.names if n not in ("t0_end", "dE", "x_start")]))
    not_finite = full.copy()
    not_finite[2]["y_end"] = np.nan
    negative = full.copy()
    negative[1]["eventID"] = -3
    fractional = np.zeros(1, np.dtype([(n, "<f8") for n in DTYPE.names]))
    fractional[0]["eventID"] = 2.5
    negative_energy = full.copy()
    negative_energy[3]["dE"] = -0.1
    cases = (
        # what, table, dataset key, texts the message must hold
        ("missing fields", lacking, {}, ['lacks the fields x_start, t0_end, dE', '"SegmentDepoSource:g4"', "g4.h5"]),
        ("a NaN", not_finite, {}, ['row 2 field "y_end" is nan', '"SegmentDepoSource:g4"']),
        ("a negative event", negative, {}, ['row 1 field "eventID" is -3', "a whole number from 0"]),
        ("a fractional event", fractional, {}, ['row 0 field "eventID" is 2.5']),
        ("a negative dE", negative_energy, {}, ['row 3 field "dE" is -0.1']),
        ("another table name", full, {"dataset": "steps"}, ['no table "steps"', "g4.h5"]),
    )
    for what, array, keys, texts in cases:
        folder = os.path.join(out, "refused-" + what.replace(" ", "-"))
        os.makedirs(folder)
        write_table(os.path.join(folder, "g4.h5"), array)
        result = corvane(exe, "run", job(folder, "g4.h5", **keys), expect=1)
        for text in texts:
            check(text in result.stderr, "%s: %r not in %s" % (what, text, result.stderr))
        check(not os.path.exists(os.path.join(folder, "depos.npz")), what + ": an output was written")


def example_runs(exe, examples, out):
    folder = os.path.join(out, "example")
    os.makedirs(folder)
    subprocess.run([sys.executable, os.path.join(examples, "make_segments.py"), os.path.join(folder, "segments.h5")],
                   check=True)
    with h5py.File(os.path.join(folder, "segments.h5"), "r") as h5:
        events = len(set(h5["segments"]["eventID"]))
    frames = os.path.join(folder, "frames.npz")
    result = corvane(exe, "run", os.path.join(examples, "segments.json"), "--log-level", "warn", "--kokkos-threads",
                     "2", "--set", "SegmentDepoSource.filename=" + os.path.join(folder, "segments.h5"),
                     "--set", "FrameFileSink.filename=" + frames,
                     "--set", "FramePictureSink:picture.filename=" + os.path.join(folder, "segments.png"))
    check(len(set_order(result.stderr)) == events, "example: %d sets for %d events" % (len(set_order(result.stderr)), events))
    with np.load(frames) as f:
        samples = [f[k] for k in f.files if k.startswith("trace_samples_")]
    check(len(samples) == events and all(s.size > 0 and np.all(np.isfinite(s)) for s in samples),
          "example: a frame with signal for each event")
    check(len([n for n in os.listdir(folder) if n.startswith("segments_") and n.endswith(".png")]) == events,
          "example: a picture for each event")


def main():
    exe, examples, out = sys.argv[1:4]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    depos_match_an_independent_calculation(exe, out)
    first_and_count_pick_sets_in_file_order(exe, out)
    bad_tables_are_refused(exe, out)
    example_runs(exe, examples, out)
    print("segment tables: all checks passed")


if __name__ == "__main__":
    main()
