#!/usr/bin/env python3
"""A job shared among MPI ranks writes the files of one process.

On the five-set job of split_jobs.py (vector path):
  - with fluctuation on and off, `mpirun -n N corvane run` for N = 1, 2, 3
    writes the frame archive of the single-process run, array for array, bit
    for bit (the metadata naming its own output), and so do 4 ranks for
    jobs of 1 and 2 sets, where some ranks have none;
  - a failure in one set on one rank gives one error line naming the rank
    and the set, and the archive keeps the sets completed, each equal to the
    single-process frame, and no rank's piece is left behind;
  - SIGTERM on one rank stops every rank, as in one process: exit code 143,
    the archive keeps the sets completed and none begun after the signal;
  - SIGTERM from the launcher, delivered to every rank, stops them the same
    way.

usage: mpi_runs.py MPIEXEC CORVANE EXAMPLES_DIR OUTDIR
"""
import glob
import json
import os
import signal
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import split_jobs  # noqa: E402

FLUCTUATION_OFF = ["--set", "PardriftDepoTransform.fluctuate=false", "--set", "Drifter.fluctuate=false"]


def launch_cmd(mpiexec, ranks, cmd):
    root = ["--allow-run-as-root"] if os.geteuid() == 0 else []
    return [mpiexec, "--oversubscribe", "--bind-to", "none", *root, "-n", str(ranks)] + cmd


