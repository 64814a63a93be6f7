#!/usr/bin/env python3
"""Frames must not depend on how many threads made them.

Runs one example job through `corvane run` with several Kokkos thread counts
(each run a process of its own: Kokkos comes up once per process) and
compares the frame archives:
  - the vector path, with fluctuation off and on: every array bit for bit,
    traces and their trimming included;
  - the device path, with fluctuation off and on, and the matrix path: their
    scatters add floats atomically in a scheduling order, so their dense
    frames may differ by float rounding; they must agree to MATRIX_BOUND of
    the frame's largest sample.
With --reference RUNNER the same runs of another build (one on a different
Kokkos back end, say) must give the same vector-path frames bit for bit, and
device-path frames within MATRIX_BOUND.

--set KEY=VALUE (repeatable) changes the job for every run, a denser track
say, so that the host packing of charge runs its parallel path; --cases
NAME,... runs only the named cases.

usage: thread_invariance.py CORVANE JOB.json OUTDIR [--count N] [--reference CORVANE2]
                            [--set KEY=VALUE ...] [--cases NAME,...]
"""
import argparse
import json
import os
import subprocess
import sys

import numpy as np

THREADS = (1, 2, 3, 8)
# Reordered float additions of the few patches that meet in one cell: each
# order rounds within a few float epsilons of the cell's sum, and the
# convolution is linear, so the frames stay within a small multiple of
# 1.2e-7 of their largest sample (1.0e-7 seen on the demo job's first set).
MATRIX_BOUND = 1e-6

CASES = (
    ("vector", ["PardriftDepoTransform.transform=transform_vector", "PardriftDepoTransform.fluctuate=false"]),
    ("vector-fluctuated", ["PardriftDepoTransform.transform=transform_vector", "PardriftDepoTransform.fluctuate=true",
                           "PardriftDepoTransform.rng=Random:seeded"]),
    ("device", ["PardriftDepoTransform.transform=transform_device", "PardriftDepoTransform.fluctuate=false"]),
    ("device-fluctuated", ["PardriftDepoTransform.transform=transform_device", "PardriftDepoTransform.fluctuate=true",
                           "PardriftDepoTransform.rng=Random:seeded"]),
    ("matrix", ["PardriftDepoTransform.transform=transform_matrix"]),
)


def components_of(job, kind):
    """The "type:name" of every component of the job of this type."""
    with open(job) as f:
        components = json.load(f).get("components", [])
    return [c["type"] + (":" + c["name"] if c.get("name") else "") for c in components if c.get("type") == kind]


def run(corvane, job, out, threads, sets, count):
    cmd = [corvane, "run", job, "--quiet", "--count", str(count), "--stdout", "null", "--log-level", "warn",
           "--kokkos-threads", str(threads)]
    frame_sinks = components_of(job, "FrameFileSink")
    if len(frame_sinks) != 1:
        sys.exit("%s has %d frame file sinks; the comparison needs one" % (job, len(frame_sinks)))
    cmd += ["--set", frame_sinks[0] + ".filename=" + out]
    for s in sets:
        cmd += ["--set", s]
    # Pictures go beside the archive, not beside the job file, one name a sink.
    for i, sink in enumerate(components_of(job, "FramePictureSink")):
        cmd += ["--set", sink + ".filename=" + out[: -len(".npz")] + "-picture%d.png" % i]
    env = dict(os.environ)
    env.pop("KOKKOS_NUM_THREADS", None)
    result = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), result.stderr))
    # The metadata records the job as run, output names included, which
    # differ from run to run: only the arrays are compared.
    with np.load(out) as archive:
        return {k: archive[k] for k in archive.files if k != "metadata"}


def dense_frames(arrays):
    """Per frame identifier: a channel x tick array of its traces."""
    frames = {}
    for key in arrays:
        if not key.startswith("trace_channel_"):
            continue
        ident = key[len("trace_channel_"):]
        ch, tb, ln, s = (arrays["trace_%s_%s" % (k, ident)] for k in ("channel", "tbin", "length", "samples"))
        if len(ch) == 0:
            frames[ident] = np.zeros((1, 1))
            continue
        dense = np.zeros((int(ch.max()) + 1, int((tb + ln).max())))
        for c, t, n, o in zip(ch, tb, ln, np.cumsum(ln) - ln):
            dense[c, t:t + n] += s[o:o + n]
        frames[ident] = dense
    return frames


