#!/usr/bin/python3
"""Makes the throw-away keys that the signing sessions share, once for all of them: a root that the
tests trust, three that they do not, the certificates these issued and PKCS#12 files of them, in FOLDER, with
FOLDER/keys.json naming each. CTest runs it as a fixture before the sessions, and removes FOLDER
after them.

Usage: make_keys.py FOLDER
"""

import json
import shutil
import subprocess
import sys
from pathlib import Path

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


def run(arguments):
    result = subprocess.run(arguments, capture_output=True, text=True, stdin=subprocess.DEVNULL, check=False)
    if result.returncode != 0:
        raise SystemExit(f"{arguments[0]} failed:\n{result.stdout}\n{result.stderr}")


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


def make(folder):
    """The keys, certificates and PKCS#12 files, by the names the tests know them by."""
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


def main():
    if sys.argv[1:] in (["-h"], ["--help"]):
        print(__doc__.strip())
        return 0
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    folder = Path(sys.argv[1]).resolve()
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    made = make(folder)
    (folder / "keys.json").write_text(json.dumps(
        {name: str(path.relative_to(folder)) if isinstance(path, Path) else [str(part.relative_to(folder))
                                                                            for part in path]
         for name, path in made.items()}, indent=1), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
