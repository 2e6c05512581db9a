"""The fixtures that the tests of scripts/ship/sign and scripts/ship/check-launcher share: throw-away keys
made here (a PKCS#12 file, a SoftHSM2 token reached through the PKCS#11 engine), a time-stamping
server on the loopback address, and the release of a copy of the sources that the release tests
committed in a repository of their own and released from nothing with scripts/ship/release. Each test
file gives that copy as its own `checkout` fixture, which these take.
"""

import shutil
import tempfile
import zipfile
from pathlib import Path

import pytest

from signing_setup import (PIN, SOFTHSM_MODULE, TOP, certificate, pkcs12, pkcs12_beyond_openssl, run, sign,
                           software_token)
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
def keys(scratch):
    """The throw-away root, certificates and PKCS#12 files."""
    folder = scratch / "keys"
    folder.mkdir()
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", folder / "root.key",
         "-out", folder / "root.pem", "-days", "30", "-subj", "/O=Tumblewick tests/CN=Test Root",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    made = {"root": folder / "root.pem"}
    made["signer key"], made["signer"] = certificate(folder, "Shipper", "code_signing", folder)
    made["p12"] = pkcs12(folder, "shipper", made["signer key"], made["signer"], folder)
    key, pem = certificate(folder, "Web Server", "web_server", folder)
    made["web p12"] = pkcs12(folder, "web", key, pem, folder)
    key, pem = certificate(folder, "Expired", "code_signing", folder, dates=("20200101000000Z", "20200201000000Z"))
    made["expired p12"] = pkcs12(folder, "expired", key, pem, folder)
    made["other key"], made["other"] = certificate(folder, "Other Shipper", "code_signing", folder)
    made["tsa key"], made["tsa"] = certificate(folder, "Time Stamps", "time_stamping", folder)
    # A serial number of 16 bytes or fewer, as many public authorities give.
    key, pem = certificate(folder, "Short Serial", "code_signing", folder, serial=0x1234)
    made["short serial p12"] = pkcs12(folder, "short-serial", key, pem, folder)
    key, pem = certificate(folder, "Elliptic", "code_signing", folder,
                           new_key=("ec", "-pkeyopt", "ec_paramgen_curve:P-256"))
    made["ec p12"] = pkcs12(folder, "elliptic", key, pem, folder)
    key, pem = certificate(folder, "Code Indexing", "code_indexing", folder)
    made["indexing p12"] = pkcs12(folder, "indexing", key, pem, folder)
    # A root the tests never trust, and one with the trusted root's name but another key.
    for root, subject in (("stranger root", "/O=Strangers/CN=Stranger Root"),
                          ("look-alike root", "/O=Tumblewick tests/CN=Test Root")):
        stem = root.replace(" ", "-")
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", folder / f"{stem}.key",
             "-out", folder / f"{stem}.pem", "-days", "30", "-subj", subject,
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    made["stranger key"], made["stranger"] = certificate(folder, "Stranger", "code_signing", folder,
                                                         root="stranger-root")
    # A root whose name holds what a name comparison that normalises text may reject: an emoji, a
    # currency sign, Hebrew beside Latin, a private-use character.
    run(["openssl", "req", "-utf8", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", folder / "odd-root.key",
         "-out", folder / "odd-root.pem", "-days", "30", "-subj", "/O=Tumblewick tests/CN=Root \U0001F3AE \u20b9 "
         "\u05e2\u05d1\u05e8\u05d9\u05ea and Latin \ue000", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    made["odd key"], made["odd"] = certificate(folder, "Odd Issuer", "code_signing", folder, root="odd-root")
    made["authorities"] = folder / "authorities.pem"
    made["authorities"].write_text(made["root"].read_text() + (folder / "odd-root.pem").read_text(encoding="utf-8"))
    key, pem = certificate(folder, "Encipherment", "key_encipherment", folder)
    made["encipherment p12"] = pkcs12(folder, "encipherment", key, pem, folder)
    made["encipherment key"], made["encipherment"] = key, pem
    key, pem = certificate(folder, "No Usage", "no_extended_usage", folder)
    made["no usage p12"] = pkcs12(folder, "no-usage", key, pem, folder)
    made["web key"], made["web"] = certificate(folder, "Web Only", "web_server", folder)
    made["empty password p12"] = pkcs12(folder, "empty-password", made["signer key"], made["signer"], folder, "")
    made["long password p12"] = pkcs12(folder, "long-password", made["signer key"], made["signer"], folder,
                                       "ü" * 511 + "x")  # 1023 bytes, the most OpenSSL takes
    made["no key p12"] = pkcs12(folder, "no-key", None, made["signer"], folder)
    made["longest password p12"] = pkcs12_beyond_openssl(folder, "longest-password", made["signer key"],
                                                          made["signer"], "ü" * 2047 + "x")  # 4095 bytes
    for name, pem in (("chain", made["signer"]), ("other chain", made["other"])):
        made[name] = folder / f"{name.replace(' ', '-')}.pem"
        made[name].write_text(pem.read_text() + made["root"].read_text())
    made["root first chain"] = folder / "root-first-chain.pem"
    made["root first chain"].write_text(made["root"].read_text() + made["signer"].read_text())
    return made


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
