#!/usr/bin/env python3
"""`pip install .` as a user does it: Debian's Python makes a virtual
environment (with the system's packages, for NumPy), its pip installs the
checkout without any package index, and the installed module, imported from
another folder with no path set, simulates a track.

    pip_install.py SOURCE WORK PYTHON3

WORK keeps the CMake build folder between runs, so a second run builds only
what changed.
"""

import json
import os
import re
import shutil
import subprocess
import sys

CHECK = r"""
import json, sys
import numpy as np
import corvane
n = 400
s = np.linspace(0.0, 1.0, n)
frame = corvane.Job(sys.argv[1]).simulate({"x": 150.0 - 300.0 * s, "y": 190.0 - 180.0 * s, "z": 20.0 + 210.0 * s,
                                          "t": np.full(n, 100000.0), "q": np.full(n, -2000.0)})
print(json.dumps({"version": corvane.__version__, "module": corvane.__file__, "traces": len(frame.traces)}))
"""


def run(command, env, cwd, what):
    result = subprocess.run(command, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        sys.exit(f"{what} failed (exit {result.returncode}): {' '.join(command)}\n{result.stdout[-5000:]}")
    return result.stdout


def main():
    source, work, python3 = sys.argv[1:4]
    venv = os.path.join(work, "venv")
    shutil.rmtree(venv, ignore_errors=True)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "CORVANE_PLUGIN_PATH", "PIP_INDEX_URL",
                                                           "PIP_FIND_LINKS", "VIRTUAL_ENV")}
    run([python3, "-m", "venv", "--system-site-packages", venv], env, work, "python3 -m venv")
    pip_env = dict(env, CORVANE_PIP_BUILD_DIR=os.path.join(work, "build"), PIP_NO_INDEX="1",
                   PIP_DISABLE_PIP_VERSION_CHECK="1")
    log = run([os.path.join(venv, "bin", "pip"), "install", "--no-index", source], pip_env, work, "pip install .")
    print(log[-1500:])
    elsewhere = os.path.join(work, "elsewhere")
    os.makedirs(elsewhere, exist_ok=True)
    result = json.loads(run([os.path.join(venv, "bin", "python"), "-c", CHECK,
                             os.path.join(source, "examples", "small.json")],
                            dict(env, OMP_PROC_BIND="false", OMP_NUM_THREADS="2"), elsewhere,
                            "the pip-installed module").splitlines()[-1])
    print("installed module:", result)
    with open(os.path.join(source, "CMakeLists.txt")) as f:
        expected = re.search(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)", f.read()).group(1)
    if not result["module"].startswith(os.path.realpath(venv) + os.sep) and not result["module"].startswith(venv):
        sys.exit(f"corvane was imported from {result['module']}, not from the virtual environment {venv}")
    if result["version"] != expected or result["traces"] == 0:
        sys.exit(f"the pip-installed module misbehaves: {result} (version expected {expected})")
    shutil.rmtree(venv, ignore_errors=True)


if __name__ == "__main__":
    main()
