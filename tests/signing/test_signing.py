"""scripts/sign and scripts/check-launcher, with throw-away keys made here: a PKCS#12 file, a
SoftHSM2 token reached through the PKCS#11 engine, and a time-stamping server on the loopback
address. They run in a copy of the sources that the release tests committed in a repository of its
own and released from nothing with scripts/release.
"""

import ctypes
import hashlib
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import zipfile
from pathlib import Path

import pefile
import pytest
from asn1crypto import cms, x509
from asn1crypto import pem as armor

from timestamp_server import TimestampServer

SOURCE = Path(os.environ["SOURCE_DIR"])
STAND_IN_PLAYER = Path(os.environ["STAND_IN_PLAYER"])
WINEPREFIX = os.environ["WINEPREFIX"]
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


@pytest.fixture(scope="session")
def scratch():
    root = Path(tempfile.mkdtemp(prefix="tw-signing-", dir="/tmp"))
    yield root
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="session")
def checkout(scratch):
    """The sources as they stand, committed in a repository of their own and released: a copy of the
    release tests' one, since these tests change its dist/, and CTest runs two sessions of them at once."""
    released = Path(os.environ["RELEASED_CHECKOUT"])
    copy = scratch / "checkout"
    shutil.copytree(released, copy, symlinks=True,
                    ignore=lambda folder, names: ["build"] if Path(folder) == released else [])
    return copy


@pytest.fixture(scope="session")
def commit(checkout):
    return run(["git", "rev-parse", "HEAD"], cwd=checkout).stdout.strip()


def certificate(folder, name, extension, ca, days=30, dates=None, serial=None, root="root", new_key=("rsa:2048",)):
    """A key and a certificate for it, issued by the test's root with the named extensions."""
    key, request, pem = folder / f"{name}.key", folder / f"{name}.csr", folder / f"{name}.pem"
    run(["openssl", "req", "-newkey", *new_key, "-nodes", "-keyout", key, "-out", request,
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


def pkcs12(folder, name, key, pem, ca):
    path, password = folder / f"{name}.p12", folder / f"{name}.password"
    password.write_text(f"password of {name}\n")
    run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", pem, "-certfile", ca / "root.pem", "-out", path,
         "-passout", f"file:{password}"])
    return path, password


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


def destroy_public_keys(config):
    """Removes every public-key object from the one token under config, through PKCS#11 itself:
    a card that holds only the private key and the certificate."""
    ulong, environment = ctypes.c_ulong, os.environ.get("SOFTHSM2_CONF")
    os.environ["SOFTHSM2_CONF"] = str(config)

    class Attribute(ctypes.Structure):
        _fields_ = [("type", ulong), ("value", ctypes.c_void_p), ("length", ulong)]

    def call(name, *arguments):
        assert getattr(module, name)(*arguments) == 0, name

    module = ctypes.CDLL(SOFTHSM_MODULE)
    call("C_Initialize", None)
    try:
        count, session = ulong(8), ulong()
        slots = (ulong * 8)()
        call("C_GetSlotList", ctypes.c_ubyte(1), slots, ctypes.byref(count))
        # The initialized token's slot comes first; SoftHSM2 adds an empty one after it.
        call("C_OpenSession", ulong(slots[0]), ulong(0x6), None, None, ctypes.byref(session))  # serial, read-write
        call("C_Login", session, ulong(1), PIN.encode(), ulong(len(PIN)))  # the user
        public_key_class = ulong(2)  # CKO_PUBLIC_KEY
        template = Attribute(0, ctypes.cast(ctypes.byref(public_key_class), ctypes.c_void_p),
                             ctypes.sizeof(public_key_class))  # CKA_CLASS
        handles, found = (ulong * 8)(), ulong()
        call("C_FindObjectsInit", session, ctypes.byref(template), ulong(1))
        call("C_FindObjects", session, handles, ulong(8), ctypes.byref(found))
        call("C_FindObjectsFinal", session)
        assert found.value == 1, "the token held one public key"
        call("C_DestroyObject", session, ulong(handles[0]))
    finally:
        module.C_Finalize(None)
        if environment is None:
            os.environ.pop("SOFTHSM2_CONF")
        else:
            os.environ["SOFTHSM2_CONF"] = environment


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