def launch(mpiexec, ranks, cmd):
    return subprocess.run(launch_cmd(mpiexec, ranks, cmd), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def ranks_of(launcher_pid, exe):
    """The processes of exe descended from the launcher: its ranks."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    # The command may hold spaces: the fields after it follow ")".
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass

    def descends(pid):
        while pid > 1:
            pid = parents.get(pid, 0)
            if pid == launcher_pid:
                return True
        return False

    ranks = []
    for pid in parents:
        try:
            if descends(pid) and os.path.samefile(os.readlink("/proc/%d/exe" % pid), exe):
                ranks.append(pid)
        except OSError:
            pass
    return sorted(ranks)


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


def with_hdf5_frames(job, outdir):
    """The job writing its frames to HDF5 instead of an archive."""
    with open(job) as f:
        data = json.load(f)
    for c in data["components"]:
        if c["type"] == "FrameFileSink":
            c["type"] = "FrameHdf5Sink"
            c["data"]["filename"] = "frames.h5"
    data["pipeline"] = ["FrameHdf5Sink:frames" if p == "FrameFileSink:frames" else p for p in data["pipeline"]]
    path = os.path.join(outdir, "hdf5-frames.json")
    with open(path, "w") as f:
        json.dump(data, f, indent=1)
    return path


def hdf5_contents(path):
    """Every dataset and attribute of an HDF5 frame file by path, less the
    root's records of the job (they name the file written)."""
    import h5py
    out = {}
    with h5py.File(path, "r") as f:
        def visit(name, obj):
            if isinstance(obj, h5py.Dataset):
                out[name] = obj[()]
            for key, value in obj.attrs.items():
                out[name + "@" + key] = value
        f.visititems(visit)
        for key, value in f.attrs.items():
            if key not in ("configuration", "metadata"):
                out["/@" + key] = value
    return out


def require_no_pieces(outdir, name):
    left = glob.glob(os.path.join(outdir, ".*rank-*"))
    if left:
        sys.exit("%s: the ranks' pieces were left behind: %s" % (name, left))


def require_complete_sets(name, path, want, kept, dropped):
    """The archive at path holds the sets kept and none dropped, each as in
    want. A run that completed no set writes no archive."""
    got = split_jobs.arrays(path) if os.path.exists(path) else {}
    # The job has a fault component more, which its metadata records.
    got.pop("metadata", None)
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
        want = split_jobs.arrays(whole)
        for ranks in (1, 2, 3):
            out = os.path.join(outdir, "ranks-%d-%s.npz" % (ranks, label))
            result = launch(mpiexec, ranks, run_cmd(exe, job, out, *extra))
            if result.returncode != 0:
                sys.exit("%d ranks, %s: exit %d\n%s" % (ranks, label, result.returncode, result.stderr))
            # The single-process archive, array for array in its order, bit
            # for bit (its metadata names the other output file).
            got = split_jobs.arrays(out)
            if list(got) != list(want):
                sys.exit("%d ranks, %s: the archive's arrays differ from the single-process one's" % (ranks, label))
            split_jobs.require_equal("%d ranks, %s" % (ranks, label), got, want)
            require_no_pieces(outdir, "%d ranks" % ranks)
        print("%s: 1, 2 and 3 ranks write the single-process archive" % label)

    # Fewer sets than ranks: some ranks, rank 0 among them, have none.
    for sets, ranks in ((1, 4), (2, 4)):
        name = "%d sets over %d ranks" % (sets, ranks)
        whole = os.path.join(outdir, "whole-%d-sets.npz" % sets)
        split_jobs.run(exe, job, whole, "--count", str(sets))
        want = split_jobs.arrays(whole)
        out = os.path.join(outdir, "ranks-%d-sets-%d.npz" % (ranks, sets))
        result = launch(mpiexec, ranks, run_cmd(exe, job, out, "--count", str(sets), "--kokkos-threads", "1"))
        if result.returncode != 0:
            sys.exit("%s: exit %d\n%s" % (name, result.returncode, result.stderr))
        got = split_jobs.arrays(out)
        if list(got) != list(want):
            sys.exit("%s: the archive's arrays differ from the single-process one's" % name)
        split_jobs.require_equal(name, got, want)
        require_no_pieces(outdir, name)
    print("fewer sets than ranks: ranks with no sets, rank 0 among them, write the single-process archive")

    # HDF5 frames: the ranks' files are joined by rank 0 into one file that
    # holds what one process writes, dataset for dataset, bit for bit.
    h5_job = with_hdf5_frames(job, outdir)
    whole = os.path.join(outdir, "whole.h5")
    split_jobs.corvane(exe, "run", h5_job, "--quiet", "--log-level", "warn", "--kokkos-threads", "2",
                       "--set", "FrameHdf5Sink:frames.filename=" + whole)
    want_h5 = hdf5_contents(whole)
    for ranks in (2, 3):
        out = os.path.join(outdir, "ranks-%d.h5" % ranks)
        result = launch(mpiexec, ranks, [exe, "run", h5_job, "--quiet", "--log-level", "warn",
                                         "--set", "FrameHdf5Sink:frames.filename=" + out])
        if result.returncode != 0:
            sys.exit("HDF5, %d ranks: exit %d\n%s" % (ranks, result.returncode, result.stderr))
        got = hdf5_contents(out)
        if sorted(got) != sorted(want_h5):
            sys.exit("HDF5, %d ranks: holds %s, one process %s" % (ranks, sorted(got), sorted(want_h5)))
        for key, value in want_h5.items():
            if type(value) is not type(got[key]) or (isinstance(value, np.ndarray) and (
                    value.dtype != got[key].dtype or not np.array_equal(value, got[key]))) or \
                    (not isinstance(value, np.ndarray) and value != got[key]):
                sys.exit("HDF5, %d ranks: %s differs from one process's" % (ranks, key))
        require_no_pieces(outdir, "HDF5, %d ranks" % ranks)
    print("HDF5 frames: 2 and 3 ranks write the single-process file")

    want = split_jobs.arrays(os.path.join(outdir, "whole-fluctuated.npz"))
    # A failure in set 2, on rank 1, as the only error line, naming both.
    # Three ranks take sets [0], [1, 2], [3, 4]: rank 1 ends set 1 before
    # it fails. Two ranks take [0, 1], [2, 3, 4]; with a pause of 3 s in
    # every set, rank 0 is in set 1 when rank 1 fails in its first set (even
    # when rank 1 starts a few seconds late on a busy machine), and must
    # drop it rather than run on.
    failures = (
        # ranks, cue, sets kept, sets dropped
        (3, {"on_ident": 2, "fail": True}, [1], [2]),
        (2, {"on_ident": 2, "fail": True, "sleep_ms": 3000}, [], [1, 2, 3, 4]),
    )
    for ranks, cue, kept, dropped in failures:
        name = "failure on rank 1 of %d" % ranks
        failing = with_fault(job, outdir, "failing-%d" % ranks, cue)
        out = os.path.join(outdir, "failed-%d.npz" % ranks)
        if os.path.exists(out):
            os.remove(out)
        result = launch(mpiexec, ranks, run_cmd(exe, failing, out, "--kokkos-threads", "2"))
        errors = [line for line in result.stderr.splitlines() if line.startswith("corvane:")]
        if result.returncode != 1 or len(errors) != 1 or "rank 1 of %d" % ranks not in errors[0] or \
                "depo set 2" not in errors[0]:
            sys.exit("%s: exit %d, lines %s\n%s" % (name, result.returncode, errors, result.stderr))
        require_complete_sets(name, out, want, kept=kept, dropped=dropped)
        require_no_pieces(outdir, name)
    print("a failure on one rank: one error naming rank and set, every rank stops, the complete sets kept")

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
    require_complete_sets("SIGTERM on rank 1", out, want, kept=[], dropped=[1, 2, 4])
    require_no_pieces(outdir, "SIGTERM on rank 1")
    print("SIGTERM on one rank: every rank stops, the complete sets kept, exit code 143")

    # SIGTERM from the launcher (a batch system's time limit, which srun and
    # Slurm deliver to every rank at once), once the first set is done:
    # every rank stops after its current set, rank 0 says what was written,
    # and the archive holds complete sets only, each the single-process
    # frame. The signal goes to the ranks themselves, not to mpirun: Open
    # MPI's mpirun, signalled, kills its ranks a second later (see the
    # README). Two ranks, so that one has a set still to begin when the
    # signal lands in its second, and sets long beside the delay of the
    # first progress line on a busy machine.
    slow = with_fault(job, outdir, "slow", {"sleep_ms": 2500})
    out = os.path.join(outdir, "launcher-signalled.npz")
    if os.path.exists(out):
        os.remove(out)
    cmd = [exe, "run", slow, "--log-level", "warn", "--kokkos-threads", "2",
           "--set", "FrameFileSink:frames.filename=" + out]
    launcher = subprocess.Popen(launch_cmd(mpiexec, 2, cmd), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True)
    seen = []
    for line in launcher.stderr:
        seen.append(line)
        if line.startswith("depo set "):
            ranks = ranks_of(launcher.pid, exe)
            if len(ranks) != 2:
                launcher.kill()
                sys.exit("SIGTERM from the launcher: found rank processes %s, not 2" % ranks)
            for pid in ranks:
                os.kill(pid, signal.SIGTERM)
            break
    seen += launcher.stderr.readlines()
    code = launcher.wait()
    text = "".join(seen)
    if code == 0 or "interrupted after" not in text or not os.path.exists(out):
        sys.exit("SIGTERM from the launcher: exit %d\n%s" % (code, text))
    got = split_jobs.arrays(out)
    got.pop("metadata", None)  # of the job with the fault component
    split_jobs.require_equal("SIGTERM from the launcher", got, want)
    if len([k for k in got if k.startswith("trace_samples_")]) >= split_jobs.SETS:
        sys.exit("SIGTERM from the launcher: every set was written; the run did not stop\n" + text)
    require_no_pieces(outdir, "SIGTERM from the launcher")
    print("SIGTERM from the launcher to every rank: every rank stops, the complete sets kept")


if __name__ == "__main__":
    main()
