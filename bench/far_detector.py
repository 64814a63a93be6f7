#!/usr/bin/env python3
"""Writes a far-detector-like job: N identical anode plane assemblies.

usage: bench/far_detector.py N OUT.json [--frames NAME.npz]

Each assembly is the two-face anode of examples/anode.json (1150 + 1150 +
481 wires a face, 5562 channels), moved to a place of its own and given
channels of its own (assembly k reads channels 5562 k to 5562 k + 5561).
The assemblies stand two high (y, 6 m apart), up to 25 along the beam (z,
2.3 m apart), then in further rows across the drift (x, 7 m apart: each
assembly drifts 3.5 m on both faces), as the 150 of a far-detector module
do. Every assembly sees the ten cosmic-like tracks of bench/workloads/
cosmic.json, moved with it, so an event of N assemblies has N times the
depos of one at the same density. Each assembly is a branch of one stage
with its own PardriftDepoTransform; all of them share the three
PlaneImpactResponse components of the first, since the assemblies are
identical, so the responses are computed once. The job writes one frame an
event to the NAME.npz beside it (default far<N>-frames.npz).
"""
import argparse
import copy
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
ANODE = os.path.join(HERE, "..", "examples", "anode.json")
COSMIC = os.path.join(HERE, "workloads", "cosmic.json")

HIGH, ALONG = 2, 25                        # assemblies stacked in y, and along z
PITCH_Y, PITCH_Z, PITCH_X = 6000.0, 2300.0, 7000.0  # mm between assemblies


def place(k):
    """The offset (x, y, z) of assembly k, in mm."""
    return ((k // (HIGH * ALONG)) * PITCH_X, (k % HIGH) * PITCH_Y, ((k // HIGH) % ALONG) * PITCH_Z)


def moved_anode(anode, k, channels):
    dx, dy, dz = place(k)
    out = copy.deepcopy(anode)
    out["ident"] = k
    for face in out["faces"]:
        face["sensitive"] = [[c[0] + dx, c[1] + dy, c[2] + dz] for c in face["sensitive"]]
        for plane in face["planes"]:
            plane["x"] += dx
            plane["first_channel"] += k * channels
    return out


def job(n, frames):
    with open(ANODE) as f:
        anode = json.load(f)
    with open(COSMIC) as f:
        cosmic = json.load(f)
    channels = sum(p["nwires"] for face in anode["faces"] for p in face["planes"])
    kept = {c["type"]: c for c in cosmic["components"]}
    width = len(str(n - 1))
    names = ["apa%0*d" % (width, k) for k in range(n)]

    components = [{"type": "KokkosEnv"}]
    for k, name in enumerate(names):
        components.append({"type": "AnodePlane", "name": name, "data": {"anode": moved_anode(anode, k, channels)}})
    for c in cosmic["components"]:
        if c["type"] == "PlaneImpactResponse":
            r = copy.deepcopy(c)
            r["data"]["anode"] = "AnodePlane:" + names[0]
            components.append(r)
    components.append(kept["Random"])

    tracks = []
    for k in range(n):
        dx, dy, dz = place(k)
        for t in cosmic_tracks(kept["TrackDepoSource"]):
            moved = copy.deepcopy(t)
            for end in ("start", "end"):
                moved[end] = [moved[end][0] + dx, moved[end][1] + dy, moved[end][2] + dz]
            tracks.append(moved)
    source = copy.deepcopy(kept["TrackDepoSource"])
    source["name"] = "far"
    source["data"]["events"] = [{"tracks": tracks}]
    components.append(source)

    drifter = copy.deepcopy(kept["Drifter"])
    drifter["data"]["anodes"] = ["AnodePlane:" + name for name in names]
    components.append(drifter)
    for name in names:
        transform = copy.deepcopy(kept["PardriftDepoTransform"])
        transform["name"] = name
        transform["data"]["anode"] = "AnodePlane:" + name
        components.append(transform)
    components.append({"type": "FrameFileSink", "name": "frames", "data": {"filename": frames}})

    branches = [["PardriftDepoTransform:" + name] for name in names]
    return {
        "plugins": cosmic["plugins"],
        "components": components,
        "pipeline": ["TrackDepoSource:far", "Drifter", {"branches": branches}, "FrameFileSink:frames"],
    }


def cosmic_tracks(source):
    return [t for event in source["data"]["events"] for t in event["tracks"]]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("n", type=int, help="assemblies (at least 1)")
    parser.add_argument("out", help="the job file to write")
    parser.add_argument("--frames", help="the frame archive the job writes, beside it")
    args = parser.parse_args()
    if args.n < 1:
        parser.error("N must be at least 1")
    frames = args.frames or "far%d-frames.npz" % args.n
    with open(args.out, "w") as f:
        json.dump(job(args.n, frames), f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