@pytest.fixture(scope="session")
def token_without_public_key(scratch, keys):
    environment = software_token(scratch / "softhsm-private-only", keys["signer key"])
    destroy_public_keys(environment["SOFTHSM2_CONF"])
    return environment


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


def sign(checkout, arguments, env=None):
    return run(["scripts/sign", *map(str, arguments)], cwd=checkout, env=env, check=False)


def check_launcher(checkout, *arguments):
    return run(["scripts/check-launcher", *map(str, arguments)], cwd=checkout, check=False)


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
    shutil.copytree(checkout / "dist" / "signed", kept)
    return kept, result


@pytest.fixture(scope="session")
def signed_by_token(checkout, keys, token, signed_by_file, scratch):
    environment, pin = token
    result = sign(checkout, ["--pkcs11-module", SOFTHSM_MODULE, "--key", "pkcs11:token=Shipper;object=signing",
                             "--certs", keys["chain"], "--pin-file", pin, "--ca-file", keys["root"]], env=environment)
    assert result.returncode == 0, result.stdout + result.stderr
    kept = scratch / "signed by token"
    shutil.copytree(checkout / "dist" / "signed", kept)
    return kept, result


def test_signing_with_a_pkcs12_file_and_a_time_stamp(checkout, signed_by_file, release, keys):
    kept, result = signed_by_file
    assert sorted(path.name for path in kept.iterdir()) == ["SHA256SUMS", f"{TOP}-signed.zip", "Tumblewick.exe"]
    sums = run(["sha256sum", "-c", "SHA256SUMS"], cwd=kept, check=False)
    assert sums.returncode == 0, sums.stdout
    verified = run(["osslsigncode", "verify", "-CAfile", keys["root"], "-TSA-CAfile", keys["root"],
                    "-in", kept / "Tumblewick.exe"], check=False)
    assert verified.returncode == 0, verified.stdout
    assert "No time stamp" not in result.stdout
    checked = check_launcher(checkout, "--ca-file", keys["root"], kept / "Tumblewick.exe")
    assert checked.returncode == 0, checked.stdout
    assert "plus a signature" in checked.stdout and "(RFC 3161)" in checked.stdout
    assert "CN=Shipper,O=Tumblewick tests" in checked.stdout and "SHA256" in checked.stdout


def test_signing_with_a_token_without_a_time_stamp(checkout, signed_by_token, keys):
    kept, result = signed_by_token
    assert "No time stamp: the signature stops being valid when the certificate expires" in result.stdout
    checked = check_launcher(checkout, "--ca-file", keys["root"], kept / "Tumblewick.exe")
    assert checked.returncode == 0, checked.stdout
    assert "time stamp: none" in checked.stdout


def test_the_signed_archive_differs_from_the_release_only_in_the_exe(signed_by_file, release, scratch):
    kept, _ = signed_by_file
    signed_exe = (kept / "Tumblewick.exe").read_bytes()
    with zipfile.ZipFile(kept / f"{TOP}-signed.zip") as archive:
        signed_entries = [(i.filename, i.date_time, i.external_attr, i.extra) for i in archive.infolist()]
        assert archive.read(f"{TOP}/Tumblewick.exe") == signed_exe
        signed_files = {name: archive.read(name) for name in archive.namelist()}
    released = scratch / "release.zip"
    released.write_bytes(release[f"{TOP}.zip"])
    with zipfile.ZipFile(released) as archive:
        entries = [(i.filename, i.date_time, i.external_attr, i.extra) for i in archive.infolist()]
        files = {name: archive.read(name) for name in archive.namelist()}
    assert signed_entries == entries, "names, order, times, modes and extra fields"
    assert {name for name in files if files[name] != signed_files[name]} == {f"{TOP}/Tumblewick.exe"}


def test_the_release_is_left_as_it_was(checkout, signed_by_file, signed_by_token, release):
    # Both signings ran, and each ran check-launcher, which builds in a clone of its own.
    now = {path.name: path.read_bytes() for path in (checkout / "dist").iterdir() if path.is_file()}
    assert now == release


