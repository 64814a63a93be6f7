"""The ProtoDUNE-SP-like example of examples/protodune-sp: its generated files,
its wrapped induction channels, and one assembly of it run by `corvane`."""

import collections
import json
import os
import subprocess
import sys
import unittest

import h5py
import numpy as np

import corvane

from test_corvane import archive_dense, run_corvane, scratch

SOURCE = os.environ["PARDRIFT_SOURCE_DIR"]
EXAMPLE = os.path.join(SOURCE, "examples", "protodune-sp")


def load(path):
    with open(path) as f:
        return json.load(f)


def with_absolute_geometry(job):
    for c in job["components"]:
        if c["type"] == "AnodePlane":
            c["data"]["geometry"] = os.path.join(EXAMPLE, c["data"]["geometry"])
    return job


def module_job(job, folder, name):
    """The job for the module: assembly 0's transform and a frame file in folder."""
    job = json.loads(json.dumps(job))
    for c in job["components"]:
        if c["type"] == "FrameFileSink":
            c["data"]["filename"] = os.path.join(folder, name + ".npz")
    job["pipeline"] = ["TrackDepoSource:cosmics", "Drifter", "PardriftDepoTransform:apa0", "FrameFileSink:frames"]
    path = os.path.join(folder, name + ".json")
    with open(path, "w") as f:
        json.dump(job, f)
    return path


def segments_by_channel(cmap):
    """channel -> [(face, plane, wire), ...] in channel-map order."""
    out = collections.defaultdict(list)
    for c, f, p, w in zip(cmap["channel"], cmap["face"], cmap["plane"], cmap["wire"]):
        out[int(c)].append((int(f), int(p), int(w)))
    return out


