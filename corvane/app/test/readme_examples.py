#!/usr/bin/env python3
"""Runs the README's shell blocks that call the runner (those without `make`)
and its Python blocks (after its `export PYTHONPATH=` lines), each exactly as
printed, in a scratch folder that holds `build` (this build) and `examples`
(the repository's) as the top of a checkout would. Fails when a block fails or when the README has no such block
left to run (the check would then pass without checking anything)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile


def fenced_blocks(text, language):
    return re.findall(r"^```" + language + r"\n(.*?)^```", text, re.S | re.M)


def main():
    readme, source_top, build_top, python = sys.argv[1:5]
    with open(readme) as f:
        text = f.read()
    shell = [b for b in fenced_blocks(text, "sh") if "build/bin/corvane" in b and not re.search(r"\bmake\b", b)]
    snippets = fenced_blocks(text, "python")
    if not shell or not snippets:
        sys.exit(f"{readme}: no runnable `corvane` block or Python block found")
    examples = os.path.join(source_top, "examples")
    before = set(os.listdir(examples))
    scratch = tempfile.mkdtemp(prefix="readme-examples-")
    try:
        os.symlink(build_top, os.path.join(scratch, "build"))
        os.symlink(examples, os.path.join(scratch, "examples"))
        runs = [(["bash", "-euo", "pipefail", "-c", block], block) for block in shell]
        # The Python blocks run after the README's own "export PYTHONPATH=..."
        # lines, so the one documented path is the one tested.
        setup = "".join(line + "\n" for b in fenced_blocks(text, "sh") for line in b.splitlines()
                        if line.startswith("export PYTHONPATH="))
        runs += [(["bash", "-euo", "pipefail", "-c", setup + 'exec "$0" -c "$1"', python, block], block)
                 for block in snippets]
        for command, block in runs:
            result = subprocess.run(command, cwd=scratch, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            if result.returncode != 0:
                sys.exit(f"README block failed with exit code {result.returncode}:\n{block}\n"
                         f"--- stdout\n{result.stdout[-4000:]}\n--- stderr\n{result.stderr[-4000:]}")
            print(f"ran:\n{block}{result.stdout[-2000:]}{result.stderr[-2000:]}")
        leftovers = [e for e in os.listdir(scratch) if e not in ("build", "examples", "out")]
        leftovers += [os.path.join("examples", e) for e in set(os.listdir(examples)) - before]
        if leftovers:
            sys.exit(f"README commands wrote outside out/: {sorted(leftovers)}")
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
