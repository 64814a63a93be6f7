#!/usr/bin/env python3
"""A job split into pieces gives the frames of the unsplit job.

Builds a five-set job from the small example (fluctuating drift and
fluctuating vector-path transform, so every set draws random numbers), runs
it whole with `corvane run`, then:
  - as --first/--count pieces: each piece's frames equal the unsplit job's
    frames of the same identifiers, every array bit for bit;
  - the pieces joined by `corvane merge`: the archive equals the unsplit
    one, byte for byte; pieces of other jobs, a set in two pieces and
    archives of no sets are refused.

usage: split_jobs.py CORVANE EXAMPLES_DIR OUTDIR
"""
import json
import os
import subprocess
import sys

import numpy as np

SETS = 5
# (first, count) of the pieces; together they cover every set once.
PIECES = ((0, 2), (2, 1), (3, None))


def make_job(examples, outdir):
    """The small example with SETS events, each a track moved a little."""
    with open(os.path.join(examples, "small.json")) as f:
        job = json.load(f)
    for c in job["components"]:
        data = c.get("data", {})
        if "geometry" in data:
            data["geometry"] = os.path.join(os.path.abspath(examples), data["geometry"])
        if c["type"] == "TrackDepoSource":
            track = data["events"][0]["tracks"][0]
            data["events"] = [
                {"tracks": [dict(track, start=[track["start"][0] - 20 * i] + track["start"][1:])]}
                for i in range(SETS)
            ]
        if c["type"] == "PardriftDepoTransform":
            data.update(fluctuate=True, rng="Random:seeded", transform="transform_vector")
    job["components"] = [c for c in job["components"] if c["type"] != "FramePictureSink"]
    job["pipeline"] = [p for p in job["pipeline"] if not p.startswith("FramePictureSink")]
    path = os.path.join(outdir, "split-job.json")
    with open(path, "w") as f:
        json.dump(job, f, indent=1)
    return path


def corvane(exe, *args, expect=0):
    cmd = [exe] + list(args)
    result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != expect:
        sys.exit("exit %d, not %d: %s\n%s" % (result.returncode, expect, " ".join(cmd), result.stderr))
    return result


def run(exe, job, out, *extra):
    corvane(exe, "run", job, "--quiet", "--log-level", "warn", "--kokkos-threads", "2",
            "--set", "FrameFileSink:frames.filename=" + out, *extra)


def arrays(path):
    with np.load(path) as archive:
        return {k: archive[k] for k in archive.files}


def job_of(metadata):
    """The job an archive's metadata records, less what each run's command
    line sets for itself: output names, the first frame's number."""
    meta = json.loads(str(metadata))
    for c in meta["configuration"]["components"]:
        c["data"].pop("filename", None)
        c["data"].pop("first_frame_number", None)
    return meta


def require_equal(name, got, want):
    """Every array of got is in want with the same dtype, shape and bits;
    the metadata records the same job."""
    for key, value in got.items():
        if key not in want:
            sys.exit("%s: %s is not in the unsplit archive" % (name, key))
        ref = want[key]
        if key == "metadata":
            if job_of(value) != job_of(ref):
                sys.exit("%s: the metadata records another job than the unsplit archive's" % name)
            continue
        if value.dtype != ref.dtype or value.shape != ref.shape or value.tobytes() != ref.tobytes():
            sys.exit("%s: %s differs from the unsplit job's" % (name, key))


def main():
    exe, examples, outdir = sys.argv[1:4]
    os.makedirs(outdir, exist_ok=True)
    job = make_job(examples, outdir)
    whole = os.path.join(outdir, "whole.npz")
    run(exe, job, whole)
    want = arrays(whole)
    if len([k for k in want if k.startswith("trace_samples_")]) != SETS:
        sys.exit("the unsplit job wrote %d frames, not %d" % (len(want), SETS))

    pieces = []
    for first, count in PIECES:
        piece = os.path.join(outdir, "piece-%d.npz" % first)
        run(exe, job, piece, "--first", str(first), *(["--count", str(count)] if count else []))
        require_equal("piece --first %d" % first, arrays(piece), want)
        pieces.append(piece)
    print("pieces: frames equal the unsplit job's")

    merged = os.path.join(outdir, "merged.npz")
    if os.path.exists(merged):
        os.remove(merged)
    # Listed out of order, as a shell glob may list piece-10 before piece-2.
    corvane(exe, "merge", merged, *reversed(pieces))
    got = arrays(merged)
    if sorted(got) != sorted(want):
        sys.exit("merged: holds %s, the unsplit job %s" % (sorted(got), sorted(want)))
    if list(got) != list(want):
        sys.exit("merged: its arrays are in another order than the unsplit archive's")
    # Every array bit for bit; the metadata names the first piece's output
    # where the unsplit job's names its own.
    require_equal("merged", got, want)
    print("merge: the archive equals the unsplit job's")

    # Pieces that are not of one job, or not pieces at all, are refused
    # with a message naming why, and nothing is written.
    other_tick = os.path.join(outdir, "other-tick.npz")
    run(exe, job, other_tick, "--first", "2", "--count", "1", "--set", "PardriftDepoTransform.tick=1000",
        *[a for plane in "uvw" for a in ("--set", "PlaneImpactResponse:%s.tick=1000" % plane)])
    # Arrays and tick as the job's, but another drift: only the metadata tells.
    other_drift = os.path.join(outdir, "other-drift.npz")
    run(exe, job, other_drift, "--first", "2", "--count", "1", "--set", "Drifter.fluctuate=false")
    stored = os.path.join(outdir, "stored.npz")
    run(exe, job, stored, "--first", "2", "--count", "1", "--set", "FrameFileSink:frames.compress=false")
    responses = os.path.join(outdir, "responses.npz")
    if not os.path.exists(responses):
        corvane(exe, "response", job, "--out", responses, "--log-level", "warn")
    refused = os.path.join(outdir, "refused.npz")
    if os.path.exists(refused):
        os.remove(refused)
    cases = (
        ("another tick", [pieces[0], other_tick], 1, "not pieces of one job"),
        ("other compression", [pieces[0], stored], 1, "not pieces of one job"),
        ("another drift", [pieces[0], other_drift], 1, "not pieces of one job"),
        ("a set twice", [whole, pieces[1]], 1, "set 2 is in both"),
        ("no sets", [pieces[0], responses], 1, "not an archive of frames or depo sets"),
        ("an existing output", [pieces[0]], 2, "exists"),
    )
    for name, inputs, code, message in cases:
        target = merged if name == "an existing output" else refused
        result = corvane(exe, "merge", target, *inputs, expect=code)
        if message not in result.stderr:
            sys.exit("merge of %s: %r does not say %r" % (name, result.stderr, message))
        if name != "an existing output" and os.path.exists(refused):
            sys.exit("merge of %s: wrote %s" % (name, refused))
    print("merge: pieces of other jobs, sets twice and archives of no sets are refused")


if __name__ == "__main__":
    main()
