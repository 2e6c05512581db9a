"""scripts/ship/sign: signing with a PKCS#12 file and a time stamp, and with a token without one, each
input and refusal, a time-stamping server that holds the request, signing stopped at chosen points,
and the signed exe under Wine.
"""

import ctypes
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import zipfile
from pathlib import Path

import pytest
from asn1crypto import cms, core

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts" / "ship" / "signing"))

from signing_setup import (PIN, SOFTHSM_MODULE, TOP, check_launcher, copy_of_release_with_its_build, run, sign,
                           software_token)

SOURCE = Path(os.environ["SOURCE_DIR"])
STAND_IN_PLAYER = Path(os.environ["STAND_IN_PLAYER"])
WINEPREFIX = os.environ["WINEPREFIX"]


@pytest.fixture(scope="session")
def checkout(scratch):
    return copy_of_release_with_its_build(scratch)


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


@pytest.fixture(scope="session")
def token_without_public_key(scratch, keys):
    environment = software_token(scratch / "softhsm-private-only", keys["signer key"])
    destroy_public_keys(environment["SOFTHSM2_CONF"])
    return environment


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


class SpcString(core.Choice):
    _alternatives = [("unicode", core.BMPString, {"implicit": 0}), ("ascii", core.IA5String, {"implicit": 1})]


class SpcSpOpusInfo(core.Sequence):
    """The signed attribute that names the program."""
    _fields = [("program_name", SpcString, {"explicit": 0, "optional": True}),
               ("more_info", core.Any, {"explicit": 1, "optional": True})]


def program_name(exe):
    data = exe.read_bytes()
    import pefile
    entry = pefile.PE(data=data, fast_load=True).OPTIONAL_HEADER.DATA_DIRECTORY[4]
    info = cms.ContentInfo.load(data[entry.VirtualAddress + 8:entry.VirtualAddress + entry.Size].rstrip(b"\0"))
    attributes = info["content"]["signer_infos"][0]["signed_attrs"]
    opus = next(a for a in attributes if a["type"].dotted == "1.3.6.1.4.1.311.2.1.12")
    return opus["values"][0].parse(SpcSpOpusInfo)["program_name"].native


def test_the_signature_names_the_program_by_its_description(signed_by_file, signed_by_token):
    assert (program_name(signed_by_file[0] / "Tumblewick.exe"), program_name(signed_by_token[0] / "Tumblewick.exe")) \
        == ("Tumblewick Launcher", "Our Game Launcher")


def test_the_signed_archive_tells_that_it_is_signed(signed_by_file, signed_by_token):
    for (kept, _), stamped in ((signed_by_file, "time-stamped, so it stays valid"),
                               (signed_by_token, "not time-stamped")):
        with zipfile.ZipFile(kept / f"{TOP}-signed.zip") as archive:
            notes = archive.read(f"{TOP}/README.txt").decode("utf-8")
            record = archive.read(f"{TOP}/BUILDINFO.txt").decode("utf-8")
        assert ("is not signed" in notes, "Tumblewick.exe is signed by CN=Shipper,O=Tumblewick tests" in notes,
                stamped in notes, "Get-AuthenticodeSignature" in notes, "check-launcher --buildinfo" in notes,
                "\n" not in notes.replace("\r\n", "")) == (False, True, True, True, True, True), notes
        assert "differs from these bytes only in the header's checksum" in record.replace("\r\n", " ")


def test_the_signed_archive_differs_from_the_release_only_in_the_exe_and_its_notes(signed_by_file, release, scratch):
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
    changed = {name for name in files if files[name] != signed_files[name]}
    assert changed == {f"{TOP}/Tumblewick.exe", f"{TOP}/README.txt"}


def test_the_release_is_left_as_it_was(checkout, signed_by_file, signed_by_token, release):
    now = {path.name: path.read_bytes() for path in (checkout / "dist").iterdir() if path.is_file()}
    assert now == release


def test_the_image_checks_hold_for_the_signed_exe(signed_by_file):
    checked = run(["/usr/bin/python3", SOURCE / "tests" / "common" / "check_image.py", "--signed",
                   signed_by_file[0] / "Tumblewick.exe", os.environ["LAUNCHER_MANIFEST"], SOURCE / "LICENSE"],
                  check=False)
    assert checked.returncode == 0, checked.stdout


