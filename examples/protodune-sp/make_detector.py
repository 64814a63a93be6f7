#!/usr/bin/env python3
"""Writes the ProtoDUNE-SP-like detector of this folder: the geometry of its six
anode plane assemblies (apa0.json ... apa5.json) and two jobs, detector.json
(cosmic tracks across all six assemblies) and one-apa.json (the same tracks on
assembly 0 alone).

    python3 make_detector.py [FOLDER]     (default: this script's folder)

Each assembly's induction wires (U, V) are wound around the frame: a channel
starts at the top edge, runs down one face at the layer's angle, goes round
the frame's side edge onto the other face and on down, and so reads several
wire segments on both faces. This script follows each channel's wire over the
frame, finds the segments it leaves on each face and their wire index there,
and writes each plane's channels as the rule the geometry format knows
(channel = first_channel + (start + step * wire) mod period) after checking
that the rule gives every segment the channel the winding gives it.

Lengths in mm, angles in degrees; see README.md for the values and sources.
"""

import json
import math
import os
import sys

# One assembly (CDR-era anode plane assembly table, unless noted).
ANGLE = 35.7            # U and V wires from the vertical, deg
INDUCTION_PITCH = 4.67  # U, V
COLLECTION_PITCH = 4.79  # X
INDUCTION_CHANNELS = 800  # per layer and assembly
COLLECTION_WIRES = 480    # per face (960 X channels an assembly)
PLANE_X = {"u": 14.28, "v": 9.52, "w": 4.76}  # from the assembly's mid-plane, 4.76 mm apart
HEIGHT = 6000.0  # wire area height: assumption (the frame is 6.3 m high)
# The frame's width is what one turn of an induction channel's wire spans:
# 800 channels over both faces at the wires' spacing along z.
Z_SPACING = INDUCTION_PITCH / math.cos(math.radians(ANGLE))
WIDTH = INDUCTION_CHANNELS * Z_SPACING / 2  # 2300.6 mm (frame: 2.3 m)

# The detector: two rows of three assemblies, one row on each side of the
# cathode plane x = 0; each assembly reads the drift volume between it and
# the cathode with the face that looks at it.
DRIFT = 3600.0    # assumption: ProtoDUNE-SP's drift length (not in the sources used)
GAP = 20.0        # assumption: between neighbouring assemblies along z
ROW_X = (-DRIFT, DRIFT)
CHANNELS_PER_APA = 2 * INDUCTION_CHANNELS + 2 * COLLECTION_WIRES  # 2560
READOUT = 3.0e6   # ns: assumption, ProtoDUNE-SP's 3 ms readout window
DRIFT_SPEED = 0.0016  # mm/ns at 500 V/cm, as the other examples


def layer_angle(layer, face):
    """The wire angle of a layer on a face: face 1 sees the wound wires mirrored."""
    base = {"u": ANGLE, "v": -ANGLE, "w": 0.0}[layer]
    return base if face == 0 or base == 0 else -base


def pitch_coordinate(y, z, angle, centre):
    """A point's coordinate along the pitch direction (0, -sin a, cos a) from centre."""
    a = math.radians(angle)
    return -math.sin(a) * (y - centre[0]) + math.cos(a) * (z - centre[1])


