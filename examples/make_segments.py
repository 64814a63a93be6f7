#!/usr/bin/env python3
"""Writes a small Geant4-like "segments" table for examples/segments.json.

Three events in the coordinates of a detector centred on the anode's wire
area (cm, us, MeV, as such tables hold them; segments.json moves them onto
examples/anode.json with its "origin"):
  0: a cosmic muon crossing both drift volumes, in Geant4-like steps of
     0.3 to 0.5 cm with a fluctuating energy loss around 2.1 MeV/cm;
  1: a muon and a proton stopping beside it, whose dE/dx rises towards its
     end (a Bragg peak);
  2: a short electron shower-like cluster of many small steps.

usage: python3 make_segments.py [OUTPUT]   (default: segments.h5 beside this script)
"""
import os
import sys

import h5py
import numpy as np

FIELDS = [("eventID", "<i4"), ("trackID", "<i4"), ("pdgId", "<i4"),
          ("x_start", "<f4"), ("y_start", "<f4"), ("z_start", "<f4"), ("t0_start", "<f4"),
          ("x_end", "<f4"), ("y_end", "<f4"), ("z_end", "<f4"), ("t0_end", "<f4"),
          ("dE", "<f4"), ("dx", "<f4"), ("dEdx", "<f4")]
LIGHT = 29.9792458  # cm/ns
rng = np.random.default_rng(20261225)


def steps(event, track, pdg, start, end, t0, dedx, beta=1.0):
    """Rows of a straight track cut into steps of 0.3 to 0.5 cm; dedx(s) is the
    mean energy loss (MeV/cm) at the fraction s of the way, fluctuated."""
    start, end = np.asarray(start, float), np.asarray(end, float)
    length = np.linalg.norm(end - start)
    cuts = [0.0]
    while cuts[-1] < length:
        cuts.append(min(length, cuts[-1] + rng.uniform(0.3, 0.5)))
    rows = []
    for a, b in zip(cuts[:-1], cuts[1:]):
        p0, p1 = start + (end - start) * a / length, start + (end - start) * b / length
        dx = b - a
        # A gamma spread of the mean: a long tail upwards, like a Landau.
        de = dedx(0.5 * (a + b) / length) * dx * rng.gamma(8.0, 1.0 / 8.0)
        t_a, t_b = t0 + a / (beta * LIGHT) / 1000.0, t0 + b / (beta * LIGHT) / 1000.0
        rows.append((event, track, pdg, *p0, t_a, *p1, t_b, de, dx, de / dx))
    return rows


def segments():
    mip = lambda s: 2.1
    # Bragg-like rise: dE/dx grows as the remaining range to the power -0.42.
    bragg = lambda s: min(30.0, 4.0 * max(1.0 - s, 1e-3) ** -0.42)
    rows = []
    rows += steps(0, 1, 13, (-90.0, 280.0, -80.0), (70.0, -150.0, 80.0), 100.0, mip)
    rows += steps(1, 1, 13, (60.0, 250.0, 50.0), (20.0, -250.0, -60.0), 100.0, mip)
    rows += steps(1, 2, 2212, (40.0, 0.0, -5.0), (55.0, 12.0, 20.0), 100.0, bragg, beta=0.3)
    # Many short steps of low-energy electrons around one point.
    for track in range(3, 40):
        start = np.array((-30.0, -100.0, 30.0)) + rng.normal(0.0, 3.0, 3)
        end = start + rng.normal(0.0, 0.4, 3)
        rows += steps(2, track, 11, start, end, 100.0, lambda s: 2.5)
    return np.array(rows, dtype=np.dtype(FIELDS))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "segments.h5")
    table = segments()
    with h5py.File(out, "w") as h5:
        h5.create_dataset("segments", data=table, compression="gzip")
    print("%s: %d segments in %d events, %.1f MeV" % (out, len(table), len(set(table["eventID"])),
                                                     table["dE"].sum()))


if __name__ == "__main__":
    main()
