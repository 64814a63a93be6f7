#!/usr/bin/env python3
"""Installs the build into a temporary prefix and uses it as someone else on
the machine would, with this build folder and the Kokkos cache it was built
from out of reach:

  - `corvane --version` and a job run by the installed runner;
  - the installed Python module simulates a track;
  - a five-line outside CMake project finds the package with find_package,
    builds against the installed headers and libraries, and runs;
  - a program built with the flags of the installed pkg-config file runs.

Out of reach means: where the system allows a private mount namespace
(`unshare -m`), empty folders are mounted over the build folder and over the
Kokkos prefix for the checks alone (nobody else's view changes); everywhere,
the caches point at empty folders (PARDRIFT_KOKKOS_CACHE, XDG_CACHE_HOME,
HOME), no library or plug-in path is set, and no run path of an installed
file, nor any library the installed files resolve, lies in either folder.

    installed_tree.py BUILD SOURCE PYTHON3 [KOKKOS_PREFIX]
"""

import json
import math
import os
import shutil
import subprocess
import sys
import tempfile

OUTSIDE_CMAKE = """cmake_minimum_required(VERSION 3.18)
project(uses_corvane CXX)
find_package(CorvanePardrift CONFIG REQUIRED)
add_executable(uses_corvane main.cpp)
target_link_libraries(uses_corvane PRIVATE Corvane::Pardrift Corvane::App Corvane::Std)
"""

# Kokkos through the plug-in's headers, a plug-in class, and the runner's,
# the formats' and the standard components' headers.
OUTSIDE_MAIN = r"""#include "Corvane/App/Job.h"
#include "Corvane/Formats/NpyNpz.h"
#include "Corvane/Std/Digitizer.h"
#include "CorvanePardrift/GausDesc.h"
#include "CorvanePardrift/KokkosArray.h"
#include <cstdio>
#include <numeric>
int main(int argc, char** argv)
{
    Kokkos::initialize(argc, argv);
    double sum = 0;
    {
        Kokkos::View<double*> ones("ones", 37);
        Kokkos::deep_copy(ones, 1.0);
        Kokkos::parallel_reduce(37, KOKKOS_LAMBDA(int i, double& acc) { acc += ones(i); }, sum);
    }
    Kokkos::finalize();
    const auto mass = Corvane::Pardrift::GausDesc(0.0, 1.0).binint(-2.0, 0.25, 16);
    const auto job = Corvane::App::Job::load(argv[1]);
    std::printf("%.0f %.9f %zu\n", sum, std::accumulate(mass.begin(), mass.end(), 0.0), job.components.size());
}
"""

PKG_CONFIG_MAIN = r"""#include "Corvane/Util/Units.h"
#include "Corvane/Util/Configuration.h"
#include <cstdio>
int main()
{
    Corvane::Configuration cfg;
    cfg["drift_speed"] = 1.6 * Corvane::units::mm / Corvane::units::us;
    std::printf("%g\n", Corvane::get<double>(cfg, "drift_speed") / (Corvane::units::mm / Corvane::units::ns));
}
"""

PYTHON_CHECK = r"""
import json, sys
import numpy as np
import corvane
n = 400
s = np.linspace(0.0, 1.0, n)
depos = {"x": 150.0 - 300.0 * s, "y": 190.0 - 180.0 * s, "z": 20.0 + 210.0 * s,
         "t": np.full(n, 100000.0), "q": np.full(n, -2000.0)}
frame = corvane.Job(sys.argv[1]).simulate(depos)
print(json.dumps({"version": corvane.__version__, "module": corvane.__file__, "traces": len(frame.traces)}))
"""


