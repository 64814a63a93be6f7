#!/usr/bin/env python3
"""The branches of one event shared among MPI ranks give the frames of one process.

  - a two-assembly far-detector-like event (bench/far_detector.py), with
    fluctuation on, over 2 and 3 ranks (one rank with no branch) writes the
    single-process frame archive bit for bit, and the summary line says the
    branches were shared; written to HDF5, over 3 ranks, the single-process
    file, dataset for dataset;
  - a job of three branches of the test framer, one with a sink of its
    own, and two sets: over 3 ranks the branches are shared, over 2 the sets
    are; both write the single-process archives, the branch's own included,
    and over 3 ranks, where rank 0 alone feeds both sinks, byte for byte;
  - a branch that fails on rank 2 of 3 ends the job, without a hang, with
    one error line naming the branch and the rank.

usage: mpi_branches.py MPIEXEC CORVANE SOURCE_DIR OUTDIR
"""
import glob
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import mpi_runs  # noqa: E402
import split_jobs  # noqa: E402


def one_process(exe, job, *extra, cwd=None):
    return subprocess.run([exe, "run", job, "--log-level", "warn", "--quiet", *extra], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, timeout=600, cwd=cwd)


def over_ranks(mpiexec, ranks, exe, job, *extra, cwd=None):
    cmd = [exe, "run", job, "--quiet", "--kokkos-threads", "1", *extra]
    return subprocess.run(mpi_runs.launch_cmd(mpiexec, ranks, cmd), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=600, cwd=cwd)


def require_same_archive(name, got_path, want_path):
    got, want = split_jobs.arrays(got_path), split_jobs.arrays(want_path)
    got.pop("metadata", None)  # names its own output file
    want.pop("metadata", None)
    if list(got) != list(want):
        sys.exit("%s: arrays %s, not the single process's %s" % (name, list(got), list(want)))
    split_jobs.require_equal(name, got, want)


def require_ok(name, result, split):
    if result.returncode != 0:
        sys.exit("%s: exit %d\n%s" % (name, result.returncode, result.stderr))
    if "(%s)" % split not in result.stderr:
        sys.exit("%s: the summary does not say \"%s\"\n%s" % (name, split, result.stderr))


def framer_job(outdir, depos, fail_on=-1):
    """Three one-plane test anodes of distinct channels, a framer each in a
    branch of its own, the first branch with a frame file of its own."""
    components = [{"type": "DepoFileSource", "data": {"filename": depos}}]
    branches = []
    for k, name in enumerate("abc"):
        components.append({"type": "TestAnode", "name": name,
                           "data": {"ident": k, "planes": 1, "first_channel": 100 * k, "pitch": 5.0 * (k + 1)}})
        framer = {"anode": "TestAnode:" + name}
        if name == "c":
            framer["fail_on"] = fail_on
        components.append({"type": "TestDepoFramer", "name": name, "data": framer})
        branches.append(["TestDepoFramer:" + name])
    components.append({"type": "FrameFileSink", "name": "a", "data": {"filename": "branch-a.npz"}})
    components.append({"type": "FrameFileSink", "name": "all", "data": {"filename": "frames.npz"}})
    branches[0].append("FrameFileSink:a")
    job = {"plugins": ["CorvaneStd", "CorvaneAppTest"], "components": components,
           "pipeline": ["DepoFileSource", {"branches": branches}, "FrameFileSink:all"]}
    path = os.path.join(outdir, "framer-%d.json" % fail_on)
    with open(path, "w") as f:
        json.dump(job, f, indent=1)
    return path


