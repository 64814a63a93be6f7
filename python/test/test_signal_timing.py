"""When and how much signal a depo gives, against an independent calculation.

The responses come from a field file holding one electron's current in a
single sample, so the continuous collected signal of a depo is known in
closed form: a CR-(RC)^n pulse starting at the depo's time plus the
sample's centre, whose centre of gravity lies (n + 1) tau after its start
and whose integral is the shaper's, tau n! times its amplitude.
"""

import json
import math
import os
import shutil
import unittest

import numpy as np

import corvane

SOURCE = os.environ["PARDRIFT_SOURCE_DIR"]
OUT = os.environ["CORVANE_TEST_OUT"]

TICK = 500.0                  # ns
PERIOD = 50.0                 # ns, field samples
ARRIVAL_SAMPLE = 7            # the collected electron's current sample
GAIN = 14.0                   # mV/fC
PEAKING = 2000.0              # ns
ORDER = 4
SPEED = 0.0016                # mm/ns, the transform's
ELECTRONS_PER_FC = 1e-15 / 1.602176634e-19
RESPONSE_PLANE_X = 4.76 + 100.0   # small anode: collection plane at x = 4.76, response plane 100 mm in front

PITCHES = (4.67, 4.67, 4.79)  # the small anode's planes u, v, w


def field_file(path):
    """Planes u, v: a net-zero bipolar current (the electron passes);
    plane w: the electron collected on the nearest wire, in one sample."""
    planes = []
    for p, pitch in enumerate(PITCHES):
        paths = []
        for j in range(16):                       # out to 1.5 pitches, 10 positions a pitch
            x = j * pitch / 10
            current = np.zeros(40)
            if p == 2:
                current[ARRIVAL_SAMPLE] = (1.0 if x < pitch / 2 else 0.5 if x == pitch / 2 else 0.0) / PERIOD
            elif x < pitch / 2:
                current[ARRIVAL_SAMPLE] = 1.0 / PERIOD
                current[ARRIVAL_SAMPLE + 20] = -1.0 / PERIOD
            paths.append({"pitchpos": x, "current": current.tolist()})
        planes.append({"plane": p, "pitch": pitch, "paths": paths})
    with open(path, "w") as f:
        json.dump({"period": PERIOD, "tstart": 0.0, "response_plane": 100.0, "drift_speed": SPEED,
                   "planes": planes}, f)


def timing_job(folder):
    fr = os.path.join(folder, "field.json")
    field_file(fr)
    pirs = [{"type": "PlaneImpactResponse", "name": n,
             "data": {"plane": p, "field_file": fr, "gain": GAIN, "shaping": PEAKING, "shaper_order": ORDER,
                      "tick": TICK}} for p, n in enumerate("uvw")]
    job = {"plugins": ["CorvaneStd", "CorvanePardrift"],
           "components": [{"type": "KokkosEnv"},
                          {"type": "AnodePlane", "name": "small",
                           "data": {"geometry": os.path.join(SOURCE, "examples", "small-anode.json")}}] + pirs + [
               {"type": "TrackDepoSource", "data": {}},
               {"type": "PardriftDepoTransform",
                "data": {"anode": "AnodePlane:small", "pirs": [f"PlaneImpactResponse:{n}" for n in "uvw"],
                         "tick": TICK, "readout_time": 200000.0, "drift_speed": SPEED}},
               {"type": "FrameFileSink", "data": {"filename": "unused.npz"}}],
           "pipeline": ["TrackDepoSource", "PardriftDepoTransform", "FrameFileSink"]}
    path = os.path.join(folder, "job.json")
    with open(path, "w") as f:
        json.dump(job, f)
    return path


def one_depo(t, sigma_t, electrons):
    """One depo on the response plane over a collection wire's centre,
    longitudinal width sigma_t (ns) through the transform's drift speed."""
    return {"x": np.array([RESPONSE_PLANE_X]), "y": np.array([100.0]), "z": np.array([120.0 + 4.79 / 2]),
            "t": np.array([t]), "q": np.array([-electrons]),
            "extent_long": np.array([sigma_t * SPEED]), "extent_tran": np.array([0.5])}


class SignalTiming(unittest.TestCase):
    """Signals were half a tick early: charge anywhere in a tick was
    convolved as if it arrived at the tick's start."""

    @classmethod
    def setUpClass(cls):
        folder = os.path.join(OUT, "timing")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        cls.job = corvane.Job(timing_job(folder))

    def collected(self, depos, plane):
        dense, _ = self.job.simulate(depos).dense(plane=plane)
        return dense.astype(np.float64).sum(axis=0)   # every wire of the plane, by tick

    def test_centre_of_gravity_follows_the_arrival_time(self):
        tau = PEAKING / ORDER
        pulse_cog = (ARRIVAL_SAMPLE + 0.5) * PERIOD + (ORDER + 1) * tau   # after the depo's time
        cases = [  # offset inside a tick (ns), longitudinal sigma (ticks)
            (0.0, 1.0), (120.0, 1.0), (250.0, 1.0), (380.0, 1.0), (499.0, 1.0),
            (60.0, 0.6), (310.0, 0.6), (450.0, 2.0), (200.0, 2.0), (30.0, 3.0),
        ]
        errors = []
        for offset, sigma in cases:
            with self.subTest(offset=offset, sigma=sigma):
                t0 = 40 * TICK + offset
                signal = self.collected(one_depo(t0, sigma * TICK, 10000.0), plane=2)
                cog = TICK * np.sum(np.arange(signal.size) * signal) / np.sum(signal)
                error = (cog - (t0 + pulse_cog)) / TICK
                errors.append(error)
                self.assertLess(abs(error), 0.1, f"centre of gravity {cog:.1f} ns")
        # Half a tick early gives -0.5 here; the target is 5 % of a tick.
        self.assertLess(abs(np.mean(errors)), 0.05, errors)
        self.assertLess(np.mean(np.abs(errors)), 0.05, errors)

    def test_shockley_ramo_integrals_are_kept(self):
        # CR-(RC)^n pulse A (t/tau)^n exp(-t/tau) with peak gain x charge:
        # A = gain / (n^n exp(-n)) per fC, integral A tau n!.
        tau = PEAKING / ORDER
        amplitude = GAIN / ELECTRONS_PER_FC / (ORDER ** ORDER * math.exp(-ORDER))   # mV per electron
        electrons = 25000.0
        expected = electrons * amplitude * tau * math.factorial(ORDER) / TICK          # sum of samples, mV
        for offset, sigma in ((0.0, 1.0), (250.0, 0.3), (410.0, 2.0)):
            with self.subTest(offset=offset, sigma=sigma):
                depos = one_depo(40 * TICK + offset, sigma * TICK, electrons)
                collection = self.collected(depos, plane=2)
                self.assertAlmostEqual(collection.sum() / expected, 1.0, delta=1e-4)
                # An electron that only passes the induction wires induces no net charge.
                for plane in (0, 1):
                    induction = self.collected(depos, plane=plane)
                    self.assertGreater(np.abs(induction).max(), 1e-3 * expected)
                    self.assertLess(abs(induction.sum()), 1e-5 * expected)


if __name__ == "__main__":
    unittest.main()