def run(command, env, cwd, what):
    result = subprocess.run(command, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.exit(f"{what} failed (exit {result.returncode}): {' '.join(command)}\n"
                 f"--- stdout\n{result.stdout[-3000:]}\n--- stderr\n{result.stderr[-3000:]}")
    return result.stdout


def elf_files(prefix):
    for top, _, files in os.walk(prefix):
        for name in files:
            path = os.path.join(top, name)
            if not os.path.islink(path) and (".so" in name or os.access(path, os.X_OK)):
                with open(path, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        yield path


def run_paths(path):
    out = subprocess.run(["readelf", "-d", path], stdout=subprocess.PIPE, text=True, check=True).stdout
    paths = []
    for line in out.splitlines():
        if "(RUNPATH)" in line or "(RPATH)" in line:
            paths += line.split("[", 1)[1].rstrip("]").split(":")
    return paths


def inside(path, folders):
    path = os.path.realpath(path)
    return any(path == f or path.startswith(f + os.sep) for f in folders)


def check_links(prefix, hidden, env):
    """No run path and no resolved library of an installed file in a hidden folder."""
    failures = []
    for path in elf_files(prefix):
        for entry in run_paths(path):
            if entry.startswith("/") and inside(entry, hidden):
                failures.append(f"{path} has the run path {entry}")
        ldd = subprocess.run(["ldd", path], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
        for line in ldd.splitlines():
            if "not found" in line:
                failures.append(f"{path}: {line.strip()}")
            elif "=>" in line:
                target = line.split("=>", 1)[1].split("(")[0].strip()
                if target and inside(target, hidden):
                    failures.append(f"{path} loads {target}")
    return failures


def python_site(prefix):
    for top, dirs, _ in os.walk(os.path.join(prefix, "lib")):
        if "corvane" in dirs and os.path.exists(os.path.join(top, "corvane", "__init__.py")):
            return top
    return None


def checks(prefix, source, python3, scratch, hidden):
    home = os.path.join(scratch, "home")
    caches = os.path.join(scratch, "cache")
    for folder in (home, caches):
        os.makedirs(folder, exist_ok=True)
    env = {k: v for k, v in os.environ.items()
           if k not in ("CORVANE_PLUGIN_PATH", "LD_LIBRARY_PATH", "PYTHONPATH", "CMAKE_PREFIX_PATH",
                        "PKG_CONFIG_PATH", "Kokkos_ROOT")}
    env.update({"HOME": home, "XDG_CACHE_HOME": caches, "PARDRIFT_KOKKOS_CACHE": caches, "OMP_PROC_BIND": "false",
                "OMP_NUM_THREADS": "2"})

    failures = check_links(prefix, hidden, env)
    if failures:
        sys.exit("the installed tree reaches into the build or the Kokkos cache:\n  " + "\n  ".join(failures))

    corvane = os.path.join(prefix, "bin", "corvane")
    version = run([corvane, "--version"], env, scratch, "installed corvane --version")
    if "Kokkos" not in version:
        sys.exit(f"corvane --version does not name its Kokkos: {version}")
    print("corvane --version:", version.strip())

    job = os.path.join(source, "examples", "small.json")
    frames = os.path.join(scratch, "frames.npz")
    run([corvane, "run", job, "--count", "1", "--stdout", "null",
         "--set", f"FrameFileSink:frames.filename={frames}",
         "--set", f"FramePictureSink:picture.filename={os.path.join(scratch, 'small.png')}"],
        env, scratch, "a job of the installed corvane")
    listing = run([python3, "-c", "import numpy, sys; a = numpy.load(sys.argv[1]); "
                   "print(sum(int(numpy.count_nonzero(a[k])) for k in a.files if k.startswith('trace_samples_')))", frames],
                  env, scratch, "reading the installed runner's frames")
    if int(listing) == 0:
        sys.exit(f"the installed runner's frame archive {frames} holds no non-zero sample")
    print("job: frames written,", listing.strip(), "non-zero samples")

    site = python_site(prefix)
    if site is None:
        print("python: no module installed (the build has none)")
    else:
        penv = dict(env, PYTHONPATH=site)
        result = json.loads(run([python3, "-c", PYTHON_CHECK, job], penv, scratch, "the installed Python module"))
        if not inside(result["module"], [os.path.realpath(prefix)]) or result["traces"] == 0:
            sys.exit(f"the installed Python module misbehaves: {result}")
        print("python:", result)

    project = os.path.join(scratch, "outside")
    os.makedirs(project)
    with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
        f.write(OUTSIDE_CMAKE)
    with open(os.path.join(project, "main.cpp"), "w") as f:
        f.write(OUTSIDE_MAIN)
    run(["cmake", "-S", project, "-B", os.path.join(project, "build"), f"-DCMAKE_PREFIX_PATH={prefix}"],
        env, scratch, "configuring an outside project with find_package(CorvanePardrift)")
    run(["cmake", "--build", os.path.join(project, "build")], env, scratch, "building the outside project")
    words = run([os.path.join(project, "build", "uses_corvane"), job], env, scratch, "the outside program").split()
    # 37 ones summed by Kokkos; the unit Gaussian's mass within 2 sigma; the job's components.
    expected_mass = math.erf(2.0 / math.sqrt(2.0))
    with open(job) as f:
        ncomponents = len(json.load(f)["components"])
    if words[0] != "37" or abs(float(words[1]) - expected_mass) > 1e-9 or int(words[2]) != ncomponents:
        sys.exit(f"the outside program printed {words}, not 37 {expected_mass:.9f} {ncomponents}")
    print("outside CMake project:", " ".join(words))

    pkg_env = dict(env, PKG_CONFIG_PATH=os.path.join(prefix, "lib", "pkgconfig"))
    flags = run(["pkg-config", "--cflags", "--libs", "corvane-pardrift"], pkg_env, scratch, "pkg-config").split()
    source_file = os.path.join(scratch, "pc_main.cpp")
    with open(source_file, "w") as f:
        f.write(PKG_CONFIG_MAIN)
    program = os.path.join(scratch, "pc_main")
    run(["c++", "-std=c++17", source_file, "-o", program] + flags, pkg_env, scratch, "building with pkg-config")
    speed = float(run([program], env, scratch, "the pkg-config program"))
    if abs(speed - 0.0016) > 1e-12:
        sys.exit(f"the pkg-config program printed {speed}, not 0.0016 (1.6 mm/us in mm/ns)")
    print("pkg-config program:", speed)


def can_hide():
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return probe.returncode == 0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--hidden":
        # In a private mount namespace: empty folders over the hidden ones.
        prefix, source, python3, scratch = sys.argv[2:6]
        hidden = sys.argv[6:]
        for folder in hidden:
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=000", "none", folder], check=True)
            if os.listdir(folder):
                sys.exit(f"{folder} is still visible")
        checks(prefix, source, python3, scratch, hidden)
        return

    build, source, python3 = (os.path.realpath(a) for a in sys.argv[1:4])
    hidden = [build] + [os.path.realpath(a) for a in sys.argv[4:] if a]
    scratch = tempfile.mkdtemp(prefix="installed-tree-")
    try:
        prefix = os.path.join(scratch, "prefix")
        run(["cmake", "--install", build, "--prefix", prefix], dict(os.environ), scratch, "cmake --install")
        if can_hide():
            print("hiding", " and ".join(hidden), "in a private mount namespace")
            result = subprocess.run(["unshare", "-m", "--propagation", "private", python3, os.path.abspath(__file__),
                                     "--hidden", prefix, source, python3, scratch] + hidden, cwd=scratch)
            if result.returncode != 0:
                sys.exit(result.returncode)
        else:
            print("no private mount namespace here: the build and the Kokkos cache stay in place, unused")
            checks(prefix, source, python3, scratch, hidden)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
