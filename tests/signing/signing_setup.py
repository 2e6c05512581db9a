"""What the tests of scripts/ship/sign and scripts/ship/check-launcher share, besides the fixtures in
conftest.py: running the scripts, and making throw-away certificates and tokens.
"""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

TOP = f"Tumblewick-{os.environ['PROJECT_VERSION']}-win64"
SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
SO_PIN, PIN = "12345678", "87654321"

EXTENSIONS = """
[code_signing]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
[web_server]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
[code_indexing]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = msCodeInd
[key_encipherment]
basicConstraints = CA:FALSE
keyUsage = critical, keyEncipherment
extendedKeyUsage = codeSigning
[no_extended_usage]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
[time_stamping]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
"""


def run(arguments, cwd=None, env=None, check=True):
    result = subprocess.run(arguments, cwd=cwd, env={**os.environ, **(env or {})}, capture_output=True, text=True,
                            stdin=subprocess.DEVNULL, check=False)
    if check and result.returncode != 0:
        pytest.fail(f"{arguments[0]} failed:\n{result.stdout}\n{result.stderr}")
    return result


def certificate(folder, name, extension, ca, days=30, dates=None, serial=None, root="root", new_key=("rsa:2048",)):
    """A key and a certificate for it, issued by the test's root with the named extensions."""
    stem = name.encode("ascii", "replace").decode().replace("?", "_").replace(" ", "-")
    key, request, pem = folder / f"{stem}.key", folder / f"{stem}.csr", folder / f"{stem}.pem"
    run(["openssl", "req", "-utf8", "-newkey", *new_key, "-nodes", "-keyout", key, "-out", request,
         "-subj", f"/O=Tumblewick tests/CN={name}"])
    if dates:
        # An expired certificate: openssl ca sets both dates where openssl x509 cannot.
        database = folder / f"{name}.index"
        database.write_text("")
        config = folder / f"{name}.cnf"
        config.write_text(f"[ca]\ndefault_ca = test\n[test]\ndatabase = {database}\nnew_certs_dir = {folder}\n"
                          f"serial = {folder / 'serial'}\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                          f"[any]\ncommonName = supplied\n{EXTENSIONS}")
        (folder / "serial").write_text("1000\n")
        run(["openssl", "ca", "-batch", "-config", config, "-cert", ca / "root.pem", "-keyfile", ca / "root.key",
             "-in", request, "-out", pem, "-extensions", extension, "-startdate", dates[0], "-enddate", dates[1],
             "-notext"])
    else:
        extensions = folder / "extensions.cnf"
        extensions.write_text(EXTENSIONS)
        run(["openssl", "x509", "-req", "-in", request, "-CA", ca / f"{root}.pem", "-CAkey", ca / f"{root}.key",
             *(["-set_serial", str(serial)] if serial else ["-CAcreateserial"]), "-out", pem, "-days", str(days),
             "-extfile", extensions, "-extensions", extension])
    return key, pem


def pkcs12(folder, name, key, pem, ca, secret=None):
    """A PKCS#12 file of the key and certificate, and a file that holds its password, by default
    one of its own; with key None, one that holds the certificates alone."""
    path, password = folder / f"{name}.p12", folder / f"{name}.password"
    secret = f"password of {name}" if secret is None else secret
    password.write_text(f"{secret}\n", encoding="utf-8")
    # An empty -passout file reads as no password at all: pass: gives the empty one.
    passout = f"file:{password}" if secret else "pass:"
    run(["openssl", "pkcs12", "-export", *(["-inkey", key] if key else ["-nokeys"]), "-in", pem,
         "-certfile", ca / "root.pem", "-out", path, "-passout", passout])
    return path, password


def pkcs12_beyond_openssl(folder, name, key, pem, secret):
    """A PKCS#12 file with a password longer than OpenSSL's -passout takes, made with
    python3-cryptography, and a file that holds its password."""
    from cryptography import x509
    from cryptography.hazmat.primitives.serialization import BestAvailableEncryption, load_pem_private_key
    from cryptography.hazmat.primitives.serialization import pkcs12 as made
    path, password = folder / f"{name}.p12", folder / f"{name}.password"
    password.write_text(f"{secret}\n", encoding="utf-8")
    path.write_bytes(made.serialize_key_and_certificates(
        name.encode(), load_pem_private_key(key.read_bytes(), None), x509.load_pem_x509_certificate(pem.read_bytes()),
        None, BestAvailableEncryption(secret.encode("utf-8"))))
    return path, password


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