def test_the_signed_exe_starts_the_player_under_wine(checkout, signed_by_file, scratch):
    """In a game folder that scripts/ship/lay-out-game lays out with the signed launcher."""
    game, player = scratch / "game", checkout / "build" / "windows" / "kit" / "stand_in_player.exe"
    player.parent.mkdir(parents=True)
    player.symlink_to(STAND_IN_PLAYER)
    shutil.copytree(signed_by_file[0], checkout / "dist" / "signed")
    try:
        laid = run(["scripts/ship/lay-out-game", "--launcher", "signed", game], cwd=checkout, check=False)
        again = run(["scripts/ship/lay-out-game", "--launcher", "release", game], cwd=checkout, check=False)
        # A relative name that starts with a dash, after the end of the options.
        dashed = run([checkout / "scripts" / "ship" / "lay-out-game", "--launcher", "release", "--", "-game two"],
                     cwd=scratch, check=False)
    finally:
        shutil.rmtree(checkout / "dist" / "signed")
        shutil.rmtree(checkout / "build" / "windows")
    assert laid.returncode == 0, laid.stdout + laid.stderr
    assert (again.returncode, "nothing in it is replaced" in again.stderr) == (1, True), again.stderr
    assert (dashed.returncode, sorted(path.name for path in (scratch / "-game two").iterdir())) == \
           (0, ["Tumblewick.exe", "flash.exe", "game.swf"]), dashed.stderr
    assert {path.name: path.read_bytes() for path in game.iterdir()} == {
        "Tumblewick.exe": (signed_by_file[0] / "Tumblewick.exe").read_bytes(),
        "flash.exe": STAND_IN_PLAYER.read_bytes(), "game.swf": b"FWS\n"}
    record = scratch / "player-record.txt"
    record_path = run([SOURCE / "scripts" / "internal" / "windows-path", record]).stdout.strip()
    environment = {key: value for key, value in os.environ.items() if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
    environment.update(WINEPREFIX=WINEPREFIX, PLAYER_RECORD=record_path)
    started = subprocess.run([SOURCE / "scripts" / "internal" / "wine-run", game / "Tumblewick.exe"], env=environment,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=120, check=False)
    # The launcher does not wait for the player; the record is whole once the prefix is idle.
    subprocess.run(["wineserver", "-w"], env=environment, check=False)
    assert started.returncode == 0, started.stderr
    assert record.exists(), "the player wrote its record"
    assert "game.swf" in record.read_text(encoding="utf-8")


def test_lay_out_game_refuses_a_release_archive_it_cannot_take(checkout, scratch):
    """In a copy of the scripts beside a dist/ of its own: the release's dist/ is left alone."""
    top = scratch / "lay-out"
    shutil.copytree(checkout / "scripts", top / "scripts", symlinks=True)
    (top / "build" / "windows" / "kit").mkdir(parents=True)
    (top / "build" / "windows" / "kit" / "stand_in_player.exe").symlink_to(STAND_IN_PLAYER)
    (top / "dist").mkdir()
    archive = top / "dist" / f"{TOP}.zip"
    cases = [  # (name, the archive's bytes, what the refusal says)
        ("no zip", b"no zip\n", "cannot be read as a zip archive"),
        ("a zip without the launcher", None, "holds 0 Tumblewick.exe, where a release holds one"),
    ]
    for number, (name, data, says) in enumerate(cases):
        if data is None:
            with zipfile.ZipFile(archive, "w") as made:
                made.writestr(f"{TOP}/README.txt", "no launcher\n")
        else:
            archive.write_bytes(data)
        game = scratch / f"lay-out game {number}"
        laid = run([top / "scripts" / "ship" / "lay-out-game", "--launcher", "release", game], check=False)
        assert (laid.returncode, says in laid.stderr, "Traceback" in laid.stderr, (game / "Tumblewick.exe").exists()) \
            == (1, True, False, False), f"{name}:\n{laid.stderr}"


def test_each_command_answers_help_and_refuses_what_it_does_not_know(checkout):
    """Before it installs or builds anything: the checkout is left as it was."""
    import check_launcher_usage
    commands = [  # (command, the exit code for an unknown option)
        ("scripts/ship/release", 2), ("scripts/ship/sign", 2), ("scripts/ship/lay-out-game", 2),
        ("scripts/ship/check-launcher", check_launcher_usage.EXIT["usage"]), ("scripts/build-and-demo", 2),
        ("scripts/internal/demo", 2), ("scripts/maintain/screenshots", 2),
    ]
    before = sorted(path.relative_to(checkout) for path in checkout.rglob("*") if ".git" not in path.parts)
    for command, unknown in commands:
        for option in ("--help", "-h"):
            helped = run([command, option], cwd=checkout, check=False)
            assert (helped.returncode, "usage" in helped.stdout.lower(), helped.stderr) == (0, True, ""), command
        refused = run([command, "--no-such-option", *(["x.exe"] if "check-launcher" in command else [])],
                      cwd=checkout, check=False)
        assert (refused.returncode, "no-such-option" in refused.stderr) == (unknown, True), command
    assert sorted(path.relative_to(checkout) for path in checkout.rglob("*") if ".git" not in path.parts) == before
    for command in ("sign", "check-launcher"):
        versioned = run([SOURCE / "scripts" / "ship" / command, "--version"], check=False)
        assert versioned.stdout == f"{command} {os.environ['PROJECT_VERSION']}\n", versioned.stderr
        # What answers them needs no package beyond Python's own: none from dist-packages.
        usage = checkout / "scripts" / "ship" / "signing" / f"{command.replace('-', '_')}_usage.py"
        alone = run(["/usr/bin/python3", "-S", usage, "--help"], check=False)
        assert (alone.returncode, alone.stderr) == (0, ""), alone.stderr


class OddServer:
    """A server on the loopback address that never gives a time stamp: it accepts no connection
    at all (stalls), or answers each request with an endless reply."""

    def __init__(self, endless):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(8)
        self.url = f"http{'' if endless else 's'}://127.0.0.1:{self.socket.getsockname()[1]}/"
        self.threads = []
        if endless:
            self.threads.append(threading.Thread(target=self.serve, daemon=True))
            self.threads[0].start()

    def serve(self):
        while True:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return  # closed
            threading.Thread(target=self.stream, args=(connection,), daemon=True).start()

    @staticmethod
    def stream(connection):
        with connection:
            connection.recv(65536)
            try:
                connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/timestamp-reply\r\n\r\n")
                while True:
                    connection.sendall(bytes(65536))
            except OSError:
                return  # the client stopped reading

    def close(self):
        self.socket.close()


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


def record_of_a_commit_not_here(dist):
    """The release with a build record that names a commit this checkout does not hold."""
    archive = dist / f"{TOP}.zip"
    with zipfile.ZipFile(archive) as release:
        entries = {name: release.read(name) for name in release.namelist()}
    record = f"{TOP}/BUILDINFO.txt"
    entries[record] = re.sub(rb"(Source commit: +)[0-9a-f]+", rb"\g<1>" + b"1" * 40, entries[record])
    with zipfile.ZipFile(archive, "w") as changed:
        for name, data in entries.items():
            changed.writestr(name, data)
    remade_sums(dist)


def no_zip(dist):
    (dist / f"{TOP}.zip").write_bytes(b"no zip\n")
    remade_sums(dist)


def sums_line(line):
    def damage(dist):
        with open(dist / "SHA256SUMS", "ab") as sums:
            sums.write(line)
    return damage


def sums_naming_a_nul(dist):
    (dist / "SHA256SUMS").write_bytes(b"0" * 64 + b"  Tumblewick-\0-win64.zip\n")


def sums_gone(dist):
    (dist / "SHA256SUMS").unlink()


def signed_there(dist):
    (dist / "signed").mkdir()
    (dist / "signed" / "Tumblewick.exe").write_bytes(b"a signed release that took a token and a time stamp")


def own_folder_named_like_scratch(dist):
    (dist / ".signing-notes").mkdir()
    (dist / ".signing-notes" / "notes.txt").write_text("the shipper's own\n")


def dist_as_file(dist):
    shutil.rmtree(dist)
    dist.write_text("")


def listing(dist):
    return sorted(path.name for path in dist.iterdir()) if dist.is_dir() else None


@pytest.fixture(scope="session")
def two_tokens(scratch, keys):
    """Two SoftHSM2 tokens, the Shipper's with the key and another, under one configuration."""
    environment = software_token(scratch / "softhsm-two", keys["signer key"])
    run(["softhsm2-util", "--init-token", "--free", "--label", "Another", "--so-pin", "12345678", "--pin", PIN],
        env=environment)
    return environment


def test_each_signing_input_is_signed_or_refused_with_a_sentence(checkout, keys, token, token_without_public_key,
                                                                 two_tokens, tsa, release, scratch):
    environment, pin = token
    secrets = scratch / "secrets"
    secrets.mkdir()
    for name, text in (("wrong", "not the password\n"), ("crlf", "password of shipper\r\n"),
                       ("two-lines", "password of shipper\nand a second line\n"),
                       ("byte-order-mark", "\ufeffpassword of shipper"), ("wrong pin", "11111111\n"),
                       ("too long", "x" * 4096 + "\n")):
        (secrets / name).write_text(text, encoding="utf-8", newline="")
    os.mkfifo(secrets / "fifo")
    (secrets / "chain and more.pem").write_text(keys["chain"].read_text() + keys["other"].read_text())
    (secrets / "not a certificate first.pem").write_text(
        "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n"
        + keys["chain"].read_text())
    stalling, endless = OddServer(endless=False), OddServer(endless=True)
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

    def by_token(module=SOFTHSM_MODULE, key="pkcs11:token=Shipper;object=signing", pin_file=pin):
        return ["--pkcs11-module", module, "--key", key, "--pin-file", pin_file, "--ca-file", keys["root"]]

    # Each change is made to dist/ as the case before left it; it is laid anew only when its
    # listing differs from the release's.
    cases = [  # (name, arguments, environment, what is changed first, exit code, what the output says)
        ("a build record that check-launcher cannot go by", by_file("p12"), {}, record_of_a_commit_not_here, 1,
         f"(exit code 2: Cannot tell: commit {'1' * 40} is not in this checkout; fetch it first)"),
        ("a sums line without a name", by_file("p12"), {}, sums_line(b"0" * 64 + b"\n"), 1,
         "is no sum and file name"),
        ("a sums line not in UTF-8", by_file("p12"), {}, sums_line(b"0" * 64 + b"  \xff.zip\n"), 1,
         "not UTF-8"),
        ("sums that name an archive with a NUL in its name", by_file("p12"), {}, sums_naming_a_nul, 1,
         "its name holds a NUL byte"),
        ("an archive renamed, its sums remade", by_file("p12"), {}, renamed_archive, 1,
         "does not hold its own folder"),
        ("an archive without BUILDINFO.txt", by_file("p12"), {}, archive_without_record, 1,
         f"holds no {TOP}/BUILDINFO.txt"),
        ("a file with the archive's name that is no zip", by_file("p12"), {}, no_zip, 1,
         "cannot be unpacked as a zip archive"),
        ("dist that is a file", by_file("p12"), {}, dist_as_file, 1, "is no folder"),
        ("no dist", by_file("p12"), {}, shutil.rmtree, 1, "is not there"),
        ("a wrong password", by_file("p12", secrets / "wrong"), {}, None, 1, "the password is wrong"),
        ("a password file with CR LF", by_file("p12", secrets / "crlf"), {}, None, 0, "Signed, in dist/signed/"),
        ("a password file of two lines", by_file("p12", secrets / "two-lines"), {}, None, 0, "Signed, in dist/signed/"),
        ("a password file with a byte order mark and no line end", by_file("p12", secrets / "byte-order-mark"), {},
         None, 0, "Signed, in dist/signed/"),
        ("a certificate with a short serial number", by_file("short serial p12"), {}, None, 0,
         "signer:     CN=Short Serial"),
        ("an elliptic-curve key", by_file("ec p12"), {}, None, 0, "Warning: the key of CN=Elliptic"),
        ("a certificate without the code-signing purpose", by_file("web p12"), {}, None, 1, "is not for code signing"),
        ("a certificate for code indexing alone", by_file("indexing p12"), {}, None, 1, "is not for code signing"),
        ("an expired certificate", by_file("expired p12"), {}, None, 1, "expired on"),
        ("a key that does not match the certificate", [*by_token(), "--certs", keys["other chain"]], environment,
         None, 1, "matches none of the 2 certificates"),
        ("a chain file with another shipper's certificate too", [*by_token(), "--certs", secrets / "chain and more.pem"],
         environment, None, 1, "holds certificates that the signer's chain does not need (CN=Other Shipper"),
        ("a chain file with the root first", [*by_token(), "--certs", keys["root first chain"]], environment, None, 0,
         "Signed, in dist/signed/"),
        ("a token that is absent", [*by_token(), "--certs", keys["chain"]], {"SOFTHSM2_CONF": str(absent)}, None, 1,
         "no token that --key names is present"),
        ("a token without a public-key object", [*by_token(), "--certs", keys["chain"]], token_without_public_key,
         None, 0, "Signed, in dist/signed/"),
        ("a module path with '#', '$', spaces and non-ASCII", [*by_token(odd_module), "--certs", keys["chain"]],
         environment, None, 0, "Signed, in dist/signed/"),
        ("time stamps whose authority the CA file does not hold",
         [*by_file("p12"), "--ca-file", keys["root"].parent / "odd-root.pem", "--timestamp", tsa.url], {}, None, 1,
         "do not verify against the CA file"),
        ("a time-stamping server that does not answer",
         [*by_file("p12"), "--timestamp", f"http://127.0.0.1:{silent.getsockname()[1]}/"], {}, None, 1,
         "does not answer (Connection refused)"),
        ("a time-stamping server that stalls in TLS", [*by_file("p12"), "--timestamp", stalling.url,
                                                        "--timestamp-limit", "3"], {}, None, 1,
         "did not answer within 3.0 seconds"),
        ("a time-stamping server whose reply has no end", [*by_file("p12"), "--timestamp", endless.url], {}, None, 1,
         "answers with more than 1048576 bytes"),
        ("a time-stamping URL with a space", [*by_file("p12"), "--timestamp", f"{tsa.url}a b"], {}, None, 2,
         "is no http:// or https:// URL"),
        ("a time-stamping server without a scheme", [*by_file("p12"), "--timestamp", "127.0.0.1:8318"], {}, None, 2,
         "is no http:// or https:// URL"),
        ("only the archive, without SHA256SUMS", by_file("p12"), {}, sums_gone, 1,
         f"dist/ holds {TOP}.zip but no SHA256SUMS"),
        ("a signed release in dist/signed", by_file("p12"), {}, signed_there, 1,
         "holds a signed release already, which this never replaces"),
        ("a CA file that is not there", [*by_file("p12"), "--ca-file", scratch / "no-such.pem"], {}, None, 1,
         "the CA file"),
        ("a folder of the shipper's with a scratch folder's name, kept", [*by_file("p12"), "--ca-file", scratch],
         {}, own_folder_named_like_scratch, 1, "is a folder"),
        ("an empty CA file name, as an unset variable gives", [*by_file("p12"), "--ca-file", ""], {}, None, 1,
         "the CA file is named by an empty path"),
        ("a CA file that is a folder", [*by_file("p12"), "--ca-file", scratch], {}, None, 1, "is a folder"),
        ("a FIFO as the password file", by_file("p12", secrets / "fifo"), {}, None, 1, "is no regular file"),
        ("/dev/zero as the password file", by_file("p12", Path("/dev/zero")), {}, None, 1, "is no regular file"),
        ("a password longer than osslsigncode takes", by_file("p12", secrets / "too long"), {}, None, 1,
         "longer than 4095 bytes, the most that osslsigncode takes"),
        ("the longest password OpenSSL takes", by_file("long password p12"), {}, None, 0, "Signed, in dist/signed/"),
        ("the longest password osslsigncode takes", by_file("longest password p12"), {}, None, 0,
         "Signed, in dist/signed/"),
        ("an empty password", by_file("empty password p12"), {}, None, 0, "Signed, in dist/signed/"),
        ("a PKCS#12 file without its key", by_file("no key p12"), {}, None, 1, "holds no private key"),
        ("a key whose usage forbids signatures", by_file("encipherment p12"), {}, None, 1,
         "its key usage allows key_encipherment, not digital signatures"),
        ("a certificate with no extended key usage", by_file("no usage p12"), {}, None, 1,
         "names no extended key usage"),
        ("a certificate for web servers alone", by_file("web p12"), {}, None, 1,
         "names Server Authentication (1.3.6.1.5.5.7.3.1), and not Code Signing"),
        ("a chain whose first PEM block is no certificate",
         [*by_token(), "--certs", secrets / "not a certificate first.pem"], environment, None, 1,
         "PEM block 1 of"),
        ("a wrong PIN", [*by_token(pin_file=secrets / "wrong pin"), "--certs", keys["chain"]], environment, None, 1,
         "the token is present, but did not sign with the key"),
        ("a PIN in the key's URI", [*by_token(key="pkcs11:token=Shipper;object=signing?pin-value=87654321"),
                                    "--certs", keys["chain"]], environment, None, 1, "the key's URI holds a PIN"),
        ("a PIN in a key URI whose scheme is in capitals",
         [*by_token(key="PKCS11:token=Shipper;object=signing;pin-value=87654321"), "--certs", keys["chain"]],
         environment, None, 1, "the key's URI holds a PIN"),
        ("a key ID with one token", [*by_token(key="01"), "--certs", keys["chain"]], environment, None, 0,
         "The key ID 01 is taken on the one token present: Shipper"),
        ("a key ID with two tokens", [*by_token(key="01"), "--certs", keys["chain"]], two_tokens, None, 1,
         "which names no token, and 2 tokens are present"),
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
            assert (result.returncode, says in output, "Traceback" in output, "87654321" in output) == \
                   (code, True, False, False), f"{name}:\n{output}"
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
        for server in (silent, stalling, endless):
            server.close()


def test_a_time_stamping_server_that_answers_the_probe_then_holds_the_request(checkout, keys, tsa, release):
    """Waits out the bound of a signing with a time stamp, here a short one: CTest runs it beside
    the other tests."""
    path, password = keys["p12"]
    dist = checkout / "dist"
    tsa.answers_left = 1  # the probe is answered, the signing's request held
    try:
        result = sign(checkout, ["--pkcs12", path, "--password-file", password, "--ca-file", keys["root"],
                                 "--timestamp", tsa.url, "--timestamp-limit", "10"])
    finally:
        tsa.answers_left = None
    output = result.stdout + result.stderr
    assert (result.returncode, "within 10.0 seconds: the time-stamping server holds the request" in output,
            "Traceback" in output) == (1, True, False), output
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


def test_interrupted_signing_leaves_no_dist_signed_and_nothing_running(checkout, keys, tsa, release):
    dist = checkout / "dist"
    shutil.rmtree(dist / "signed", ignore_errors=True)
    path, password = keys["p12"]
    arguments = ["--pkcs12", path, "--password-file", password, "--ca-file", keys["root"], "--timestamp", tsa.url]
    try:
        for stopping in (signal.SIGINT, signal.SIGTERM, signal.SIGKILL):
            # Stopped while osslsigncode waits for its time stamp.
            tsa.answers_left = 1
            tsa.holding.clear()
            child = subprocess.Popen(["scripts/ship/sign", *map(str, arguments)], cwd=checkout, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            assert tsa.holding.wait(300), "osslsigncode asked for its time stamp"
            assert osslsigncode_processes(checkout), "osslsigncode runs"
            child.send_signal(stopping)
            _, err = child.communicate(timeout=60)
            # The group's watcher ends osslsigncode when the signer dies; a bounded wait for that.
            deadline = time.monotonic() + 10
            while osslsigncode_processes(checkout) and time.monotonic() < deadline:
                time.sleep(0.05)
            assert not osslsigncode_processes(checkout), f"{stopping.name}: osslsigncode ended with the signer"
            if stopping != signal.SIGKILL:
                assert (child.returncode, "stopped by" in err) == (128 + stopping, True), err
                assert not list(dist.glob(".signing-*")), f"{stopping.name}: the scratch folder is gone"
            assert [name for name in listing(dist) if not name.startswith(".signing-")] == sorted(release), \
                stopping.name
    finally:
        tsa.answers_left = None
    # A kill leaves the scratch folder; the next run removes it before anything else, here before
    # it refuses a wrong password.
    assert list(dist.glob(".signing-*")), "the killed run left its scratch folder"
    wrong = checkout.parent / "wrong-password-after-a-kill"
    wrong.write_text("not the password\n")
    result = sign(checkout, ["--pkcs12", path, "--password-file", wrong])
    wrong.unlink()
    assert (result.returncode, "the password is wrong" in result.stderr) == (1, True), result.stdout + result.stderr
    assert listing(dist) == sorted(release)
