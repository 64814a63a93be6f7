#!/usr/bin/env python3
"""The device path must compute the vector path's frames.

Runs each job given through `corvane run` twice, once with
`transform_vector` and once with `transform_device`, with fluctuation off
and on (the same seeded random source, so the same normal numbers), and
requires every dense frame of the device path to agree with the vector
path's to BOUND of the frame's largest sample.

usage: device_path_agreement.py CORVANE OUTDIR JOB.json...
"""
import os
import sys

from thread_invariance import components_of, dense_frames, exit_status, run, same_shape

# The two paths add the same products in different orders (the device path
# scatters with atomics and sums the groups in frequency), so they agree to
# float rounding of the transforms: a few 1e-7 of the largest sample.
BOUND = 1e-5
THREADS = 2


def fluctuation_settings(job, fluctuate):
    transforms = components_of(job, "PardriftDepoTransform")
    if len(transforms) != 1:
        sys.exit("%s has %d PardriftDepoTransform components; the comparison needs one" % (job, len(transforms)))
    sets = [transforms[0] + ".fluctuate=" + ("true" if fluctuate else "false")]
    if fluctuate:
        randoms = components_of(job, "Random")
        if not randoms:
            sys.exit("%s has no Random component to fluctuate with" % job)
        sets.append(transforms[0] + ".rng=" + randoms[0])
    return transforms[0], sets


def compare(job, outdir, corvane):
    failures = []
    stem = os.path.splitext(os.path.basename(job))[0]
    for fluctuate in (False, True):
        transform, sets = fluctuation_settings(job, fluctuate)
        frames = {}
        for path in ("transform_vector", "transform_device"):
            out = os.path.join(outdir, "%s-%s-%s.npz" % (stem, path, "fluctuated" if fluctuate else "plain"))
            frames[path] = dense_frames(run(corvane, job, out, THREADS, sets + [transform + ".transform=" + path], 1))
        vector, device = frames["transform_vector"], frames["transform_device"]
        what = "%s%s" % (stem, ", fluctuated" if fluctuate else "")
        if set(vector) != set(device):
            failures.append("%s: the device path gives frames %s, the vector path %s" % (what, sorted(device), sorted(vector)))
            continue
        for ident in vector:
            a, b = same_shape(vector[ident], device[ident])
            largest = abs(a).max()
            if largest == 0:
                failures.append("%s frame %s: the vector path's frame is empty, nothing was compared" % (what, ident))
                continue
            worst = abs(a - b).max() / largest
            print("%s frame %s: largest difference %.2e of the largest sample" % (what, ident, worst))
            if worst > BOUND:
                failures.append("%s frame %s: the paths differ by %.2e of the largest sample (bound %.0e)"
                                % (what, ident, worst, BOUND))
    return failures


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    corvane, outdir, jobs = sys.argv[1], sys.argv[2], sys.argv[3:]
    os.makedirs(outdir, exist_ok=True)
    failures = []
    for job in jobs:
        failures += compare(job, outdir, corvane)
    return exit_status(failures)


if __name__ == "__main__":
    sys.exit(main())