def main():
    mpiexec, exe, source, outdir = sys.argv[1:5]
    os.makedirs(outdir, exist_ok=True)
    for left in glob.glob(os.path.join(outdir, ".*rank-*")):
        os.remove(left)

    far = os.path.join(outdir, "far2.json")
    subprocess.run([sys.executable, os.path.join(source, "bench", "far_detector.py"), "2", far], check=True)
    stored = ["--set", "FrameFileSink:frames.compress=false"]
    whole = os.path.join(outdir, "far2-whole.npz")
    result = one_process(exe, far, "--set", "FrameFileSink:frames.filename=" + whole, *stored)
    if result.returncode != 0:
        sys.exit("one process: exit %d\n%s" % (result.returncode, result.stderr))
    for ranks in (2, 3):
        out = os.path.join(outdir, "far2-ranks-%d.npz" % ranks)
        result = over_ranks(mpiexec, ranks, exe, far, "--set", "FrameFileSink:frames.filename=" + out, *stored)
        require_ok("far2 over %d ranks" % ranks, result, "the branches of each set shared among %d ranks" % ranks)
        require_same_archive("far2 over %d ranks" % ranks, out, whole)
        mpi_runs.require_no_pieces(outdir, "far2 over %d ranks" % ranks)
    print("two assemblies over 2 and 3 ranks: the single-process frames, fluctuation included")

    # HDF5 frames of a branch-shared event: rank 0 alone holds the joined
    # frames, the other ranks' files are empty and are joined all the same.
    h5_job = mpi_runs.with_hdf5_frames(far, outdir)
    whole_h5 = os.path.join(outdir, "far2-whole.h5")
    result = one_process(exe, h5_job, "--set", "FrameHdf5Sink:frames.filename=" + whole_h5)
    if result.returncode != 0:
        sys.exit("far2 to HDF5, one process: exit %d\n%s" % (result.returncode, result.stderr))
    want_h5 = mpi_runs.hdf5_contents(whole_h5)
    out = os.path.join(outdir, "far2-ranks-3.h5")
    result = over_ranks(mpiexec, 3, exe, h5_job, "--set", "FrameHdf5Sink:frames.filename=" + out)
    require_ok("far2 to HDF5 over 3 ranks", result, "the branches of each set shared among 3 ranks")
    got_h5 = mpi_runs.hdf5_contents(out)
    if sorted(got_h5) != sorted(want_h5):
        sys.exit("far2 to HDF5 over 3 ranks: holds %s, one process %s" % (sorted(got_h5), sorted(want_h5)))
    for key, value in want_h5.items():
        same = type(value) is type(got_h5[key]) and (
            value == got_h5[key] if not hasattr(value, "dtype") else
            value.dtype == got_h5[key].dtype and value.shape == got_h5[key].shape and (value == got_h5[key]).all())
        if not same:
            sys.exit("far2 to HDF5 over 3 ranks: %s differs from one process's" % key)
    mpi_runs.require_no_pieces(outdir, "far2 to HDF5 over 3 ranks")
    print("two assemblies to HDF5 over 3 ranks: the single-process file")

    depos = os.path.join(source, "corvane", "app", "test", "data", "two_sets.json")
    job = framer_job(outdir, depos)
    single = os.path.join(outdir, "single")
    os.makedirs(single, exist_ok=True)
    names = ["FrameFileSink:all.filename=%s/frames.npz", "FrameFileSink:a.filename=%s/branch-a.npz"]
    # Written under the same relative names from a folder of each run's own,
    # so the archives' records of the job are alike too.
    relative = sum((["--set", n % "."] for n in names), [])
    result = one_process(exe, job, *relative, cwd=single)
    if result.returncode != 0:
        sys.exit("framer job, one process: exit %d\n%s" % (result.returncode, result.stderr))
    for ranks, split in ((3, "the branches of each set"), (2, "the sets")):
        folder = os.path.join(outdir, "ranks-%d" % ranks)
        os.makedirs(folder, exist_ok=True)
        result = over_ranks(mpiexec, ranks, exe, job, *relative, cwd=folder)
        name = "framer job over %d ranks" % ranks
        require_ok(name, result, "%s shared among %d ranks" % (split, ranks))
        for archive in ("frames.npz", "branch-a.npz"):
            require_same_archive(name + ", " + archive, os.path.join(folder, archive), os.path.join(single, archive))
            if ranks == 3:
                # Only rank 0 feeds both sinks: it writes them as one
                # process does, byte for byte, with no pieces to join.
                with open(os.path.join(folder, archive), "rb") as got, \
                        open(os.path.join(single, archive), "rb") as want:
                    if got.read() != want.read():
                        sys.exit("%s, %s: not the bytes one process writes" % (name, archive))
        mpi_runs.require_no_pieces(folder, name)
    print("three branches, two sets: the branches shared over 3 ranks, the sets over 2; the archives of one process")

    failing = framer_job(outdir, depos, fail_on=1)
    folder = os.path.join(outdir, "failing")
    os.makedirs(folder, exist_ok=True)
    result = over_ranks(mpiexec, 3, exe, failing, *sum((["--set", n % folder] for n in names), []))
    errors = [line for line in result.stderr.splitlines() if line.startswith("corvane:")]
    if result.returncode != 1 or len(errors) != 1 or "branch 2 (TestDepoFramer:c) failed on rank 2 of 3" not in \
            errors[0] or "test failure on depo set 1" not in errors[0]:
        sys.exit("a failing branch: exit %d, lines %s\n%s" % (result.returncode, errors, result.stderr))
    got = split_jobs.arrays(os.path.join(folder, "frames.npz"))
    if "trace_channel_0" not in got or "trace_channel_1" in got:
        sys.exit("a failing branch: the archive must keep set 0 and not set 1: %s" % sorted(got))
    mpi_runs.require_no_pieces(folder, "a failing branch")
    print("a branch failing on rank 2 of 3: one error naming the branch and the rank, set 0 kept")


if __name__ == "__main__":
    main()