def wound_segments(layer):
    """(face, pitch coordinate, channel) of every segment of a wound layer, in
    the assembly's own coordinates (y, z from its lower corner)."""
    slope = math.tan(math.radians(layer_angle(layer, 0)))
    centre = (HEIGHT / 2, WIDTH / 2)
    segments = []
    for channel in range(INDUCTION_CHANNELS):
        # u: the distance around the frame, 0 to WIDTH on face 0 (u = z),
        # WIDTH to 2 WIDTH on face 1 (z = 2 WIDTH - u); the wire starts at the
        # top and u changes by -slope per mm down.
        u_top = (channel + 0.5) * Z_SPACING
        u_bottom = u_top - HEIGHT * slope
        lo, hi = sorted((u_top, u_bottom))
        cuts = [lo] + [k * WIDTH for k in range(math.floor(lo / WIDTH) + 1, math.ceil(hi / WIDTH))] + [hi]
        for a, b in zip(cuts, cuts[1:]):
            if b - a < 1e-9:
                continue
            u = 0.5 * (a + b)
            y = HEIGHT - (u_top - u) / slope
            turn = u % (2 * WIDTH)
            face = 0 if turn < WIDTH else 1
            z = turn if face == 0 else 2 * WIDTH - turn
            segments.append((face, pitch_coordinate(y, z, layer_angle(layer, face), centre), channel))
    return segments


def channel_rule(channels):
    """The rule {period, start, step} that gives these channels of wires 0, 1, ...
    (a contiguous list), or None."""
    for step in (1, -1):
        rule = {"period": INDUCTION_CHANNELS, "start": channels[0], "step": step}
        if all((rule["start"] + step * w) % rule["period"] == c for w, c in enumerate(channels)):
            return rule
    return None


def wound_plane(layer, face):
    """first_pitch, nwires and the channel rule of a wound layer on one face."""
    on_face = sorted((p, c) for f, p, c in wound_segments(layer) if f == face)
    first = on_face[0][0]
    channels = []
    for p, c in on_face:
        w = (p - first) / INDUCTION_PITCH
        if abs(w - round(w)) > 1e-6 or round(w) != len(channels):
            raise SystemExit(f"layer {layer} face {face}: segment at pitch {p:.3f} mm is not the next wire")
        channels.append(c)
    rule = channel_rule(channels)
    if rule is None:
        raise SystemExit(f"layer {layer} face {face}: the winding's channels follow no rule")
    return first, len(channels), rule


def assembly(ident, x0, z0, active_face):
    """One assembly's geometry: its mid-plane at x0, its wire area from z0 along
    z, its active face (0 looks at +x, 1 at -x) reading the volume up to the
    cathode, the other face insensitive (it looks at the cryostat wall)."""
    base = ident * CHANNELS_PER_APA
    centre = [HEIGHT / 2, z0 + WIDTH / 2]
    faces = []
    for face in (0, 1):
        sign = 1 if face == 0 else -1
        planes = []
        for index, layer in enumerate(("u", "v", "w")):
            plane = {"ident": index, "layer": layer, "x": round(x0 + sign * PLANE_X[layer], 6),
                     "angle": layer_angle(layer, face), "center": centre}
            if layer == "w":
                plane.update({"pitch": COLLECTION_PITCH, "nwires": COLLECTION_WIRES,
                              "first_channel": base + 2 * INDUCTION_CHANNELS + face * COLLECTION_WIRES})
            else:
                first, nwires, rule = wound_plane(layer, face)
                plane.update({"pitch": INDUCTION_PITCH, "nwires": nwires, "first_pitch": round(first, 6),
                              "first_channel": base + index * INDUCTION_CHANNELS, "channels": rule})
            planes.append(plane)
        entry = {"ident": face, "planes": planes}
        if face == active_face:
            far = x0 + sign * DRIFT  # the cathode
            entry["sensitive"] = [[min(x0, far), 0.0, z0], [max(x0, far), HEIGHT, z0 + WIDTH]]
        faces.append(entry)
    return {"ident": ident, "faces": faces}


def assemblies():
    """The six assemblies: 0-2 on the -x side (face 0 active), 3-5 on the +x side."""
    out = []
    for row, x0 in enumerate(ROW_X):
        for k in range(3):
            out.append(assembly(3 * row + k, x0, k * (WIDTH + GAP), active_face=0 if row == 0 else 1))
    return out


