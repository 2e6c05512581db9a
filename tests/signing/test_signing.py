"""scripts/sign and scripts/check-launcher, with throw-away keys made here: a PKCS#12 file, a
SoftHSM2 token reached through the PKCS#11 engine, and a time-stamping server on the loopback
address. They run in the release tests' first copy of the sources: committed in a repository of its
own, and released from nothing.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import zipfile
from pathlib import Path

import pefile
import pytest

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
def checkout():
    """The sources as they stand, committed in a repository of their own and released."""
    return Path(os.environ["RELEASED_CHECKOUT"])


@pytest.fixture(scope="session")
def commit(checkout):
    return run(["git", "rev-parse", "HEAD"], cwd=checkout).stdout.strip()


def certificate(folder, name, extension, ca, days=30, dates=None):
    """A key and a certificate for it, issued by the test's root with the named extensions."""
    key, request, pem = folder / f"{name}.key", folder / f"{name}.csr", folder / f"{name}.pem"
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request,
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
        run(["openssl", "x509", "-req", "-in", request, "-CA", ca / "root.pem", "-CAkey", ca / "root.key",
             "-CAcreateserial", "-out", pem, "-days", str(days), "-extfile", extensions, "-extensions", extension])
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
    for name, pem in (("chain", made["signer"]), ("other chain", made["other"])):
        made[name] = folder / f"{name.replace(' ', '-')}.pem"
        made[name].write_text(pem.read_text() + made["root"].read_text())
    return made


@pytest.fixture(scope="session")
def token(scratch, keys):
    """A SoftHSM2 token labelled Shipper that holds the signer's key, and the PIN file."""
    folder = scratch / "softhsm"
    (folder / "tokens").mkdir(parents=True)
    config = folder / "softhsm2.conf"
    config.write_text(f"directories.tokendir = {folder / 'tokens'}\nobjectstore.backend = file\nlog.level = ERROR\n")
    environment = {"SOFTHSM2_CONF": str(config)}
    run(["softhsm2-util", "--init-token", "--free", "--label", "Shipper", "--so-pin", SO_PIN, "--pin", PIN],
        env=environment)
    pkcs8 = folder / "key.p8"
    run(["openssl", "pkcs8", "-topk8", "-nocrypt", "-in", keys["signer key"], "-out", pkcs8])
    run(["softhsm2-util", "--import", pkcs8, "--token", "Shipper", "--label", "signing", "--id", "01", "--pin", PIN],
        env=environment)
    pkcs8.unlink()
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


def test_check_launcher_tells_each_change_apart(checkout, release_exe, signed_by_file, signed_by_token, scratch, keys):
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
    cases = [  # (name, bytes, exit code, what the output says)
        ("a byte of .text", flip(signed, text.PointerToRawData + 16), 1, "in section .text"),
        ("a byte of the version record", flip(unsigned, version_offset), 1, "in the version record"),
        ("a byte of the signature", flip(untimed, len(untimed) - 40), 1, "verifies:   NO"),
        ("the signed exe cut short", signed[:-100], 1, "the file is cut short"),
        ("the unsigned exe cut short", unsigned[:1000], 1, "cut short"),
        ("bytes after the build", unsigned + b"\0" * 16, 1, "bytes more than the build"),
        ("a text file", b"not a program\n", 2, "Cannot tell"),
        ("the checksum field alone", flip(unsigned, image.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")),
         0, "apart from the checksum field"),
    ]
    folder = scratch / "changed"
    folder.mkdir()
    for number, (name, data, code, says) in enumerate(cases):
        path = folder / f"{number}.exe"
        path.write_bytes(data)
        checked = check_launcher(checkout, "--ca-file", keys["root"], path)
        assert (checked.returncode, says in checked.stdout, "Traceback" in checked.stdout + checked.stderr) == \
               (code, True, False), f"{name}:\n{checked.stdout}{checked.stderr}"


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
    record = scratch / "player.json"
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


def test_each_signing_error_is_refused_with_a_sentence(checkout, release, keys, token, scratch):
    environment, pin = token
    wrong_password = scratch / "wrong-password"
    wrong_password.write_text("not the password\n")
    empty_tokens = scratch / "no-token"
    empty_tokens.mkdir()
    absent = empty_tokens / "softhsm2.conf"
    absent.write_text(f"directories.tokendir = {empty_tokens}\nobjectstore.backend = file\nlog.level = ERROR\n")
    silent = free_port()

    def by_file(name):
        path, password = keys[name]
        return ["--pkcs12", path, "--password-file", password]

    by_token = ["--pkcs11-module", SOFTHSM_MODULE, "--key", "pkcs11:token=Shipper;object=signing", "--pin-file", pin,
                "--ca-file", keys["root"]]
    cases = [  # (name, arguments, environment, what the refusal says)
        ("a wrong password", ["--pkcs12", keys["p12"][0], "--password-file", wrong_password], {},
         "the password is wrong"),
        ("a certificate without the code-signing purpose", by_file("web p12"), {},
         "is not for code signing"),
        ("an expired certificate", by_file("expired p12"), {}, "expired on"),
        ("a key that does not match the certificate", [*by_token, "--certs", keys["other chain"]], environment,
         "the key does not match the certificate"),
        ("a token that is absent", [*by_token, "--certs", keys["chain"]], {"SOFTHSM2_CONF": str(absent)},
         "no token that holds the key"),
        ("a time-stamping server that does not answer",
         [*by_file("p12"), "--timestamp", f"http://127.0.0.1:{silent.getsockname()[1]}/"], {},
         "does not answer"),
    ]
    shutil.rmtree(checkout / "dist" / "signed", ignore_errors=True)
    try:
        for name, arguments, env, says in cases:
            result = sign(checkout, arguments, env=env)
            assert (result.returncode, says in result.stderr, "Traceback" in result.stderr) == (1, True, False), \
                f"{name}:\n{result.stdout}{result.stderr}"
            left = sorted(path.name for path in (checkout / "dist").iterdir())
            assert left == sorted(release), f"{name}: dist/ holds {left}"
    finally:
        silent.close()
