"""Pardrift's wire-signal simulation from Python.

    import corvane
    job = corvane.Job("examples/demo.json", set={"PardriftDepoTransform.transform": "transform_vector"})
    for frame in job:                      # the frames of the job's depo sets
        dense, channels = frame.dense(plane=2)

    frame = job.simulate({"x": x, "y": y, "z": z, "t": t, "q": q})   # NumPy arrays, mm, ns, electrons

A Job is set up as `corvane run` sets it up (plug-ins, components, the
pipeline; `set` holds the `--set` overrides as "COMPONENT.key": value).
Iterating it runs its source and nodes; its sinks are configured but given
nothing, so no file is written. `simulate` sends depos in where the source
would: a job with a Drifter drifts them first. Depo arrays: x, y, z (mm), t
(ns), q (electrons), and optionally extent_long, extent_tran (mm).

Errors raise ValueError for bad values and RuntimeError otherwise, with the
messages of the command line. Each Job owns the components it configures,
so two live jobs keep their own settings. Jobs may be made and used from any
thread: their work runs, one call at a time, on one thread the module owns.
"""

from ._corvane import Frame, Job, set_log_level, show_stdout, _finalize
from ._version import __version__
import atexit as _atexit

# Kokkos stays up for the whole session (it cannot come up twice) and goes
# down when Python exits.
_atexit.register(_finalize)

__all__ = ["Job", "Frame", "set_log_level", "show_stdout", "__version__"]
