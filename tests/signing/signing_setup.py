"""What the tests of scripts/ship/sign and scripts/ship/check-launcher share, besides the fixtures in
conftest.py: running the scripts, and making throw-away tokens and copies of the release.
"""

import os
import shutil
import subprocess
import zipfile
from pathlib import Path

import pytest

TOP = f"Tumblewick-{os.environ['PROJECT_VERSION']}-win64"
SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
SO_PIN, PIN = "12345678", "87654321"

def run(arguments, cwd=None, env=None, check=True):
    result = subprocess.run(arguments, cwd=cwd, env={**os.environ, **(env or {})}, capture_output=True, text=True,
                            stdin=subprocess.DEVNULL, check=False)
    if check and result.returncode != 0:
        pytest.fail(f"{arguments[0]} failed:\n{result.stdout}\n{result.stderr}")
    return result


def software_token(folder, key):
    """A SoftHSM2 token labelled Shipper under folder that holds key, and its environment."""
    (folder / "tokens").mkdir(parents=True)
    config = folder / "softhsm2.conf"
    config.write_text(f"directories.tokendir = {folder / 'tokens'}\nobjectstore.backend = file\nlog.level = ERROR\n")
    environment = {"SOFTHSM2_CONF": str(config)}
    run(["softhsm2-util", "--init-token", "--free", "--label", "Shipper", "--so-pin", SO_PIN, "--pin", PIN],
        env=environment)
    pkcs8 = folder / "key.p8"
    run(["openssl", "pkcs8", "-topk8", "-nocrypt", "-in", key, "-out", pkcs8])
    run(["softhsm2-util", "--import", pkcs8, "--token", "Shipper", "--label", "signing", "--id", "01", "--pin", PIN],
        env=environment)
    pkcs8.unlink()
    return environment


def sign(checkout, arguments, env=None):
    return run(["scripts/ship/sign", *map(str, arguments)], cwd=checkout, env=env, check=False)


def check_launcher(checkout, *arguments):
    return run(["scripts/ship/check-launcher", *map(str, arguments)], cwd=checkout, check=False)


def copy_of_release(scratch):
    """A copy of the release tests' checkout, since these tests change its dist/, and CTest runs
    sessions of them at once."""
    released = Path(os.environ["RELEASED_CHECKOUT"])
    copy = scratch / "checkout"
    shutil.copytree(released, copy, symlinks=True,
                    ignore=lambda folder, names: ["build"] if Path(folder) == released else [])
    return copy


def copy_of_release_with_its_build(scratch):
    """A copy of the release, with the release's own launcher and build record where check-launcher
    keeps the build of a commit that it made: the same bytes as its build in a clone gives on this
    machine, which test_check_launcher.py tries, so that it is not made again."""
    copy = copy_of_release(scratch)
    commit = run(["git", "rev-parse", "HEAD"], cwd=copy).stdout.strip()
    kept = copy / "build" / "check-launcher" / commit
    kept.mkdir(parents=True)
    with zipfile.ZipFile(copy / "dist" / f"{TOP}.zip") as archive:
        for name in ("Tumblewick.exe", "BUILDINFO.txt"):
            (kept / name).write_bytes(archive.read(f"{TOP}/{name}"))
    return copy


def flip(data, offset):
    """data with the lowest bit of the byte at offset flipped."""
    changed = bytearray(data)
    changed[offset] ^= 0x01
    return bytes(changed)