def same_bits(a, b):
    return set(a) == set(b) and all(a[k].dtype == b[k].dtype and a[k].shape == b[k].shape
                                    and a[k].tobytes() == b[k].tobytes() for k in a)


def differences(a, b):
    return sorted(k for k in set(a) | set(b) if k not in a or k not in b or a[k].tobytes() != b[k].tobytes())


def same_shape(a, b):
    """Two dense frames padded with zeros to one shape: traces end where
    their samples do, so frames may differ in size by trailing zeros."""
    shape = np.maximum(a.shape, b.shape)
    pa, pb = np.zeros(shape), np.zeros(shape)
    pa[: a.shape[0], : a.shape[1]] = a
    pb[: b.shape[0], : b.shape[1]] = b
    return pa, pb


def bound_failures(name, what, base, other):
    """Failures of other's dense frames to agree with base's to MATRIX_BOUND."""
    fa, fb = dense_frames(base), dense_frames(other)
    if set(fa) != set(fb):
        return ["%s: %s give frames %s, 1 thread %s" % (name, what, sorted(fb), sorted(fa))]
    failures = []
    for k in fa:
        a, b = same_shape(fa[k], fb[k])
        scale = max(np.abs(a).max(), 1e-30)
        worst = np.abs(a - b).max() / scale
        print("%s frame %s: %s against 1 thread: largest difference %.2e of the largest sample" % (name, k, what, worst))
        if worst > MATRIX_BOUND:
            failures.append("%s %s: %s differ by %.2e of the largest sample (bound %.0e)" % (name, k, what, worst, MATRIX_BOUND))
    return failures


def exit_status(failures):
    """Prints the failures, if any, and gives the process's exit status."""
    if failures:
        print("\n".join(failures), file=sys.stderr)
        return 1
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("corvane")
    parser.add_argument("job")
    parser.add_argument("outdir")
    parser.add_argument("--reference")
    parser.add_argument("--count", type=int, default=1, help="depo sets of the job to run")
    parser.add_argument("--set", action="append", default=[], help="a setting of every run, KEY=VALUE")
    parser.add_argument("--cases", help="the cases to run, NAME,... (default: all)")
    args = parser.parse_args()
    names = [name for name, _ in CASES]
    wanted = args.cases.split(",") if args.cases else names
    unknown = [name for name in wanted if name not in names]
    if unknown:
        sys.exit("--cases: no case named %s (the cases are %s)" % (", ".join(unknown), ", ".join(names)))
    os.makedirs(args.outdir, exist_ok=True)
    failures = []
    for name, case_sets in CASES:
        if name not in wanted:
            continue
        sets = args.set + case_sets
        results = {n: run(args.corvane, args.job, os.path.join(args.outdir, "%s-%d.npz" % (name, n)), n, sets, args.count)
                   for n in THREADS}
        base = results[THREADS[0]]
        if not any(k.startswith("trace_samples_") and base[k].size for k in base):
            failures.append("%s: no samples at all, nothing was compared" % name)
        for n in THREADS[1:]:
            if name.startswith("vector"):
                if not same_bits(base, results[n]):
                    failures.append("%s: %d threads differ from 1 thread in %s" % (name, n, differences(base, results[n])))
                continue
            failures += bound_failures(name, "%d threads" % n, base, results[n])
        compare_reference = args.reference and not name.startswith("matrix")
        if compare_reference:
            other = run(args.reference, args.job, os.path.join(args.outdir, "%s-reference.npz" % name), 2, sets, args.count)
            if name.startswith("vector"):
                if not same_bits(base, other):
                    failures.append("%s: the reference build's frames differ in %s" % (name, differences(base, other)))
            else:
                failures += bound_failures(name, "the reference build", base, other)
        print("%s: compared %d thread counts%s" % (name, len(THREADS), " and the reference build" if compare_reference else ""))
    return exit_status(failures)


if __name__ == "__main__":
    sys.exit(main())
