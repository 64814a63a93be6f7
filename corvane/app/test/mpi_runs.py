#!/usr/bin/env python3
"""A job shared among MPI ranks writes the files of one process.

On the five-set job of split_jobs.py (vector path):
  - with fluctuation on and off, `mpirun -n N corvane run` for N = 1, 2, 3
    writes the frame archive of the single-process run, byte for byte;
  - a failure in one set on one rank gives one error line naming the rank
    and the set, and the archive keeps the sets completed, each equal to the
    single-process frame, and no rank's piece is left behind;
  - SIGTERM on one rank stops every rank, as in one process: exit code 143,
    the archive keeps the sets completed and none begun after the signal.

usage: mpi_runs.py MPIEXEC CORVANE EXAMPLES_DIR OUTDIR
"""
import glob
import json
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import split_jobs  # noqa: E402

FLUCTUATION_OFF = ["--set", "PardriftDepoTransform.fluctuate=false", "--set", "Drifter.fluctuate=false"]


def launch(mpiexec, ranks, cmd):
    root = ["--allow-run-as-root"] if os.geteuid() == 0 else []
    full = [mpiexec, "--oversubscribe", "--bind-to", "none", *root, "-n", str(ranks)] + cmd
    return subprocess.run(full, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def run_cmd(exe, job, out, *extra):
    return [exe, "run", job, "--quiet", "--log-level", "warn", "--set", "FrameFileSink:frames.filename=" + out,
            *extra]


def with_fault(job, outdir, name, cue):
    """The job with a fault component after the drift, cued by cue."""
    with open(job) as f:
        data = json.load(f)
    data["plugins"].append("CorvaneAppTest")
    data["components"].append({"type": "TestDepoFault", "data": cue})
    data["pipeline"].insert(2, "TestDepoFault")
    path = os.path.join(outdir, name + ".json")
    with open(path, "w") as f:
        json.dump(data, f, indent=1)
    return path


def require_no_pieces(outdir, name):
    left = glob.glob(os.path.join(outdir, ".*rank-*"))
    if left:
        sys.exit("%s: the ranks' pieces were left behind: %s" % (name, left))


def require_complete_sets(name, path, want, kept, dropped):
    got = split_jobs.arrays(path)
    split_jobs.require_equal(name, got, want)
    idents = {int(k[len("trace_samples_"):]) for k in got if k.startswith("trace_samples_")}
    if not set(kept) <= idents or set(dropped) & idents:
        sys.exit("%s: the archive holds sets %s; it must hold %s and not %s" % (name, sorted(idents), kept, dropped))


def main():
    mpiexec, exe, examples, outdir = sys.argv[1:5]
    os.makedirs(outdir, exist_ok=True)
    for left in glob.glob(os.path.join(outdir, ".*rank-*")):
        os.remove(left)  # of an earlier run that failed
    job = split_jobs.make_job(examples, outdir)

    for label, extra in (("fluctuated", []), ("unfluctuated", FLUCTUATION_OFF)):
        whole = os.path.join(outdir, "whole-%s.npz" % label)
        split_jobs.run(exe, job, whole, *extra)
        with open(whole, "rb") as f:
            want = f.read()
        for ranks in (1, 2, 3):
            out = os.path.join(outdir, "ranks-%d-%s.npz" % (ranks, label))
            result = launch(mpiexec, ranks, run_cmd(exe, job, out, *extra))
            if result.returncode != 0:
                sys.exit("%d ranks, %s: exit %d\n%s" % (ranks, label, result.returncode, result.stderr))
            with open(out, "rb") as f:
                if f.read() != want:
                    sys.exit("%d ranks, %s: the archive differs from the single-process one" % (ranks, label))
            require_no_pieces(outdir, "%d ranks" % ranks)
        print("%s: 1, 2 and 3 ranks write the single-process archive" % label)

    want = split_jobs.arrays(os.path.join(outdir, "whole-fluctuated.npz"))
    # Three ranks take sets [0], [1, 2], [3, 4]: set 2 is rank 1's second.
    failing = with_fault(job, outdir, "failing", {"on_ident": 2, "fail": True})
    out = os.path.join(outdir, "failed.npz")
    result = launch(mpiexec, 3, run_cmd(exe, failing, out, "--kokkos-threads", "2"))
    errors = [line for line in result.stderr.splitlines() if line.startswith("corvane:")]
    if result.returncode == 0 or len(errors) != 1 or "rank 1 of 3" not in errors[0] or \
            "depo set 2" not in errors[0]:
        sys.exit("failure on rank 1: exit %d, lines %s\n%s" % (result.returncode, errors, result.stderr))
    # Rank 1 ended set 1 before it failed; the others may be stopped before
    # their sets reach the sinks.
    require_complete_sets("failure on rank 1", out, want, kept=[1], dropped=[2])
    require_no_pieces(outdir, "failure on rank 1")
    print("a failure on one rank: one error naming rank and set, the complete sets kept")

    # Every set pauses 2 s in the fault component; rank 1 takes SIGTERM at
    # the end of its first pause. Rank 2 is then at the end of set 3's
    # pause: it may finish set 3, but must stop before set 4 reaches the
    # sinks, two seconds later.
    signalled = with_fault(job, outdir, "signalled", {"on_ident": 1, "signals": [15], "sleep_ms": 2000})
    out = os.path.join(outdir, "signalled.npz")
    if os.path.exists(out):
        os.remove(out)
    result = launch(mpiexec, 3, run_cmd(exe, signalled, out, "--kokkos-threads", "2"))
    if result.returncode != 143 or "interrupted after" not in result.stderr:
        sys.exit("SIGTERM on rank 1: exit %d, not 143\n%s" % (result.returncode, result.stderr))
    if os.path.exists(out):
        require_complete_sets("SIGTERM on rank 1", out, want, kept=[], dropped=[1, 2, 4])
    require_no_pieces(outdir, "SIGTERM on rank 1")
    print("SIGTERM on one rank: every rank stops, the complete sets kept, exit code 143")


if __name__ == "__main__":
    main()
