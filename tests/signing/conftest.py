"""The fixtures that the tests of scripts/ship/sign and scripts/ship/check-launcher share: the throw-away
keys that make_keys.py made for every session (PKCS#12 files, and a SoftHSM2 token made here and
reached through the PKCS#11 engine), a time-stamping server on the loopback address, and the release of a copy of the sources that the release tests
committed in a repository of their own and released from nothing with scripts/ship/release. Each test
file gives that copy as its own `checkout` fixture, which these take.
"""

import json
import os
import shutil
import tempfile
import zipfile
from pathlib import Path

import pytest

from signing_setup import PIN, SOFTHSM_MODULE, TOP, run, sign, software_token
from timestamp_server import TimestampServer


@pytest.fixture(scope="session")
def scratch():
    root = Path(tempfile.mkdtemp(prefix="tw-signing-", dir="/tmp"))
    yield root
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="session")
def commit(checkout):
    return run(["git", "rev-parse", "HEAD"], cwd=checkout).stdout.strip()


@pytest.fixture(scope="session")
def keys():
    """The throw-away root, certificates and PKCS#12 files that make_keys.py made for every session."""
    folder = Path(os.environ["SIGNING_KEYS"])
    made = json.loads((folder / "keys.json").read_text(encoding="utf-8"))
    return {name: (folder / made_as if isinstance(made_as, str) else tuple(folder / part for part in made_as))
            for name, made_as in made.items()}


@pytest.fixture(scope="session")
def token(scratch, keys):
    """A SoftHSM2 token labelled Shipper that holds the signer's key, and the PIN file."""
    folder = scratch / "softhsm"
    environment = software_token(folder, keys["signer key"])
    pin = folder / "pin"
    pin.write_text(PIN + "\n")
    return environment, pin


@pytest.fixture(scope="session")
def tsa(scratch, keys):
    folder = scratch / "tsa"
    folder.mkdir()
    (folder / "serial").write_text("01\n")
    config = folder / "tsa.cnf"
    config.write_text(f"[tsa]\ndefault_tsa = test\n[test]\nserial = {folder / 'serial'}\ncrypto_device = builtin\n"
                      f"signer_cert = {keys['tsa']}\ncerts = {keys['root']}\nsigner_key = {keys['tsa key']}\n"
                      "signer_digest = sha256\ndefault_policy = 1.2.3.4.1\ndigests = sha256, sha384, sha512\n"
                      "accuracy = secs:1\nordering = yes\ntsa_name = yes\ness_cert_id_alg = sha256\n")
    with TimestampServer(config) as server:
        yield server


@pytest.fixture(scope="session")
def release(checkout):
    """The release's bytes before any signing."""
    return {path.name: path.read_bytes() for path in (checkout / "dist").iterdir() if path.is_file()}


@pytest.fixture(scope="session")
def signed_by_file(checkout, keys, tsa, release, scratch):
    """dist/signed/ after signing with the PKCS#12 file and a time stamp, kept aside."""
    path, password = keys["p12"]
    before = tsa.queries
    result = sign(checkout, ["--pkcs12", path, "--password-file", password, "--timestamp", tsa.url,
                             "--url", "https://tumblewick.example/", "--ca-file", keys["root"]])
    assert result.returncode == 0, result.stdout + result.stderr
    assert tsa.queries > before, "the time-stamping server was asked"
    kept = scratch / "signed by file"
    shutil.move(checkout / "dist" / "signed", kept)
    return kept, result


@pytest.fixture(scope="session")
def signed_by_token(checkout, keys, token, signed_by_file, scratch):
    environment, pin = token
    result = sign(checkout, ["--pkcs11-module", SOFTHSM_MODULE, "--key", "pkcs11:token=Shipper;object=signing",
                             "--certs", keys["chain"], "--pin-file", pin, "--ca-file", keys["root"],
                             "--description", "Our Game Launcher"], env=environment)
    assert result.returncode == 0, result.stdout + result.stderr
    kept = scratch / "signed by token"
    shutil.move(checkout / "dist" / "signed", kept)
    return kept, result


@pytest.fixture(scope="session")
def release_exe(release, scratch):
    path = scratch / "release" / "Tumblewick.exe"
    path.parent.mkdir()
    archive = scratch / "release" / "release.zip"
    archive.write_bytes(release[f"{TOP}.zip"])
    with zipfile.ZipFile(archive) as opened:
        path.write_bytes(opened.read(f"{TOP}/Tumblewick.exe"))
    return path