class GeneratedFiles(unittest.TestCase):

    def test_the_committed_files_are_the_generators(self):
        folder = scratch("protodune-generated")
        result = subprocess.run([sys.executable, os.path.join(EXAMPLE, "make_detector.py"), folder],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        names = sorted(os.listdir(folder))
        self.assertEqual(names, sorted(n for n in os.listdir(EXAMPLE) if n.endswith(".json")))
        for name in names:
            with self.subTest(file=name):
                self.assertEqual(load(os.path.join(folder, name)), load(os.path.join(EXAMPLE, name)))

    def test_each_induction_channel_is_one_wire_wound_around_the_frame(self):
        """From the geometry as AnodePlane reads it (wire w along (0, -cos a,
        -sin a) through pitch coordinate first_pitch + w pitch along
        (0, -sin a, cos a) from center, channel by the rule): a channel's
        segments, clipped to the wire area, chain from the top edge to the
        bottom edge, each ending on a side edge where the next, on the other
        face, begins at the same height."""
        geometry = load(os.path.join(EXAMPLE, "apa1.json"))
        box = geometry["faces"][0]["sensitive"] or geometry["faces"][1]["sensitive"]
        (_, y_lo, z_lo), (_, y_hi, z_hi) = box
        for layer in (0, 1):
            segments = collections.defaultdict(list)
            for face in geometry["faces"]:
                plane = face["planes"][layer]
                a = np.radians(plane["angle"])
                wdir = np.array([-np.cos(a), -np.sin(a)])
                pdir = np.array([-np.sin(a), np.cos(a)])
                rule = plane["channels"]
                for w in range(plane["nwires"]):
                    centre = np.array(plane["center"]) + pdir * (plane["first_pitch"] + w * plane["pitch"])
                    # The line centre + s wdir inside the rectangle (y, z).
                    s = sorted(((edge - centre[k]) / wdir[k]) for k, edges in ((0, (y_lo, y_hi)), (1, (z_lo, z_hi)))
                               for edge in edges)
                    ends = [centre + wdir * t for t in s[1:3]]
                    channel = plane["first_channel"] + (rule["start"] + rule["step"] * w) % rule["period"]
                    segments[channel].append((face["ident"], *sorted(ends, key=lambda p: -p[0])))
            self.assertEqual(len(segments), 800)
            for channel, segs in segments.items():
                with self.subTest(layer=layer, channel=channel):
                    segs.sort(key=lambda seg: -seg[1][0])
                    self.assertAlmostEqual(segs[0][1][0], y_hi, places=6)   # starts at the top
                    self.assertAlmostEqual(segs[-1][2][0], y_lo, places=6)  # ends at the bottom
                    for (face_a, _, end), (face_b, start, _) in zip(segs, segs[1:]):
                        self.assertNotEqual(face_a, face_b)
                        np.testing.assert_allclose(end, start, atol=1e-6)
                        self.assertTrue(min(abs(end[1] - z_lo), abs(end[1] - z_hi)) < 1e-6)

    def test_the_detector_job_joins_six_branches(self):
        job = load(os.path.join(EXAMPLE, "detector.json"))
        branches = [e for e in job["pipeline"] if isinstance(e, dict)]
        self.assertEqual(len(branches), 1)
        self.assertEqual(branches[0]["branches"], [[f"PardriftDepoTransform:apa{a}"] for a in range(6)])


class SixAssemblies(unittest.TestCase):
    """The six geometries as one job reads them: 2560 channels an assembly,
    15,360 in all, no channel on two assemblies, every induction channel
    on both faces of its own assembly."""

    @classmethod
    def setUpClass(cls):
        job = with_absolute_geometry(load(os.path.join(EXAMPLE, "detector.json")))
        # The transform of assembly 0 alone: the channel map covers every
        # anode of the job.
        frames = corvane.Job(module_job(job, scratch("protodune-six"), "six"))
        cls.cmap = next(iter(frames)).channel_map

    def test_channel_counts_and_wrapping(self):
        anodes = self.cmap["anode"]
        self.assertEqual(sorted(set(anodes.tolist())), list(range(6)))
        self.assertEqual(len(set(self.cmap["channel"].tolist())), 15360)
        for a in range(6):
            with self.subTest(anode=a):
                mine = {k: v[anodes == a] for k, v in self.cmap.items()}
                by_channel = segments_by_channel(mine)
                self.assertEqual(sorted(by_channel), list(range(2560 * a, 2560 * (a + 1))))
                for plane, expected in ((0, 800), (1, 800), (2, 960)):
                    on_plane = {c for c, segs in by_channel.items() if segs[0][1] == plane}
                    self.assertEqual(len(on_plane), expected)
                for c, segs in by_channel.items():
                    plane = segs[0][1]
                    self.assertEqual({p for _, p, _ in segs}, {plane})  # one layer a channel
                    faces = {f for f, _, _ in segs}
                    if plane < 2:
                        self.assertEqual(faces, {0, 1}, c)
                        self.assertIn(len(segs), (2, 3, 4), c)
                    else:
                        self.assertEqual(len(segs), 1, c)


class OneAssemblyRun(unittest.TestCase):
    """one-apa.json through the runner, with an HDF5 sink added, and through
    the module: one trace a channel, the channel map of every segment in both
    archives, and dense rows that follow the map."""

    @classmethod
    def setUpClass(cls):
        cls.folder = scratch("protodune-one")
        job = with_absolute_geometry(load(os.path.join(EXAMPLE, "one-apa.json")))
        job["components"].append({"type": "FrameHdf5Sink", "name": "h5", "data": {"filename": "frames.h5"}})
        job["pipeline"].append("FrameHdf5Sink:h5")
        cls.job_path = os.path.join(cls.folder, "job.json")
        with open(cls.job_path, "w") as f:
            json.dump(job, f)
        result = run_corvane("run", "job.json", cwd=cls.folder)
        if result.returncode != 0:
            raise AssertionError(result.stderr)
        cls.frames = list(corvane.Job(module_job(job, cls.folder, "module")))

    def test_one_trace_a_channel_and_the_modules_frames_are_the_runners(self):
        with np.load(os.path.join(self.folder, "one-apa-frames.npz")) as f:
            self.assertEqual(len(self.frames), 2)
            for frame in self.frames:
                channels = f[f"trace_channel_{frame.ident}"]
                self.assertEqual(len(set(channels.tolist())), len(channels))
                np.testing.assert_array_equal(frame.channels, channels)
                np.testing.assert_array_equal(np.concatenate([s for _, _, s in frame.traces]),
                                              f[f"trace_samples_{frame.ident}"])
        self.assertTrue(os.path.exists(os.path.join(self.folder, "one-apa_0.png")))

    def test_both_archives_list_every_segment(self):
        cmap = self.frames[0].channel_map
        with np.load(os.path.join(self.folder, "one-apa-frames.npz")) as f, \
                h5py.File(os.path.join(self.folder, "frames.h5"), "r") as h5:
            for key, values in cmap.items():
                np.testing.assert_array_equal(f["channel_map_" + key], values)
                np.testing.assert_array_equal(h5["channel_map/" + key][()], values)
            self.assertEqual(int(h5.attrs["format_version"]), json.loads(str(f["metadata"]))["format_version"])
        self.assertEqual(len(cmap["channel"]), 2 * (2 * 1150 + 480))
        by_channel = segments_by_channel(cmap)
        # Channel 0, a U channel: wire 0 of face 0; on face 1 the rule
        # (749 - w) mod 800 gives it to wire 749.
        self.assertEqual(by_channel[0][:2], [(0, 0, 0), (0, 0, 800)])
        self.assertIn((1, 0, 749), by_channel[0])

    def test_wrapped_channels_are_the_sums_of_their_segments(self):
        """Against the same segments each on its own channel: every wrapped
        channel's row is the float sum, in channel-map order, of its
        segments' rows, and some channel does have two segments with signal."""
        geometry = load(os.path.join(EXAMPLE, "apa0.json"))
        own = 0
        for face in geometry["faces"]:
            for plane in face["planes"]:
                plane.pop("channels", None)
                plane["first_channel"] = own
                own += plane["nwires"]
        folder = scratch("protodune-unwrapped")
        with open(os.path.join(folder, "apa0.json"), "w") as f:
            json.dump(geometry, f)
        job = load(os.path.join(EXAMPLE, "one-apa.json"))
        for c in job["components"]:
            if c["type"] == "AnodePlane":
                c["data"]["geometry"] = os.path.join(folder, "apa0.json")
        plain_frames = list(corvane.Job(module_job(job, folder, "module")))
        summed_channels = 0
        for wrapped, plain in zip(self.frames, plain_frames):
            whole, rows = wrapped.dense()
            separate, plain_rows = plain.dense()
            row_of = {c: r for r, c in enumerate(plain_rows)}
            cmap = plain.channel_map
            own_channel = {(int(f), int(p), int(w)): int(c)
                           for c, f, p, w in zip(cmap["channel"], cmap["face"], cmap["plane"], cmap["wire"])}
            for r, (channel, segments) in enumerate(segments_by_channel(wrapped.channel_map).items()):
                self.assertEqual(rows[r], channel)
                expected = np.zeros(whole.shape[1], np.float32)
                with_signal = 0
                for segment in segments:
                    seg_row = separate[row_of[own_channel[segment]]]
                    with_signal += bool(np.any(seg_row))
                    expected += seg_row
                summed_channels += with_signal > 1
                np.testing.assert_array_equal(whole[r], expected, err_msg=f"channel {channel}")
        self.assertGreater(summed_channels, 100)

    def test_dense_rows_follow_the_channel_map(self):
        frame = self.frames[0]
        cmap = frame.channel_map
        first_seen = list(dict.fromkeys(cmap["channel"].tolist()))
        with np.load(os.path.join(self.folder, "one-apa-frames.npz")) as f:
            whole, rows = frame.dense()
            np.testing.assert_array_equal(rows, first_seen)
            np.testing.assert_array_equal(whole, archive_dense(f, frame.ident, rows, whole.shape[1]))
            for plane, count in ((0, 800), (1, 800)):
                dense, rows = frame.dense(plane=plane)
                self.assertEqual(len(rows), count)
                np.testing.assert_array_equal(rows, [c for c in first_seen if c // 800 == plane])
                self.assertGreater(np.abs(dense).max(), 0.0)
            # Face 1 alone still lists its wrapped channels, each once.
            dense, rows = frame.dense(plane=0, face=1)
            self.assertEqual(len(rows), 800)
            self.assertEqual(rows[0], 749)


if __name__ == "__main__":
    unittest.main()
