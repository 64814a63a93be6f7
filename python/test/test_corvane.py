"""The corvane module against the corvane runner and the files it writes."""

import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import unittest

import h5py
import numpy as np

import corvane

SOURCE = os.environ["PARDRIFT_SOURCE_DIR"]
CORVANE = os.environ["CORVANE_EXE"]
OUT = os.environ["CORVANE_TEST_OUT"]
DEMO = os.path.join(SOURCE, "examples", "demo.json")


def scratch(name):
    path = os.path.join(OUT, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def track_depos(n=300):
    """A straight track of n depos inside the demo's first face (mm, ns, electrons)."""
    s = np.linspace(0.0, 1.0, n)
    return {"x": 100.0 + 900.0 * s, "y": 1000.0 + 3000.0 * s, "z": 200.0 + 1200.0 * s,
            "t": np.zeros(n), "q": np.full(n, -6000.0),
            # Extents distinct from each other and along the track, so that
            # swapped or misaligned extent arrays change the frames.
            "extent_long": 1.2 + 0.6 * s, "extent_tran": 0.3 + 0.2 * s}


def demo_job_on_file(folder, depo_file, digitized=False):
    """The demo job reading depos from a file and writing .npz and HDF5 frames:
    the simulation's own frames in mV, or with digitized the frames after the
    demo's noise and digitizer, in ADC counts."""
    with open(DEMO) as f:
        job = json.load(f)
    for c in job["components"]:
        if c["type"] == "AnodePlane":
            c["data"]["geometry"] = os.path.join(SOURCE, "examples", c["data"]["geometry"])
    dropped = ("FrameFileSink", "FramePictureSink") + (() if digitized else ("NoiseFrameFilter", "Digitizer"))
    job["components"] = [c for c in job["components"] if c["type"] not in dropped]
    job["components"] += [
        {"type": "DepoFileSource", "name": "given", "data": {"filename": depo_file}},
        {"type": "FrameFileSink", "name": "npz", "data": {"filename": "frames.npz"}},
        {"type": "FrameHdf5Sink", "name": "h5", "data": {"filename": "frames.h5"}},
    ]
    sinks = [e for e in job["pipeline"] if not e.startswith(dropped)]
    job["pipeline"] = ["DepoFileSource:given"] + sinks[1:] + ["FrameFileSink:npz", "FrameHdf5Sink:h5"]
    path = os.path.join(folder, "job.json")
    with open(path, "w") as f:
        json.dump(job, f)
    return path


def run_corvane(*args, cwd):
    return subprocess.run([CORVANE, *args], cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def archive_dense(f, ident, rows, nticks):
    """The README's recipe: the archive's traces of frame ident on the given rows."""
    ch, tb, ln, s = (np.asarray(f[f"trace_{k}_{ident}"]) for k in ("channel", "tbin", "length", "samples"))
    row_of = {c: r for r, c in enumerate(rows)}
    dense = np.zeros((len(rows), nticks), np.float32)
    for c, t, n, o in zip(ch, tb, ln, np.cumsum(ln) - ln):
        if c in row_of:
            dense[row_of[c], t:t + n] += s[o:o + n]
    return dense


class SimulateMatchesTheRunner(unittest.TestCase):
    """One track through the demo's detector: the module and `corvane run` agree."""

    @classmethod
    def setUpClass(cls):
        cls.folder = scratch("simulate")
        cls.depos = track_depos()
        np.savez(os.path.join(cls.folder, "depos.npz"), **cls.depos)
        cls.job_file = demo_job_on_file(cls.folder, "depos.npz")
        cls.frame = corvane.Job(cls.job_file).simulate(cls.depos)
        result = run_corvane("run", "job.json", cwd=cls.folder)
        if result.returncode != 0:
            raise AssertionError(result.stderr)

    def test_frame_equals_the_archived_frame(self):
        with np.load(os.path.join(self.folder, "frames.npz")) as f:
            self.assertEqual(self.frame.ident, 0)
            self.assertEqual(self.frame.tick, float(f["frame_tick_0"][0]))
            np.testing.assert_array_equal(self.frame.channels, f["trace_channel_0"])
            tbins = np.array([t for _, t, _ in self.frame.traces])
            np.testing.assert_array_equal(tbins, f["trace_tbin_0"])
            samples = np.concatenate([s for _, _, s in self.frame.traces])
            self.assertGreater(np.abs(samples).max(), 0.0)
            np.testing.assert_array_equal(samples, f["trace_samples_0"])

    def test_frame_carries_the_transforms_readout_window(self):
        with open(self.job_file) as f:
            transform = next(c["data"] for c in json.load(f)["components"] if c["type"] == "PardriftDepoTransform")
        self.assertEqual(self.frame.nticks, int(transform["readout_time"] // transform["tick"]))
        self.assertEqual(self.frame.dense()[0].shape[1], self.frame.nticks)

    def test_dense_matches_the_archive_for_every_plane(self):
        with np.load(os.path.join(self.folder, "frames.npz")) as f:
            for face in (0, 1):
                for plane in (0, 1, 2):
                    dense, rows = self.frame.dense(plane=plane, face=face)
                    cmap = self.frame.channel_map
                    np.testing.assert_array_equal(rows, cmap["channel"][(cmap["plane"] == plane) & (cmap["face"] == face)])
                    self.assertEqual(dense.dtype, np.float32)
                    self.assertEqual(len(rows), dense.shape[0])
                    np.testing.assert_array_equal(dense, archive_dense(f, 0, rows, dense.shape[1]))
            whole, rows = self.frame.dense()
            self.assertEqual(whole.shape[0], len(self.frame.channel_map["channel"]))
            self.assertAlmostEqual(float(whole.sum()), float(f["trace_samples_0"].sum()), places=1)

    def test_archives_describe_themselves_alike(self):
        with np.load(os.path.join(self.folder, "frames.npz")) as f:
            meta = json.loads(str(f["metadata"]))
            npz_map = {k: f["channel_map_" + k] for k in ("channel", "anode", "face", "plane", "wire")}
        self.assertEqual(meta["units"], {"samples": "mV", "time": "ns"})
        self.assertEqual(meta["tick"], 500.0)
        self.assertEqual(meta["readout_time"], self.frame.metadata["readout_time"])
        with open(self.job_file) as f:
            transform = next(c["data"] for c in json.load(f)["components"] if c["type"] == "PardriftDepoTransform")
        # The demo's readout values are distinct, so a swap of two shows.
        self.assertEqual([meta[k] for k in ("tick", "start_time", "readout_time")],
                         [transform[k] for k in ("tick", "start_time", "readout_time")])
        types = [c["type"] for c in meta["configuration"]["components"]]
        self.assertIn("PardriftDepoTransform", types)
        for key, values in self.frame.channel_map.items():
            np.testing.assert_array_equal(values, npz_map[key])
        with h5py.File(os.path.join(self.folder, "frames.h5"), "r") as h5:
            self.assertEqual(h5.attrs["sample_unit"], "mV")
            self.assertEqual(h5.attrs["version"], meta["version"])
            self.assertEqual(json.loads(h5.attrs["configuration"]), meta["configuration"])
            self.assertEqual(h5.attrs["time_unit"], meta["units"]["time"])
            for key in ("tick", "start_time", "readout_time"):
                self.assertEqual(h5.attrs[key], meta[key], key)
            for key, values in npz_map.items():
                np.testing.assert_array_equal(h5["channel_map/" + key][()], values)
            # Identifiers and versions are stored as integers.
            self.assertTrue(np.issubdtype(h5.attrs["format_version"].dtype, np.integer))
            self.assertEqual(h5.attrs["format_version"], meta["format_version"])
            group = h5["frame_0"]
            self.assertTrue(np.issubdtype(group.attrs["ident"].dtype, np.integer))
            self.assertEqual(group.attrs["ident"], 0)
            self.assertEqual(group.attrs["tick"], self.frame.tick)
            self.assertIsNotNone(group["trace_samples"].compression)
            with np.load(os.path.join(self.folder, "frames.npz")) as f:
                for key in ("channel", "tbin", "length", "samples"):
                    np.testing.assert_array_equal(group["trace_" + key][()], f[f"trace_{key}_0"])

    def test_responses_are_what_corvane_response_writes(self):
        responses = corvane.Job(self.job_file).responses()
        result = run_corvane("response", "job.json", "--out", "responses.npz", cwd=self.folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        with np.load(os.path.join(self.folder, "responses.npz")) as f:
            self.assertEqual(sorted(k.replace(":", "_") + "_tick" for k in responses),
                             sorted(k for k in f.files if k.endswith("_tick")))
            for tn, r in responses.items():
                p = tn.replace(":", "_") + "_"
                with self.subTest(response=tn):
                    np.testing.assert_array_equal(r["positions"], f[p + "positions"])
                    np.testing.assert_array_equal(r["time_responses"], f[p + "time_responses"])
                    np.testing.assert_array_equal(r["spectra"].real, f[p + "spectra_real"])
                    np.testing.assert_array_equal(r["spectra"].imag, f[p + "spectra_imag"])
                    for key in ("pitch", "impact_spacing", "tick", "nwires"):
                        self.assertEqual(r[key], f[p + key][0], key)

    def test_hdf5_depo_files_round_trip_through_the_runner(self):
        with h5py.File(os.path.join(self.folder, "depos.h5"), "w") as h5:
            for key, values in self.depos.items():
                h5[key] = values
        job = demo_job_on_file(self.folder, "depos.h5")
        with open(job) as f:
            job_data = json.load(f)
        for c in job_data["components"]:
            if c["type"] == "FrameFileSink":
                c["data"]["filename"] = "from-h5.npz"
            if c["type"] == "FrameHdf5Sink":
                c["data"]["filename"] = "from-h5.h5"
        with open(job, "w") as f:
            json.dump(job_data, f)
        result = run_corvane("run", "job.json", cwd=self.folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        with np.load(os.path.join(self.folder, "from-h5.npz")) as f:
            np.testing.assert_array_equal(f["trace_samples_0"], np.concatenate([s for _, _, s in self.frame.traces]))


def small_job(folder):
    """The runner tests' small anode and depo framer: frames that are quick to make."""
    with open(os.path.join(folder, "depos.json"), "w") as f:
        json.dump({"x": [1.0], "y": [0.0], "z": [2.0], "t": [0.0], "q": [1.0]}, f)
    job = {"plugins": ["CorvaneStd", "CorvaneAppTest"],
           "components": [{"type": "TestAnode", "name": "a", "data": {"nwires": 10}},
                          {"type": "DepoFileSource", "data": {"filename": "depos.json"}},
                          {"type": "TestDepoFramer", "data": {"anode": "TestAnode:a", "first_frame_number": -1}},
                          {"type": "FrameFileSink", "data": {"filename": "frames.npz"}}],
           "pipeline": ["DepoFileSource", "TestDepoFramer", "FrameFileSink"]}
    path = os.path.join(folder, "small.json")
    with open(path, "w") as f:
        json.dump(job, f)
    return path


class DepoFilesDescribeThemselves(unittest.TestCase):
    """Depo files written by the runner carry their units, the program's
    version and the job, as frame files do, and read back without a word."""

    def test_every_format(self):
        folder = scratch("depo-metadata")
        formats = {"npz": "d.npz", "json": "d.json", "h5": "d.h5"}
        job = {"plugins": ["CorvaneStd"],
               "components": [{"type": "TrackDepoSource", "data": {"events": [{"tracks": [
                   {"start": [0, 0, 0], "end": [30, 0, 0], "time": 0, "dedx": 0.2}]}]}}]
               + [{"type": "DepoFileSink", "name": k, "data": {"filename": v}} for k, v in formats.items()],
               "pipeline": ["TrackDepoSource"] + [f"DepoFileSink:{k}" for k in formats]}
        with open(os.path.join(folder, "write.json"), "w") as f:
            json.dump(job, f)
        result = run_corvane("run", "write.json", cwd=folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        with np.load(os.path.join(folder, "d.npz")) as f:
            from_npz = json.loads(str(f["metadata"]))
        with open(os.path.join(folder, "d.json")) as f:
            from_json = json.load(f)["metadata"]
        with h5py.File(os.path.join(folder, "d.h5"), "r") as h5:
            from_h5 = json.loads(h5.attrs["metadata"])
            self.assertTrue(np.issubdtype(h5.attrs["format_version"].dtype, np.integer))
            self.assertEqual(h5.attrs["version"], corvane.__version__)
        units = {"x": "mm", "y": "mm", "z": "mm", "t": "ns", "q": "electrons", "extent_long": "mm",
                 "extent_tran": "mm"}
        for name, meta in (("npz", from_npz), ("json", from_json), ("h5", from_h5)):
            with self.subTest(format=name):
                self.assertEqual(meta["units"], units)
                self.assertEqual(meta["version"], corvane.__version__)
                self.assertEqual(meta["format_version"], 1)
                self.assertEqual(meta["configuration"]["pipeline"], job["pipeline"])
        for name, filename in formats.items():
            with self.subTest(read=name):
                back = {"plugins": ["CorvaneStd"],
                        "components": [{"type": "DepoFileSource", "data": {"filename": filename}},
                                       {"type": "DepoFileSink", "data": {"filename": f"back-{filename}"}}],
                        "pipeline": ["DepoFileSource", "DepoFileSink"]}
                with open(os.path.join(folder, "read.json"), "w") as f:
                    json.dump(back, f)
                result = run_corvane("run", "read.json", "--log-level", "warn", cwd=folder)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertNotIn("ignoring", result.stderr)
        with np.load(os.path.join(folder, "d.npz")) as f, np.load(os.path.join(folder, "back-d.npz")) as b:
            self.assertGreater(len(f["x_0"]), 1)
            for key in units:
                np.testing.assert_array_equal(f[f"{key}_0"], b[f"{key}_0"])


class DigitizedFramesInBothFormats(unittest.TestCase):
    """Frames of ADC counts are stored as int16 in .npz and HDF5 alike."""

    def test_adc_counts_are_int16_and_equal(self):
        folder = scratch("digitized")
        np.savez(os.path.join(folder, "depos.npz"), **track_depos())
        job_file = demo_job_on_file(folder, "depos.npz", digitized=True)
        frame = corvane.Job(job_file).simulate(track_depos())
        self.assertEqual(frame.metadata["units"]["samples"], "ADC")
        result = run_corvane("run", "job.json", cwd=folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        with np.load(os.path.join(folder, "frames.npz")) as f, \
                h5py.File(os.path.join(folder, "frames.h5"), "r") as h5:
            self.assertEqual(json.loads(str(f["metadata"]))["units"]["samples"], "ADC")
            self.assertEqual(str(f["frame_unit_0"]), "ADC")
            self.assertEqual(f["trace_samples_0"].dtype, np.int16)
            self.assertEqual(h5.attrs["sample_unit"], "ADC")
            group = h5["frame_0"]
            self.assertEqual(group.attrs["sample_unit"], "ADC")
            self.assertEqual(group["trace_samples"].dtype, np.int16)
            np.testing.assert_array_equal(group["trace_samples"][()], f["trace_samples_0"])
            np.testing.assert_array_equal(group["trace_channel"][()], f["trace_channel_0"])
            # Noise fills every channel of the anode's planes.
            self.assertEqual(len(f["trace_channel_0"]), len(f["channel_map_channel"]))


class DenseSumsTracesOfOneChannel(unittest.TestCase):

    def test_partly_overlapping_traces_add_up(self):
        # The test framer gives each depo a trace of 4 ticks from its tick, of
        # q, 2q, 3q, 4q: two depos on wire 0 at ticks 2 and 4 share ticks 4
        # and 5; a third, on wire 3, stands alone.
        job = corvane.Job(small_job(scratch("overlap")),
                          set={"TestAnode:a.planes": 1, "TestDepoFramer.trace_ticks": 4})
        frame = job.simulate({"x": [1.0, 1.0, 1.0], "y": [0.0, 0.0, 0.0], "z": [2.5, 2.5, 17.5],
                              "t": [1000.0, 2000.0, 3000.0], "q": [1.0, 10.0, 100.0]})
        self.assertEqual([(c, t) for c, t, _ in frame.traces], [(0, 2), (0, 4), (3, 6)])
        dense, rows = frame.dense()
        np.testing.assert_array_equal(rows, np.arange(10))
        expected = np.zeros((10, 10), np.float32)
        expected[0, 2:8] = [1.0, 2.0, 13.0, 24.0, 30.0, 40.0]
        expected[3, 6:10] = [100.0, 200.0, 300.0, 400.0]
        np.testing.assert_array_equal(dense, expected)


class ErrorsArriveAsExceptions(unittest.TestCase):

    def setUp(self):
        self.folder = scratch("errors")

    def test_messages_are_the_runners(self):
        job = small_job(self.folder)
        cases = [  # set, exception, message part
            ({"TestAnode:a.nwires": "many"}, ValueError, "nwires"),
            ({"NoSuch.key": 1}, ValueError, "NoSuch"),
            ({"TestDepoFramer.fail_on": 0}, RuntimeError, "test failure on depo set 0"),
        ]
        for changes, kind, part in cases:
            with self.subTest(changes=changes):
                with self.assertRaises(kind) as caught:
                    for _ in corvane.Job(job, set=changes):
                        pass
                self.assertIn(part, str(caught.exception))
                args = ["run", "small.json"]
                for key, value in changes.items():
                    args += ["--set", f"{key}={json.dumps(value)}"]
                cli = run_corvane(*args, cwd=self.folder)
                self.assertNotEqual(cli.returncode, 0)
                self.assertIn(str(caught.exception), cli.stderr)

    def test_bad_depo_arrays_and_files(self):
        job = corvane.Job(small_job(self.folder))
        good = {k: np.zeros(3) for k in ("x", "y", "z", "t", "q")}
        cases = [
            ({k: v for k, v in good.items() if k != "q"}, 'no array "q"'),
            ({**good, "t": np.zeros(2)}, '"t" has 2 entries, "x" 3'),
            ({**good, "x": np.array([0.0, np.nan, 0.0])}, '"x" entry 1 is not finite'),
            ({**good, "y": np.zeros((3, 1))}, "one-dimensional"),
            ({**good, "extent_long": np.zeros(4)}, '"extent_long" has 4 entries'),
            # a misspelt name is refused rather than left unused
            ({**good, "Q": np.zeros(3)}, 'no array is named "Q" \\(did you mean "q"\\?\\)'),
            ({**good, "extent_lon": np.zeros(3)}, 'no array is named "extent_lon" \\(did you mean "extent_long"'),
            ({**good, "charge": np.zeros(3)}, 'no array is named "charge"; the names are x, y, z'),
            ({**good, "extent_tran": np.array([0.0, -0.5, 1.0])}, r'"extent_tran" entry 1 \(depo 1\) is -0.5'),
            ([good], "must be a mapping of array names to arrays .* not list"),
            ("xyztq", "must be a mapping .* not str"),
        ]
        for depos, part in cases:
            with self.subTest(part=part):
                with self.assertRaisesRegex(ValueError, part):
                    job.simulate(depos)
        with self.assertRaisesRegex(RuntimeError, "missing.json"):
            corvane.Job(os.path.join(self.folder, "missing.json"))
        with self.assertRaisesRegex(ValueError, "no component"):
            job.config("NoSuchComponent")


class FramesForAnalysis(unittest.TestCase):
    """The demo's frames in mV or in ADC counts less their baselines, chosen
    by a pipeline given to the job."""

    DRIFT = ["TrackDepoSource:muons", "Drifter", "PardriftDepoTransform"]

    def test_counts_less_baselines_are_the_signal_in_counts(self):
        depos = track_depos()
        mv = corvane.Job(DEMO, pipeline=self.DRIFT + ["FrameFileSink:frames"]).simulate(depos)
        adc = corvane.Job(DEMO, pipeline=self.DRIFT + ["Digitizer", "FrameFileSink:frames"]).simulate(depos)
        self.assertEqual(mv.metadata["units"]["samples"], "mV")
        self.assertEqual(adc.metadata["units"]["samples"], "ADC")
        digitizer = next(c["data"] for c in adc.metadata["configuration"]["components"] if c["type"] == "Digitizer")
        counts_per_mv = 2 ** digitizer["bits"] / digitizer["full_scale"]
        for plane in range(3):
            with self.subTest(plane=plane):
                signal, rows = mv.dense(plane=plane, face=0)
                less, adc_rows = adc.dense(plane=plane, face=0, subtract_baseline=True)
                raw, _ = adc.dense(plane=plane, face=0)
                np.testing.assert_array_equal(rows, adc_rows)
                expected = signal * counts_per_mv
                self.assertGreater(np.abs(expected).max(), 5.0)  # the track shows
                # Counts rounded to the nearest level: within half a count.
                self.assertLessEqual(np.abs(less - expected).max(), 0.5 + 1e-3)
                # Away from the track a trace sample reads the plane's
                # baseline, rounded to a whole count.
                quiet = (raw != 0) & (np.abs(expected) < 1e-3)
                self.assertTrue(quiet.any())
                baseline = digitizer["baselines"][plane] * counts_per_mv
                np.testing.assert_array_equal(raw[quiet], round(baseline))
                np.testing.assert_allclose(less[quiet], round(baseline) - baseline, atol=1e-3)
        with self.assertRaisesRegex(ValueError, "holds mV, not ADC counts"):
            mv.dense(plane=0, subtract_baseline=True)

    def test_a_stage_of_branches_is_read_as_in_a_job_file(self):
        # One branch: the joined frame is that branch's frame, sample for sample.
        depos = track_depos()
        straight = corvane.Job(DEMO, pipeline=self.DRIFT + ["FrameFileSink:frames"]).simulate(depos)
        fanned = corvane.Job(DEMO, pipeline=self.DRIFT[:2] + [{"branches": [["PardriftDepoTransform"]]},
                                                              "FrameFileSink:frames"]).simulate(depos)
        self.assertEqual(fanned.metadata["configuration"]["pipeline"][2], {"branches": [["PardriftDepoTransform"]]})
        for plane in range(3):
            with self.subTest(plane=plane):
                reference, _ = straight.dense(plane=plane)
                self.assertGreater(np.abs(reference).max(), 0.0)
                np.testing.assert_array_equal(fanned.dense(plane=plane)[0], reference)

    def test_pipeline_and_version_mistakes(self):
        cases = [
            ("PardriftDepoTransform", ValueError, "not the single string"),
            (self.DRIFT + [3], ValueError, "entry 3 is 3"),
            (self.DRIFT[:2] + [{"branches": [["PardriftDepoTransform"], []]}, "FrameFileSink:frames"], ValueError,
             '"pipeline" entry 2, branch 1 is an empty list'),
            (self.DRIFT[:2] + [{"branches": [["PardriftDepoTransform"]], "join": "all"}, "FrameFileSink:frames"],
             ValueError, 'entry 2 has unknown key "join"'),
            (self.DRIFT + ["FrameFileSink:nosuch"], RuntimeError, '"FrameFileSink:nosuch" is not one of'),
            (["TrackDepoSource:muons", "Drifter", "FrameFileSink:frames"], ValueError,
             "takes a frame but is given a depo set"),
        ]
        for pipeline, kind, part in cases:
            with self.subTest(pipeline=pipeline):
                with self.assertRaisesRegex(kind, part):
                    corvane.Job(DEMO, pipeline=pipeline)
        version = run_corvane("--version", cwd=OUT).stdout.split()[1]
        self.assertEqual(corvane.__version__, version)


def steady_demo_job(name):
    """The demo job on a depo file in a fresh folder, and the setting that
    makes its frames repeat exactly (no fluctuation in the drift)."""
    folder = scratch(name)
    np.savez(os.path.join(folder, "depos.npz"), **track_depos())
    return demo_job_on_file(folder, "depos.npz"), {"Drifter.fluctuate": False}


class JobsOfOneSession(unittest.TestCase):

    def test_two_live_jobs_keep_their_own_gains(self):
        # Each job owns its components: the second job's postgain on the u
        # plane must not reach the first job's frames, made before and after.
        job_file, steady = steady_demo_job("two_jobs")
        first = corvane.Job(job_file, set=steady)
        before = first.simulate(track_depos())
        second = corvane.Job(job_file, set={**steady, "PlaneImpactResponse:u.postgain": 3.0})
        doubled = second.simulate(track_depos())
        after = first.simulate(track_depos())
        self.assertEqual(first.config("PlaneImpactResponse:u")["postgain"], 1.0)
        self.assertEqual(second.config("PlaneImpactResponse:u")["postgain"], 3.0)
        for plane, gain in ((0, 3.0), (1, 1.0), (2, 1.0)):
            with self.subTest(plane=plane):
                reference, _ = before.dense(plane=plane)
                self.assertGreater(np.abs(reference).max(), 0.0)
                np.testing.assert_array_equal(after.dense(plane=plane)[0], reference)
                # The response is linear in the gain after the shaper.
                np.testing.assert_allclose(doubled.dense(plane=plane)[0], gain * reference,
                                           rtol=1e-5, atol=1e-6 * np.abs(reference).max())

    def test_a_setting_of_one_job_does_not_reach_the_next(self):
        job_file = small_job(scratch("session"))
        first = corvane.Job(job_file, set={"FrameFileSink.compress": False, "TestAnode:a.nwires": 4})
        self.assertEqual(first.config("FrameFileSink")["compress"], False)
        self.assertEqual(first.config("TestAnode:a")["nwires"], 4)
        second = corvane.Job(job_file)
        self.assertEqual(second.config("FrameFileSink")["compress"], True)
        self.assertEqual(second.config("TestAnode:a")["nwires"], 10)


class OtherThreads(unittest.TestCase):
    """Jobs are made and run from any Python thread, one or several at once."""

    def test_threads_give_the_main_threads_frames(self):
        job_file, steady = steady_demo_job("threads")
        expected = corvane.Job(job_file, set=steady).simulate(track_depos()).dense()[0]
        results, errors = {}, []

        def work(name, job):
            try:
                job = job or corvane.Job(job_file, set=steady)
                results[name] = job.simulate(track_depos()).dense()[0]
            except Exception as e:  # reported below, with the thread's name
                errors.append(f"{name}: {e!r}")

        shared = corvane.Job(job_file, set=steady)
        workers = {"own job 0": None, "own job 1": None, "shared job 0": shared, "shared job 1": shared}
        threads = [threading.Thread(target=work, args=item) for item in workers.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual(sorted(results), sorted(workers))
        for name, dense in results.items():
            with self.subTest(thread=name):
                np.testing.assert_array_equal(dense, expected)


class Interruption(unittest.TestCase):

    def test_ctrl_c_stops_simulate_many_between_depo_sets(self):
        job = corvane.Job(small_job(scratch("interrupt")))
        # NumPy arrays are taken as they are; lists are converted by NumPy,
        # which may see the signal first: either way it is a KeyboardInterrupt.
        for kind in (np.array, list):
            with self.subTest(kind=kind.__name__):
                depos = {k: kind([v]) for k, v in (("x", 1.0), ("y", 0.0), ("z", 2.5), ("t", 1000.0), ("q", 3.0))}
                sets = [depos] * 100000  # far more than run before the signal arrives
                timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
                timer.start()
                try:
                    with self.assertRaises(KeyboardInterrupt):
                        job.simulate_many(sets)
                finally:
                    timer.cancel()
                self.assertEqual(job.simulate(depos).traces[0][0], 0)  # the job still works

    def test_an_interrupt_while_reading_an_array_is_not_a_bad_value(self):
        class Interrupted:
            def __array__(self, dtype=None):
                raise KeyboardInterrupt

        job = corvane.Job(small_job(scratch("interrupt")))
        depos = {k: np.zeros(1) for k in ("x", "y", "z", "t", "q")}
        with self.assertRaises(KeyboardInterrupt):
            job.simulate({**depos, "z": Interrupted()})


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class NoLeak(unittest.TestCase):

    def test_a_thousand_simulations_keep_their_memory(self):
        job = corvane.Job(small_job(scratch("leak")))
        n = 30
        # 30 depos on 30 wires, each a trace of about 1,000 ticks: a frame of
        # about 120 kB, so a frame kept per call would add over 100 MB.
        depos = {"x": np.full(n, 1.0), "y": np.zeros(n), "z": np.tile(np.arange(10) * 5.0 + 2.5, 3),
                 "t": np.repeat([0.0, 250000.0, 500000.0], 10), "q": np.ones(n)}

        def use():
            frame = job.simulate(depos)
            dense, rows = frame.dense()
            traces = frame.traces
            return float(dense.sum()) + sum(float(s.sum()) for _, _, s in traces) + len(frame.channels)

        total = sum(use() for _ in range(100))  # warm up allocators and caches
        self.assertGreater(total, 0.0)
        before = rss_bytes()
        for _ in range(1000):
            use()
        grown = rss_bytes() - before
        self.assertLess(grown, 10 * 2**20, f"RSS grew by {grown / 2**20:.1f} MiB over 1,000 calls")

    def test_trace_views_outlive_their_frame(self):
        job = corvane.Job(small_job(scratch("views")))
        samples = job.simulate({"x": [1.0], "y": [0.0], "z": [2.5], "t": [1000.0], "q": [3.0]}).traces[0][2]
        self.assertFalse(samples.flags.writeable)
        np.testing.assert_array_equal(samples, [3.0])


class ExampleScript(unittest.TestCase):

    def test_plots_six_planes(self):
        folder = scratch("example")
        out = os.path.join(folder, "track.png")
        result = subprocess.run([sys.executable, os.path.join(SOURCE, "examples", "plot_track.py"), out],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env={**os.environ, "MPLBACKEND": "Agg"})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("6 planes", result.stdout)
        with open(out, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_every_panel_shows_the_track(self):
        """Each panel's picture holds both the white of no signal and the
        strong colours of the track (a panel of raw ADC counts is one solid
        colour)."""
        import runpy
        import matplotlib.pyplot as plt
        example = runpy.run_path(os.path.join(SOURCE, "examples", "plot_track.py"))
        out = os.path.join(scratch("example-panels"), "track.png")
        fig, panels, written = example["main"](["plot_track.py", out])
        self.assertEqual((written, len(panels)), (out, 6))
        pixels = plt.imread(out)[:, :, :3]
        height = pixels.shape[0]
        scale = example["DPI"] / fig.dpi
        for panel in panels:
            with self.subTest(panel=panel.get_title()):
                box = panel.get_window_extent()
                x0, x1 = int(box.x0 * scale) + 2, int(box.x1 * scale) - 2
                y0, y1 = height - int(box.y1 * scale) + 2, height - int(box.y0 * scale) - 2
                region = pixels[y0:y1, x0:x1]
                whiteness = region.min(axis=2)          # 1 for white, low for a saturated colour
                self.assertGreater(np.mean(whiteness > 0.9), 0.05)   # quiet wires and ticks
                self.assertGreater(np.mean(whiteness < 0.5), 0.0005)  # the track
        plt.close(fig)


if __name__ == "__main__":
    unittest.main()