@pytest.fixture(scope="session")
def release_exe(release, scratch):
    path = scratch / "release" / "Tumblewick.exe"
    path.parent.mkdir()
    archive = scratch / "release" / "release.zip"
    archive.write_bytes(release[f"{TOP}.zip"])
    with zipfile.ZipFile(archive) as opened:
        path.write_bytes(opened.read(f"{TOP}/Tumblewick.exe"))
    return path


def test_check_launcher_finds_the_build_in_each(checkout, commit, release_exe, signed_by_file, scratch, keys):
    kept, _ = signed_by_file
    archived = scratch / "archived" / "Tumblewick.exe"
    archived.parent.mkdir()
    with zipfile.ZipFile(kept / f"{TOP}-signed.zip") as archive:
        archived.write_bytes(archive.read(f"{TOP}/Tumblewick.exe"))
    for exe, verdict in ((release_exe, f"the same bytes as the release build of commit {commit}"),
                         (kept / "Tumblewick.exe", f"the release build of commit {commit} plus a signature"),
                         (archived, f"the release build of commit {commit} plus a signature")):
        checked = check_launcher(checkout, "--ca-file", keys["root"], exe)
        assert (checked.returncode, verdict in checked.stdout) == (0, True), checked.stdout


def flip(data, offset):
    changed = bytearray(data)
    changed[offset] ^= 0x01
    return bytes(changed)


def certificate_table(data):
    """The certificate-table entry's place and the signature in the table, as a ContentInfo."""
    entry = pefile.PE(data=data, fast_load=True).OPTIONAL_HEADER.DATA_DIRECTORY[4]
    length = struct.unpack_from("<I", data, entry.VirtualAddress)[0]
    return entry, cms.ContentInfo.load(data[entry.VirtualAddress + 8:entry.VirtualAddress + length])


def one_entry(der, length=None):
    padded = (8 + len(der) + 7) // 8 * 8
    return struct.pack("<IHH", length or padded, 0x0200, 2) + der + bytes(padded - 8 - len(der))


def with_table(data, table, size=None):
    entry, _ = certificate_table(data)
    out = bytearray(data[:entry.VirtualAddress]) + table
    struct.pack_into("<II", out, entry.get_file_offset(), entry.VirtualAddress, len(table) if size is None else size)
    return bytes(out)


def with_signature(data, change):
    """data with its signature changed by change(the ContentInfo's SignedData, its SignerInfo)."""
    _, info = certificate_table(data)
    change(info["content"], info["content"]["signer_infos"][0])
    return with_table(data, one_entry(info.dump()))


def forged_certificate(keys, folder, issued_by_look_alike):
    """A certificate with the signer's serial number that names the official publisher: issued by
    a root with the trusted root's name, or by itself."""
    serial = x509.Certificate.load(armor.unarmor(keys["signer"].read_bytes())[2]).serial_number
    key, made = folder / "forged.key", folder / "forged.pem"
    subject = "/O=Tumblewick Project/CN=Tumblewick Official Release"
    if issued_by_look_alike:
        run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", folder / "forged.csr",
             "-subj", subject])
        root = keys["root"].parent
        run(["openssl", "x509", "-req", "-in", folder / "forged.csr", "-CA", root / "look-alike-root.pem",
             "-CAkey", root / "look-alike-root.key", "-set_serial", str(serial), "-out", made, "-days", "30"])
    else:
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", made, "-days", "30",
             "-subj", subject, "-set_serial", str(serial)])
    return x509.Certificate.load(armor.unarmor(made.read_bytes())[2])


def put_first(certificate):
    def change(signed_data, _signer):
        signed_data["certificates"] = cms.CertificateSet(
            [cms.CertificateChoices(name="certificate", value=certificate), *signed_data["certificates"]])
    return change


def nested(folder, data, name, key, pem, *options):
    """data with a signature by the key nested in its signature."""
    unnested, out = folder / f"{name}.exe", folder / f"{name}-nested.exe"
    unnested.write_bytes(data)
    run(["osslsigncode", "sign", "-h", "sha256", "-certs", pem, "-key", key, "-nest", *options, "-in", unnested,
         "-out", out])
    return out.read_bytes()


def nested_copies(count):
    """A change that nests count copies of the signature in itself."""
    def change(signed_data, signer):
        copy = cms.ContentInfo({"content_type": "signed_data",
                                "content": cms.SignedData.load(signed_data.untag().dump())})
        signer["unsigned_attrs"] = cms.CMSAttributes([{"type": "microsoft_nested_signature", "values": [copy] * count}])
    return change


