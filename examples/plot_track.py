#!/usr/bin/env python3
"""Simulate one straight track through the demo detector and plot what the
six wire planes (three on each face) record, channel against time.

    PYTHONPATH=build/python python3 examples/plot_track.py [out/track.png]

The track is given as NumPy arrays (mm, ns, electrons) and simulated without
any file; the demo job's drifter drifts it to the wires first, and its noise
and digitizer turn the signal into ADC counts. The digitizer's baselines are
taken off, so each panel shows the track's counts about zero. Without an
argument the picture goes to out/track.png at the top of the checkout.
"""

import os
import sys

import matplotlib
import matplotlib.pyplot as plt
import numpy as np

import corvane

HERE = os.path.dirname(os.path.abspath(__file__))
DPI = 80


def track(n=2000):
    """A muon-like track crossing both faces: about 5,000 electrons per mm."""
    s = np.linspace(0.0, 1.0, n)
    x = -1800.0 + 3600.0 * s  # through the anode at x = 0, so both faces see it
    return {"x": x, "y": 1000.0 + 4000.0 * s, "z": 300.0 + 1700.0 * s,
            "t": np.zeros(n), "q": np.full(n, -5000.0 * 4000.0 / n)}


def plot(frame):
    """One panel a plane of each face, coloured about zero: the figure and its panels."""
    faces = sorted(set(frame.channel_map["face"].tolist()))
    planes = sorted(set(frame.channel_map["plane"].tolist()))
    names = "UVW"
    fig, axes = plt.subplots(len(faces), len(planes), figsize=(4 * len(planes), 3.2 * len(faces)), squeeze=False)
    us = frame.tick / 1000.0  # ns per tick -> us per tick
    digitized = frame.metadata["units"]["samples"] == "ADC"
    for i, face in enumerate(faces):
        for j, plane in enumerate(planes):
            dense, channels = frame.dense(plane=plane, face=face, subtract_baseline=digitized)
            limit = max(float(np.abs(dense).max()), 1e-9)
            ax = axes[i][j]
            image = ax.imshow(dense, aspect="auto", origin="lower", cmap="seismic", vmin=-limit, vmax=limit,
                              extent=(0, dense.shape[1] * us, 0, len(channels)), interpolation="nearest")
            ax.set_title(f"face {face}, plane {names[plane] if plane < 3 else plane}")
            ax.set_xlabel("time (us)")
            ax.set_ylabel(f"wire (channels {channels[0]}-{channels[-1]})")
            unit = frame.metadata["units"]["samples"] + (" less baseline" if digitized else "")
            fig.colorbar(image, ax=ax, label=unit)
    fig.tight_layout()
    return fig, [ax for row in axes for ax in row]


def main(argv):
    out = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(HERE), "out", "track.png")
    job = corvane.Job(os.path.join(HERE, "demo.json"))
    frame = job.simulate(track())
    fig, panels = plot(frame)
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    fig.savefig(out, dpi=DPI)
    print(f"frame {frame.ident}: {len(frame.traces)} traces on {len(panels)} planes "
          f"({matplotlib.get_backend()}) -> {out}")
    return fig, panels, out


if __name__ == "__main__":
    main(sys.argv)
