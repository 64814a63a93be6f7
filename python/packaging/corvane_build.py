"""The build backend behind "pip install .": configures and builds the
project with CMake, installs it into a staging folder laid out as the wheel
(the module in corvane/, its libraries and plug-ins in corvane/lib/, found
through run paths relative to the module), and packs that folder.

Only the standard library is used, so pip's isolated build environment needs
nothing downloaded. Settings (environment variables, or pip's
--config-settings KEY=VALUE with the lower-case key):

  PARDRIFT_KOKKOS / kokkos      openmp or debian (default: openmp when
                                scripts/build-kokkos has built it, else
                                Debian's Serial-only package)
  CORVANE_PIP_BUILD_DIR / build-dir
                                the CMake build folder (default build-pip in
                                the checkout, kept so that a second install
                                builds only what changed)
  CMAKE_BUILD_PARALLEL_LEVEL    parallel compile jobs (default: all CPUs)
"""

import base64
import hashlib
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NAME = "corvane"
# What the wheel leaves out of the staged install: the runner, headers and
# the files for building against the libraries (cmake --install gives those).
LEFT_OUT = (os.path.join(NAME, "lib", "cmake"), os.path.join(NAME, "lib", "pkgconfig"))


def _setting(config_settings, key, variable, default=None):
    if config_settings and config_settings.get(key):
        return config_settings[key]
    return os.environ.get(variable) or default


def _version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        match = re.search(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)", f.read())
    if not match:
        raise RuntimeError("corvane_build: no project VERSION in CMakeLists.txt")
    return match.group(1)


def _kokkos_choice(config_settings):
    chosen = _setting(config_settings, "kokkos", "PARDRIFT_KOKKOS")
    if chosen:
        return chosen
    prefix = subprocess.run([os.path.join(SOURCE, "scripts", "build-kokkos"), "--prefix"],
                            stdout=subprocess.PIPE, text=True).stdout.strip()
    return "openmp" if prefix and os.path.exists(os.path.join(prefix, ".pardrift-kokkos-complete")) else "debian"


def _run(command):
    print("corvane_build:", " ".join(command), file=sys.stderr, flush=True)
    subprocess.run(command, check=True, stdout=sys.stderr)


def _tag():
    impl = f"cp{sys.version_info.major}{sys.version_info.minor}"
    platform = re.sub(r"[^A-Za-z0-9]", "_", sysconfig.get_platform())
    return f"{impl}-{impl}-{platform}"


def _record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{arcname},sha256={digest},{len(data)}"


def get_requires_for_build_wheel(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = _version()
    kokkos = _kokkos_choice(config_settings)
    build = _setting(config_settings, "build-dir", "CORVANE_PIP_BUILD_DIR", os.path.join(SOURCE, "build-pip"))
    _run(["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
          f"-DPARDRIFT_KOKKOS={kokkos}", "-DPARDRIFT_BUILD_TESTS=OFF", "-DPARDRIFT_HEADER_CHECK=OFF",
          f"-DPython3_EXECUTABLE={sys.executable}", "-DPARDRIFT_PYTHON_INSTALL_DIR=.",
          f"-DCMAKE_INSTALL_LIBDIR={NAME}/lib"])
    _run(["cmake", "--build", build])
    staging = tempfile.mkdtemp(prefix="corvane-wheel-")
    try:
        _run(["cmake", "--install", build, "--prefix", staging, "--strip"])
        package = os.path.join(staging, NAME)
        if not any(n.startswith("_corvane") for n in os.listdir(package)):
            raise RuntimeError("corvane_build: CMake built no Python module (pybind11-dev and python3-dev are "
                               "needed: scripts/install-deps installs them)")
        wheel_name = f"{NAME}-{version}-{_tag()}.whl"
        dist_info = f"{NAME}-{version}.dist-info"
        metadata = (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {version}\n"
                    "Summary: Pardrift's liquid-argon TPC wire-signal simulation from Python\n"
                    "Requires-Python: >=3.9\nRequires-Dist: numpy\n")
        wheel = f"Wheel-Version: 1.0\nGenerator: corvane_build\nRoot-Is-Purelib: false\nTag: {_tag()}\n"
        records = []
        with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as whl:
            for top, dirs, files in os.walk(package):
                dirs.sort()
                for name in sorted(files):
                    path = os.path.join(top, name)
                    arcname = os.path.relpath(path, staging)
                    if arcname.startswith(LEFT_OUT) or name.endswith(".a") or "__pycache__" in arcname:
                        continue
                    if os.path.islink(path):
                        # Shared-library version links: the wheel holds the
                        # file under each name the loader looks for.
                        path = os.path.realpath(path)
                    with open(path, "rb") as f:
                        data = f.read()
                    info = zipfile.ZipInfo(arcname)
                    info.external_attr = (os.stat(path).st_mode & 0o777 | 0o100000) << 16
                    info.compress_type = zipfile.ZIP_DEFLATED
                    whl.writestr(info, data)
                    records.append(_record_line(arcname, data))
            for name, text in (("METADATA", metadata), ("WHEEL", wheel)):
                arcname = f"{dist_info}/{name}"
                whl.writestr(arcname, text)
                records.append(_record_line(arcname, text.encode()))
            records.append(f"{dist_info}/RECORD,,")
            whl.writestr(f"{dist_info}/RECORD", "\n".join(records) + "\n")
        return wheel_name
    finally:
        shutil.rmtree(staging, ignore_errors=True)
