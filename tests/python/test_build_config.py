"""A machine without a codec's development files is told which package to install."""

import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CMAKE = shutil.which("cmake")


@pytest.mark.skipif(CMAKE is None or not (ROOT / "CMakeLists.txt").exists(), reason="cmake or the sources are absent")
@pytest.mark.parametrize("package, debian", [("ZLIB", "zlib1g-dev"), ("BZip2", "libbz2-dev"),
                                             ("LibLZMA", "liblzma-dev")])
def test_missing_codec_names_its_debian_package(tmp_path, package, debian):
    result = subprocess.run([CMAKE, "-S", ROOT, "-B", tmp_path, f"-DCMAKE_DISABLE_FIND_PACKAGE_{package}=ON"],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode != 0
    named = [line for line in result.stderr.splitlines() if "install the Debian package" in line]
    assert len(named) == 1 and named[0].strip().endswith(f"install the Debian package {debian}")