def test_check_launcher_tells_each_change_apart(checkout, release_exe, signed_by_file, signed_by_token, scratch, keys,
                                                tsa):
    signed = (signed_by_file[0] / "Tumblewick.exe").read_bytes()
    # Without a time stamp, the signer's signature value ends the table, before at most seven
    # bytes of padding: a byte there is one that every verifier reads.
    untimed = (signed_by_token[0] / "Tumblewick.exe").read_bytes()
    unsigned = release_exe.read_bytes()
    image = pefile.PE(data=unsigned)
    text = next(s for s in image.sections if s.Name.startswith(b".text"))
    version = next(kind for kind in image.DIRECTORY_ENTRY_RESOURCE.entries if kind.id == 16)
    version_data = version.directory.entries[0].directory.entries[0].data.struct
    version_offset = image.get_offset_from_rva(version_data.OffsetToData) + 40
    folder = scratch / "changed"
    folder.mkdir()
    _, signature = certificate_table(signed)
    der = signature.dump()
    time_stamp = [attribute for attribute in signature["content"]["signer_infos"][0]["unsigned_attrs"]]

    def time_stamped_by_another(_signed_data, signer):
        signer["unsigned_attrs"] = cms.CMSAttributes(time_stamp)

    cases = [  # (name, bytes, exit code, what the output says)
        ("a byte of .text", flip(signed, text.PointerToRawData + 16), 1, "in section .text"),
        ("a byte of the version record", flip(unsigned, version_offset), 1, "in the version record"),
        ("a byte of the signature", flip(untimed, len(untimed) - 40), 1, "verifies:   NO"),
        ("the signed exe cut short", signed[:-100], 1, "the file is cut short"),
        ("the unsigned exe cut short", unsigned[:1000], 1, "cut short"),
        ("bytes after the build", unsigned + b"\0" * 16, 1, "bytes more than the build"),
        ("a text file", b"not a program\n", 1, "first differs at offset 0x0"),
        ("the checksum field alone", flip(unsigned, image.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")),
         0, "apart from the checksum field"),
        ("a look-alike certificate with the signer's issuer and serial number first",
         with_signature(signed, put_first(forged_certificate(keys, folder, True))), 1, "its signer is ambiguous"),
        ("a self-made certificate with the signer's serial number first",
         with_signature(signed, put_first(forged_certificate(keys, folder, False))), 0,
         "signer:     CN=Shipper,O=Tumblewick tests"),
        ("the signer's certificate twice, as a chain file that names it twice makes it",
         with_signature(untimed, put_first(x509.Certificate.load(armor.unarmor(keys["signer"].read_bytes())[2]))), 0,
         "signer:     CN=Shipper,O=Tumblewick tests"),
        ("a payload inside the entry", with_table(signed, one_entry(der, len(one_entry(der)) + 64) + bytes(64)), 1,
         "its length field says"),
        ("a payload after the entry", with_table(signed, one_entry(der) + b"payload!"), 1,
         "where the table must hold exactly one entry"),
        ("a second entry", with_table(signed, one_entry(der) * 2), 1, "where the table must hold exactly one entry"),
        ("bytes after the table", signed + bytes(8), 1, "after the certificate table"),
        ("an entry of another type", with_table(signed, one_entry(der)[:6] + b"\1\0" + one_entry(der)[8:]), 1,
         "type 1, where 2"),
        ("a nested signature that does not verify",
         nested(folder, signed, "stranger", keys["stranger key"], keys["stranger"]), 1,
         "Nested signature 1:"),
        ("a nested signature that verifies", nested(folder, untimed, "other", keys["other key"], keys["other"]), 0,
         "signer:     CN=Other Shipper,O=Tumblewick tests"),
        ("more signatures than are verified", with_signature(untimed, nested_copies(32)), 2,
         "more than 32 signatures"),
        ("a time stamp on the nested signature alone",
         nested(folder, untimed, "stamped", keys["other key"], keys["other"], "-ts", tsa.url), 0,
         "time stamp: none"),
        ("another signature's time stamp", with_signature(untimed, time_stamped_by_another), 1,
         "its time stamp does not verify"),
    ]
    for number, (name, data, code, says) in enumerate(cases):
        path = folder / f"{number}.exe"
        path.write_bytes(data)
        checked = check_launcher(checkout, "--ca-file", keys["root"], path)
        assert (checked.returncode, says in checked.stdout, "Traceback" in checked.stdout + checked.stderr) == \
               (code, True, False), f"{name}:\n{checked.stdout}{checked.stderr}"
        if "nested" in name:
            outer, inner = checked.stdout.split("Nested signature 1:")
            assert "verifies:   yes" in outer and f"verifies:   {'yes' if code == 0 else 'NO'}" in inner, name
            if "time stamp" in name:
                assert ("RFC 3161" in inner, "RFC 3161" in outer) == (True, False), name


def test_check_launcher_tells_header_changes_apart(checkout, release_exe, scratch, keys):
    unsigned = release_exe.read_bytes()
    image = pefile.PE(data=unsigned, fast_load=True)
    header = image.OPTIONAL_HEADER

    def byte(data, offset, value):
        return data[:offset] + bytes([value]) + data[offset + 1:]

    cases = [  # (the offset of a byte, its new value, exit code)
        (header.get_field_absolute_offset("NumberOfRvaAndSizes"), 2, 1),
        (image.FILE_HEADER.get_field_absolute_offset("SizeOfOptionalHeader"), 0, 1),
        (image.FILE_HEADER.get_field_absolute_offset("NumberOfSections"), 0xFF, 1),
        (image.DOS_HEADER.get_field_absolute_offset("e_lfanew"), unsigned[0x3C] + 8, 1),
        (header.get_field_absolute_offset("Magic") + 1, 0x01, 1),  # PE32+ made PE32
        (image.sections[0].get_field_absolute_offset("PointerToRawData") + 1, 0xFF, 1),
        (header.get_field_absolute_offset("CheckSum"), 0x5A, 0),
    ]
    folder = scratch / "headers"
    folder.mkdir()
    for number, (offset, value, code) in enumerate(cases):
        path = folder / f"{number}.exe"
        path.write_bytes(byte(unsigned, offset, value))
        checked = check_launcher(checkout, "--ca-file", keys["root"], path)
        says = "apart from the checksum field" if code == 0 else f"first differs at offset {offset:#x}"
        assert (checked.returncode, says in checked.stdout, "Traceback" in checked.stdout + checked.stderr) == \
               (code, True, False), f"offset {offset:#x}:\n{checked.stdout}{checked.stderr}"


def test_check_launcher_with_a_build_record(checkout, commit, release, release_exe, scratch):
    with zipfile.ZipFile(scratch / "release" / "release.zip") as archive:
        record = archive.read(f"{TOP}/BUILDINFO.txt").decode()
    folder = scratch / "records"
    folder.mkdir()
    clang = run(["dpkg-query", "-W", "-f=${Version}", "clang"]).stdout
    changed = flip(release_exe.read_bytes(), 0x500)
    (folder / "changed.exe").write_bytes(changed)
    cases = [  # (name, record, exe, exit code, what the output says)
        ("this machine's record", record, release_exe, 0, "the same bytes"),
        ("another clang, the same bytes", record.replace(f"clang {clang}", "clang 1:99"), release_exe, 0,
         "clang: 1:99 there"),
        ("another clang, other bytes", record.replace(f"clang {clang}", "clang 1:99"), folder / "changed.exe", 2,
         "Cannot tell here"),
        ("a commit not here", record.replace(commit, "1" * 40), release_exe, 2, "is not in this checkout"),
        ("uncommitted changes", record.replace(commit, commit + " with uncommitted changes"), release_exe, 2,
         "uncommitted changes"),
        ("a moving ref", record.replace(commit, "HEAD"), release_exe, 2, "no full commit hash"),
        ("an abbreviated hash", record.replace(commit, commit[:12]), release_exe, 2, "no full commit hash"),
        ("a remote branch", record.replace(commit, "origin/main"), release_exe, 2, "no full commit hash"),
        ("the commit named twice", f"{record}Source commit: {'1' * 40}\n", release_exe, 2,
         "names its Source commit twice"),
    ]
    for number, (name, text, exe, code, says) in enumerate(cases):
        path = folder / f"{number}.txt"
        path.write_text(text)
        checked = check_launcher(checkout, "--buildinfo", path, exe)
        assert (checked.returncode, says in checked.stdout) == (code, True), f"{name}:\n{checked.stdout}"


def test_the_image_checks_hold_for_the_signed_exe(signed_by_file):
    checked = run(["/usr/bin/python3", SOURCE / "tests" / "image" / "check_image.py", "--signed",
                   signed_by_file[0] / "Tumblewick.exe", os.environ["LAUNCHER_MANIFEST"], SOURCE / "LICENSE"],
                  check=False)
    assert checked.returncode == 0, checked.stdout


def test_the_signed_exe_starts_the_player_under_wine(signed_by_file, scratch):
    game = scratch / "game"
    game.mkdir()
    shutil.copy(signed_by_file[0] / "Tumblewick.exe", game / "Tumblewick.exe")
    shutil.copy(STAND_IN_PLAYER, game / "flash.exe")
    (game / "game.swf").write_bytes(b"FWS\n")
    record = scratch / "player-record.txt"
    record_path = run([SOURCE / "scripts" / "windows-path", record]).stdout.strip()
    environment = {key: value for key, value in os.environ.items() if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
    environment.update(WINEPREFIX=WINEPREFIX, PLAYER_RECORD=record_path)
    started = subprocess.run([SOURCE / "scripts" / "wine-run", game / "Tumblewick.exe"], env=environment,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=120, check=False)
    # The launcher does not wait for the player; the record is whole once the prefix is idle.
    subprocess.run(["wineserver", "-w"], env=environment, check=False)
    assert started.returncode == 0, started.stderr
    assert record.exists(), "the player wrote its record"
    assert "game.swf" in record.read_text(encoding="utf-8")


def free_port():
    """A loopback port bound but never listening: a connection there is refused at once."""
    held = socket.socket()
    held.bind(("127.0.0.1", 0))
    return held


def remade_sums(dist):
    (dist / "SHA256SUMS").write_text("".join(f"{hashlib.sha256(path.read_bytes()).hexdigest()}  {path.name}\n"
                                             for path in sorted(dist.glob("*.zip"))))


def renamed_archive(dist):
    (dist / f"{TOP}.zip").rename(dist / "Tumblewick-9.9.9.9-win64.zip")
    remade_sums(dist)


def archive_without_record(dist):
    archive = dist / f"{TOP}.zip"
    with zipfile.ZipFile(archive) as release:
        entries = {name: release.read(name) for name in release.namelist() if not name.endswith("BUILDINFO.txt")}
    with zipfile.ZipFile(archive, "w") as stripped:
        for name, data in entries.items():
            stripped.writestr(name, data)
    remade_sums(dist)


def no_zip(dist):
    (dist / f"{TOP}.zip").write_bytes(b"no zip\n")
    remade_sums(dist)


def sums_line(line):
    def damage(dist):
        with open(dist / "SHA256SUMS", "ab") as sums:
            sums.write(line)
    return damage


def dist_as_file(dist):
    shutil.rmtree(dist)
    dist.write_text("")


def listing(dist):
    return sorted(path.name for path in dist.iterdir()) if dist.is_dir() else None


def test_each_signing_input_is_signed_or_refused_with_a_sentence(checkout, keys, token, token_without_public_key,
                                                                 tsa, release, scratch):
    environment, pin = token
    secrets = scratch / "secrets"
    secrets.mkdir()
    for name, text in (("wrong", "not the password\n"), ("crlf", "password of shipper\r\n"),
                       ("two-lines", "password of shipper\nand a second line\n"),
                       ("byte-order-mark", "\ufeffpassword of shipper")):
        (secrets / name).write_text(text, encoding="utf-8", newline="")
    empty_tokens = scratch / "no-token"
    empty_tokens.mkdir()
    absent = empty_tokens / "softhsm2.conf"
    absent.write_text(f"directories.tokendir = {empty_tokens}\nobjectstore.backend = file\nlog.level = ERROR\n")
    odd_module = scratch / "módulo #1 $x" / "libsofthsm2.so"
    odd_module.parent.mkdir()
    odd_module.symlink_to(SOFTHSM_MODULE)
    # What the path names when cut at "#": no module, so that no default one answers instead.
    (scratch / "módulo").write_text("no module\n")
    silent = free_port()

    def by_file(name, password=None):
        path, its_password = keys[name]
        return ["--pkcs12", path, "--password-file", password or its_password, "--ca-file", keys["root"]]

    def by_token(module=SOFTHSM_MODULE):
        return ["--pkcs11-module", module, "--key", "pkcs11:token=Shipper;object=signing", "--pin-file", pin,
                "--ca-file", keys["root"]]

    cases = [  # (name, arguments, environment, what is changed first, exit code, what the output says)
        ("a sums line without a name", by_file("p12"), {}, sums_line(b"0" * 64 + b"\n"), 1,
         "is no sum and file name"),
        ("a sums line not in UTF-8", by_file("p12"), {}, sums_line(b"0" * 64 + b"  \xff.zip\n"), 1,
         "not UTF-8"),
        ("an archive renamed, its sums remade", by_file("p12"), {}, renamed_archive, 1,
         "does not hold its own folder"),
        ("an archive without BUILDINFO.txt", by_file("p12"), {}, archive_without_record, 1,
         f"holds no {TOP}/BUILDINFO.txt"),
        ("a file with the archive's name that is no zip", by_file("p12"), {}, no_zip, 1,
         "cannot be unpacked as a zip archive"),
        ("dist that is a file", by_file("p12"), {}, dist_as_file, 1, "is no folder"),
        ("no dist", by_file("p12"), {}, shutil.rmtree, 1, "is not there"),
        ("a wrong password", by_file("p12", secrets / "wrong"), {}, None, 1, "the password is wrong"),
        ("a password file with CR LF", by_file("p12", secrets / "crlf"), {}, None, 0, "Signed:"),
        ("a password file of two lines", by_file("p12", secrets / "two-lines"), {}, None, 0, "Signed:"),
        ("a password file with a byte order mark and no line end", by_file("p12", secrets / "byte-order-mark"), {},
         None, 0, "Signed:"),
        ("a certificate with a short serial number", by_file("short serial p12"), {}, None, 0,
         "signer:     CN=Short Serial"),
        ("an elliptic-curve key", by_file("ec p12"), {}, None, 0, "Warning: the key of CN=Elliptic"),
        ("a certificate without the code-signing purpose", by_file("web p12"), {}, None, 1, "is not for code signing"),
        ("a certificate for code indexing alone", by_file("indexing p12"), {}, None, 1, "is not for code signing"),
        ("an expired certificate", by_file("expired p12"), {}, None, 1, "expired on"),
        ("a key that does not match the certificate", [*by_token(), "--certs", keys["other chain"]], environment,
         None, 1, "matches none of the 2 certificates"),
        ("a chain file with the root first", [*by_token(), "--certs", keys["root first chain"]], environment, None, 0,
         "Signed:"),
        ("a token that is absent", [*by_token(), "--certs", keys["chain"]], {"SOFTHSM2_CONF": str(absent)}, None, 1,
         "the token did not sign with the key"),
        ("a token without a public-key object", [*by_token(), "--certs", keys["chain"]], token_without_public_key,
         None, 0, "Signed:"),
        ("a module path with '#', '$', spaces and non-ASCII", [*by_token(odd_module), "--certs", keys["chain"]],
         environment, None, 0, "Signed:"),
        ("a time-stamping server that does not answer",
         [*by_file("p12"), "--timestamp", f"http://127.0.0.1:{silent.getsockname()[1]}/"], {}, None, 1,
         "does not answer"),
        ("a time-stamping URL with a space", [*by_file("p12"), "--timestamp", f"{tsa.url}a b"], {}, None, 1,
         "does not answer"),
    ]
    dist = checkout / "dist"
    shutil.rmtree(dist / "signed", ignore_errors=True)
    try:
        for name, arguments, env, change, code, says in cases:
            if change:
                change(dist)
            before = listing(dist)
            result = sign(checkout, arguments, env=env)
            output = result.stdout + result.stderr
            assert (result.returncode, says in output, "Traceback" in output) == (code, True, False), \
                f"{name}:\n{output}"
            after = listing(dist)
            assert after == (sorted([*before, "signed"]) if code == 0 else before), f"{name}: dist/ holds {after}"
            if after == sorted([*release, "signed"]):
                shutil.rmtree(dist / "signed")
            elif after != sorted(release):
                # The release as it was, for the next case.
                if dist.is_dir():
                    shutil.rmtree(dist)
                else:
                    dist.unlink(missing_ok=True)
                dist.mkdir()
                for file_name, data in release.items():
                    (dist / file_name).write_bytes(data)
    finally:
        silent.close()


def test_a_time_stamping_server_that_answers_the_probe_then_holds_the_request(checkout, keys, tsa, release):
    """Waits out the bound of a signing with a time stamp, 60 s: CTest runs it beside the other tests."""
    path, password = keys["p12"]
    dist = checkout / "dist"
    tsa.answers_left = 1  # the probe is answered, the signing's request held
    try:
        result = sign(checkout, ["--pkcs12", path, "--password-file", password, "--ca-file", keys["root"],
                                 "--timestamp", tsa.url])
    finally:
        tsa.answers_left = None
    output = result.stdout + result.stderr
    assert (result.returncode, "the time-stamping server holds the request" in output, "Traceback" in output) == \
           (1, True, False), output
    assert listing(dist) == sorted(release), f"dist/ holds {listing(dist)}"


def osslsigncode_processes(checkout):
    """The osslsigncode processes that a signing in checkout started and that still run."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            command = (entry / "cmdline").read_bytes() if entry.name.isdigit() else b""
        except OSError:
            continue
        if command.startswith(b"osslsigncode") and str(checkout / "dist").encode() in command:
            found.append(int(entry.name))
    return found


def folder_bytes(folder):
    return {path.name: path.read_bytes() for path in folder.iterdir()} if folder.is_dir() else None


def test_interrupted_signing_leaves_dist_signed_whole(checkout, keys, tsa, signed_by_token):
    dist = checkout / "dist"
    shutil.rmtree(dist / "signed", ignore_errors=True)
    shutil.copytree(signed_by_token[0], dist / "signed")
    before = folder_bytes(dist / "signed")
    path, password = keys["p12"]
    arguments = ["--pkcs12", path, "--password-file", password, "--ca-file", keys["root"], "--timestamp", tsa.url]
    try:
        for stopping in (signal.SIGINT, signal.SIGTERM, signal.SIGKILL):
            # Stopped while osslsigncode waits for its time stamp.
            tsa.answers_left = 1
            tsa.holding.clear()
            child = subprocess.Popen(["scripts/sign", *map(str, arguments)], cwd=checkout, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            assert tsa.holding.wait(300), "osslsigncode asked for its time stamp"
            assert osslsigncode_processes(checkout), "osslsigncode runs"
            child.send_signal(stopping)
            _, err = child.communicate(timeout=60)
            # The kernel ends osslsigncode when its parent dies; a bounded wait for that.
            deadline = time.monotonic() + 10
            while osslsigncode_processes(checkout) and time.monotonic() < deadline:
                time.sleep(0.05)
            assert not osslsigncode_processes(checkout), f"{stopping.name}: osslsigncode ended with the signer"
            if stopping != signal.SIGKILL:
                assert (child.returncode, "stopped by" in err) == (128 + stopping, True), err
                assert not list(dist.glob(".signing-*")), f"{stopping.name}: the scratch folder is gone"
            assert folder_bytes(dist / "signed") == before, stopping.name
    finally:
        tsa.answers_left = None
    # A kill between the two renames leaves the earlier dist/signed/ in a scratch folder; the next
    # run puts it back before anything else, here before it refuses a wrong password.
    killed = dist / ".signing-killed"
    killed.mkdir()
    (dist / "signed").rename(killed / "previous")
    wrong = checkout.parent / "wrong-password-after-a-kill"
    wrong.write_text("not the password\n")
    result = sign(checkout, ["--pkcs12", path, "--password-file", wrong])
    wrong.unlink()
    assert (result.returncode, "Restored dist/signed/" in result.stdout) == (1, True), result.stdout + result.stderr
    assert (folder_bytes(dist / "signed"), list(dist.glob(".signing-*"))) == (before, [])