def tracks():
    """Cosmic-muon-like tracks (minimum ionizing, 2.1 MeV/cm) across the
    detector: one event of steep tracks crossing both drift volumes and
    several assemblies (the third crosses every U wire segment of assembly
    0's face 0, so a U channel sees it on two segments at two times), one of
    a single long diagonal track."""
    length_z = 3 * WIDTH + 2 * GAP
    def track(start, end, time=0.0):
        return {"start": start, "end": end, "time": time, "dedx": 0.21}
    return [
        {"tracks": [track([-3000.0, 5900.0, 300.0], [-600.0, 100.0, 4000.0]),
                    track([3200.0, 5950.0, length_z - 200.0], [400.0, 50.0, 1500.0]),
                    track([-2000.0, 5950.0, 50.0], [-1500.0, 50.0, 2250.0])]},
        {"tracks": [track([-3400.0, 5900.0, 100.0], [3400.0, 200.0, length_z - 100.0])]},
    ]


def job(apas, frames, picture):
    """A job of the given assemblies; with several, the transforms run as
    parallel branches whose frames join into one frame an event."""
    names = [f"apa{a['ident']}" for a in apas]
    components = [{"type": "KokkosEnv"}]
    components += [{"type": "AnodePlane", "name": n, "data": {"geometry": f"{n}.json"}} for n in names]
    # Every assembly has the same planes: one set of responses serves all.
    first = f"AnodePlane:{names[0]}"
    active = 0 if apas[0]["faces"][0].get("sensitive") else 1
    components += [{"type": "PlaneImpactResponse", "name": layer,
                    "data": {"plane": index, "anode": first, "face": active}}
                   for index, layer in enumerate(("u", "v", "w"))]
    components.append({"type": "Random", "name": "seeded", "data": {"seeds": [1, 2, 3, 4, 5]}})
    components.append({"type": "TrackDepoSource", "name": "cosmics",
                       "data": {"step": 1.0, "recombination": {"model": "box"}, "events": tracks()}})
    components.append({"type": "Drifter", "data": {"anodes": [f"AnodePlane:{n}" for n in names],
                                                   "response_plane": 100.0, "drift_speed": "$drift_speed",
                                                   "fluctuate": True, "rng": "Random:seeded"}})
    for n in names:
        components.append({"type": "PardriftDepoTransform", "name": n,
                           "data": {"anode": f"AnodePlane:{n}",
                                    "pirs": [f"PlaneImpactResponse:{l}" for l in ("u", "v", "w")],
                                    "tick": 500.0, "start_time": 0.0, "readout_time": READOUT,
                                    "drift_speed": "$drift_speed", "nsigma": 3.0, "fluctuate": False}})
    pipeline = ["TrackDepoSource:cosmics", "Drifter"]
    if len(names) == 1:
        pipeline.append(f"PardriftDepoTransform:{names[0]}")
    else:
        pipeline.append({"branches": [[f"PardriftDepoTransform:{n}"] for n in names]})
    if picture:
        components.append({"type": "FramePictureSink", "name": "picture",
                           "data": {"filename": picture, "anode": first}})
        pipeline.append("FramePictureSink:picture")
    components.append({"type": "FrameFileSink", "name": "frames", "data": {"filename": frames}})
    pipeline.append("FrameFileSink:frames")
    return {"plugins": ["CorvaneStd", "CorvanePardrift"], "values": {"drift_speed": DRIFT_SPEED},
            "components": components, "pipeline": pipeline}


def write(folder, name, value):
    with open(os.path.join(folder, name), "w") as f:
        json.dump(value, f, indent=1)
        f.write("\n")


def main(argv):
    folder = argv[1] if len(argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    os.makedirs(folder, exist_ok=True)
    apas = assemblies()
    for a in apas:
        write(folder, f"apa{a['ident']}.json", a)
    write(folder, "detector.json", job(apas, "detector-frames.npz", None))
    write(folder, "one-apa.json", job(apas[:1], "one-apa-frames.npz", "one-apa.png"))


if __name__ == "__main__":
    main(sys.argv)
