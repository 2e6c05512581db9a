"""Signs the release's Tumblewick.exe and writes dist/signed/: the signed exe, a signed archive
laid out like the release archive, and SHA256SUMS for both. See scripts/ship/sign for the usage."""

import argparse
import fcntl
import hashlib
import http.client
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request
import zipfile
from datetime import datetime, timezone
from pathlib import Path

from asn1crypto import keys, pem, x509

import check_launcher
import signature
from children import STOPPING, Interrupted, run, stop_on_signals

TOP = Path(__file__).resolve().parents[3]
DIST = TOP / "dist"
PROGRAM_NAME = "Tumblewick Launcher"
CODE_SIGNING = "1.3.6.1.5.5.7.3.3"  # the extended key usage id-kp-codeSigning
# The longest that asking the time-stamping server may take, the probe or signing with it.
TIME_STAMP_LIMIT = 60


class Refused(Exception):
    """The message says why, in one sentence."""


def readable(path, what):
    if not Path(path).is_file():
        raise Refused(f"the {what} {path} is not there")
    return str(Path(path).resolve())


def first_line(path, what):
    """A password or PIN: the file's first line without its line end, LF or CR LF, whichever
    tool is given it."""
    try:
        # A UTF-8 byte order mark, which Windows editors write, is no part of the text.
        line = Path(path).read_bytes().removeprefix(b"\xef\xbb\xbf").split(b"\n", 1)[0].removesuffix(b"\r")
        line = line.decode("utf-8")
    except OSError as error:
        raise Refused(f"the {what} {path} cannot be read ({error.strerror})") from None
    except UnicodeDecodeError:
        raise Refused(f"the first line of the {what} {path} is not UTF-8 text") from None
    return line


SUM_LINE = re.compile(r"([0-9a-fA-F]{64}) [ *](.+)")  # as sha256sum writes it


def listed_sums(path):
    try:
        text = path.read_bytes().decode("utf-8")
    except OSError as error:
        raise Refused(f"dist/SHA256SUMS cannot be read ({error.strerror})") from None
    except UnicodeDecodeError:
        raise Refused("dist/SHA256SUMS is not UTF-8 text: run scripts/ship/release again") from None
    listed = {}
    for number, line in enumerate(text.splitlines(), 1):
        if line.strip():
            entry = SUM_LINE.fullmatch(line)
            if not entry:
                raise Refused(f"line {number} of dist/SHA256SUMS is no sum and file name: run scripts/ship/release again")
            listed[entry.group(2)] = entry.group(1).lower()
    return listed


def the_release(scratch):
    """The release archive in dist/, checked against dist/SHA256SUMS and unpacked in scratch, and
    its top folder."""
    archives = sorted(DIST.glob("Tumblewick-*-win64.zip"))
    sums = DIST / "SHA256SUMS"
    if len(archives) != 1 or not sums.is_file():
        raise Refused("dist/ holds no release: run scripts/ship/release first")
    archive, top = archives[0], archives[0].stem
    if listed_sums(sums).get(archive.name) != hashlib.sha256(archive.read_bytes()).hexdigest():
        raise Refused(f"{archive.name} does not match dist/SHA256SUMS: run scripts/ship/release again")
    try:
        with zipfile.ZipFile(archive) as release:
            names = release.namelist()
            if {name.split("/", 1)[0] for name in names} != {top}:
                raise Refused(f"{archive.name} does not hold its own folder {top}/ alone, as a release does: run "
                              "scripts/ship/release again")
            for needed in ("Tumblewick.exe", "BUILDINFO.txt"):
                if f"{top}/{needed}" not in names:
                    raise Refused(f"{archive.name} holds no {top}/{needed}: run scripts/ship/release again")
            release.extractall(scratch / "unpacked")
    except (zipfile.BadZipFile, zipfile.LargeZipFile, NotImplementedError, OSError, EOFError) as error:
        raise Refused(f"{archive.name} cannot be unpacked as a zip archive ({error})") from None
    return scratch / "unpacked" / top, top


# The signer's certificate, read with asn1crypto.

def pem_certificates(text):
    blocks = re.findall(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", text, re.S)
    try:
        return [x509.Certificate.load(pem.unarmor(block.encode("ascii"))[2]) for block in blocks]
    except (ValueError, UnicodeEncodeError):
        return []


def check_certificate(certificate, where):
    try:
        subject = signature.name_text(certificate.subject)
        usages = [usage.dotted for usage in certificate.extended_key_usage_value or []]
        begins, ends = certificate.not_valid_before, certificate.not_valid_after
    except signature.DECODING_ERRORS:
        raise Refused(f"{where} holds no certificate that can be read") from None
    if CODE_SIGNING not in usages:
        raise Refused(f"the certificate {subject} is not for code signing: its extended key usage does not name "
                      f"Code Signing ({CODE_SIGNING})")
    now = datetime.now(timezone.utc)
    if ends <= now:
        raise Refused(f"the certificate {subject} expired on {ends:%Y-%m-%d %H:%M:%S} UTC")
    if begins > now:
        raise Refused(f"the certificate {subject} is not valid before {begins:%Y-%m-%d %H:%M:%S} UTC")
    if certificate.public_key.algorithm != "rsa":
        print(f"Warning: the key of {subject} is {certificate.public_key.algorithm.upper()}, not RSA. Microsoft's page "
              "\"Code signing for Smart App Control\" says that Smart App Control accepts RSA signatures only, not "
              "elliptic-curve ones.")
    return subject


def from_pkcs12(pkcs12, password):
    """The signer's certificate, from the file opened with the password, once its key is known to
    be that certificate's."""
    base = ["openssl", "pkcs12", "-in", pkcs12, "-passin", "stdin"]
    for legacy in ([], ["-legacy"]):  # older files use ciphers that OpenSSL 3 keeps in its legacy provider
        certificates = run([*base, *legacy, "-nokeys", "-clcerts"], input=password + "\n")
        if certificates.returncode == 0:
            break
    else:
        raise Refused(f"{pkcs12} does not open with the password: the password is wrong, or the file is no PKCS#12 "
                      f"file (openssl: {signature.reason(certificates)})")
    found = pem_certificates(certificates.stdout)
    if not found:
        raise Refused(f"{pkcs12} holds no certificate for its key")
    # The private key goes from one OpenSSL to the next through this process, never to a file.
    key = run([*base, *legacy, "-nocerts", "-nodes"], input=password + "\n")
    public = run(["openssl", "pkey", "-pubout"], input=key.stdout)
    blocks = re.findall(r"-----BEGIN PUBLIC KEY-----.*?-----END PUBLIC KEY-----", public.stdout, re.S)
    subject = check_certificate(found[0], pkcs12)
    if not blocks or keys.PublicKeyInfo.load(pem.unarmor(blocks[0].encode("ascii"))[2]).dump() != \
            found[0].public_key.dump():
        raise Refused(f"the key does not match the certificate {subject}")
    return found[0]


def engine_config(folder, module):
    """An OpenSSL configuration that points the PKCS#11 engine at the module, its path quoted so
    that no character in it ("#", "$", spaces) means anything to the configuration's syntax."""
    quoted = "".join("\\" + character if character in '\\"$' else character for character in module)
    config = Path(folder) / "pkcs11-engine.cnf"
    config.write_text("openssl_conf = init\n[init]\nengines = engines\n[engines]\npkcs11 = pkcs11\n"
                      f'[pkcs11]\nengine_id = pkcs11\nMODULE_PATH = "{quoted}"\n', encoding="utf-8")
    return config


def from_token(module, key, certs, pin, folder):
    """The signer's certificate: the one in the chain file, in whatever order it holds them, whose
    public key checks a challenge that the token signs, which shows that the token holds its key."""
    try:
        found = pem_certificates(Path(certs).read_text(encoding="utf-8", errors="replace"))
    except OSError as error:
        raise Refused(f"the certificate chain {certs} cannot be read ({error.strerror})") from None
    if not found:
        raise Refused(f"{certs} holds no PEM certificate that can be read")
    challenge, proof, public = Path(folder) / "challenge", Path(folder) / "proof", Path(folder) / "public.pem"
    challenge.write_bytes(os.urandom(32))
    signed = run(["openssl", "dgst", "-sha256", "-engine", "pkcs11", "-keyform", "engine", "-sign", key,
                  "-passin", "stdin", "-out", str(proof), str(challenge)], input=pin + "\n",
                 env={**os.environ, "OPENSSL_CONF": str(engine_config(folder, module))})
    if signed.returncode != 0 or not proof.exists():
        raise Refused(f"the token did not sign with the key {key} through {module}: plug the token in, check the "
                      f"key's URI or ID and the PIN (openssl: {signature.reason(signed)})")
    for certificate in found:
        public.write_text(pem.armor("PUBLIC KEY", certificate.public_key.dump()).decode("ascii"))
        checked = run(["openssl", "dgst", "-sha256", "-verify", str(public), "-signature", str(proof),
                       str(challenge)])
        if checked.returncode == 0:
            check_certificate(certificate, certs)
            return certificate
    raise Refused(f"the key {key} matches none of the {len(found)} certificates in {certs}")


def time_up(_number, _frame):
    raise TimeoutError


def ask_time_stamp(url, folder):
    """Asks the server for one time stamp, as signing will, within the time limit."""
    data, query = Path(folder) / "probe", Path(folder) / "probe.tsq"
    data.write_bytes(b"Tumblewick")
    run(["openssl", "ts", "-query", "-data", str(data), "-sha256", "-cert", "-out", str(query)])
    request = urllib.request.Request(url, data=query.read_bytes(),
                                     headers={"Content-Type": "application/timestamp-query"})
    # The alarm bounds the whole exchange, however slowly the server sends its answer.
    signal.signal(signal.SIGALRM, time_up)
    signal.setitimer(signal.ITIMER_REAL, TIME_STAMP_LIMIT)
    try:
        with urllib.request.urlopen(request) as response:
            (Path(folder) / "probe.tsr").write_bytes(response.read())
    except TimeoutError:
        raise Refused(f"the time-stamping server {url} did not answer within {TIME_STAMP_LIMIT} seconds") from None
    except (urllib.error.URLError, http.client.HTTPException, OSError, ValueError) as error:
        reason = getattr(error, "reason", error)
        raise Refused(f"the time-stamping server {url} does not answer ({reason})") from None
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    token = run(["openssl", "ts", "-reply", "-in", str(Path(folder) / "probe.tsr"), "-token_out",
                 "-out", str(Path(folder) / "probe.tst")])
    if token.returncode != 0:
        raise Refused(f"the time-stamping server {url} answers, but with no time stamp "
                      f"(openssl: {signature.reason(token)})")


def pack(folder, top, epoch, archive):
    """The archive as scripts/ship/release packs it: the same entries, order, modes, owner and times."""
    for path in (folder / top).iterdir():
        path.chmod(0o755 if path.suffix == ".exe" else 0o644)
    names = sorted(f"{top}/{path.name}" for path in (folder / top).iterdir())
    made = run(["fakeroot", "cmake", "-E", "tar", "cf", str(archive), "--format=zip", *names], cwd=folder,
               env={**os.environ, "SOURCE_DATE_EPOCH": epoch, "TZ": "UTC0"})
    if made.returncode != 0:
        raise Refused(f"packing the signed archive failed ({signature.reason(made)})")


def sign(arguments, scratch):
    if arguments.ca_file:
        arguments.ca_file = readable(arguments.ca_file, "CA file")
    unpacked, top = the_release(scratch)
    record_path = unpacked / "BUILDINFO.txt"
    try:
        fields, _ = check_launcher.read_record(record_path.read_text(encoding="utf-8", errors="replace"))
    except check_launcher.CannotTell as error:
        raise Refused(f"{top}/BUILDINFO.txt in the release is no build record to go by ({error}): run "
                      "scripts/ship/release again") from None
    commit, epoch = fields.get("Source commit", ""), fields.get("SOURCE_DATE_EPOCH", "").split()[:1]
    if " " in commit:
        raise Refused(f"the release in dist/ was built from uncommitted changes ({commit}): commit them and run "
                      "scripts/ship/release again")
    if not epoch:
        raise Refused(f"{top}/BUILDINFO.txt in the release names no SOURCE_DATE_EPOCH: run scripts/ship/release again")

    # The password or PIN goes in through standard input, named as a path that any release of
    # osslsigncode can open.
    command = ["osslsigncode", "sign", "-h", "sha256", "-n", PROGRAM_NAME, "-readpass", "/dev/stdin"]
    if arguments.pkcs12:
        pkcs12 = readable(arguments.pkcs12, "PKCS#12 file")
        secret = first_line(arguments.password_file, "password file")
        certificate = from_pkcs12(pkcs12, secret)
        command += ["-pkcs12", pkcs12]
    else:
        module = readable(arguments.pkcs11_module, "PKCS#11 module")
        certs = readable(arguments.certs, "certificate chain")
        secret = first_line(arguments.pin_file, "PIN file")
        certificate = from_token(module, arguments.key, certs, secret, scratch)
        command += ["-pkcs11module", module, "-certs", certs, "-key", arguments.key]
    if arguments.url:
        command += ["-i", arguments.url]
    if arguments.timestamp:
        ask_time_stamp(arguments.timestamp, scratch)
        command += ["-ts", arguments.timestamp]

    signed_folder = scratch / "signed"
    signed_folder.mkdir()
    signed_exe = signed_folder / "Tumblewick.exe"
    # osslsigncode reads the password or PIN from its standard input, as it is: without a line end.
    try:
        signed = run([*command, "-in", str(unpacked / "Tumblewick.exe"), "-out", str(signed_exe)], input=secret,
                     timeout=TIME_STAMP_LIMIT if arguments.timestamp else None)
    except subprocess.TimeoutExpired:
        raise Refused(f"signing with a time stamp from {arguments.timestamp} did not end within {TIME_STAMP_LIMIT} "
                      "seconds: the time-stamping server holds the request") from None
    if signed.returncode != 0 or not signed_exe.exists():
        raise Refused(f"osslsigncode could not sign ({signature.reason(signed)})")

    # The signed exe must still be the build, and each of its signatures must verify.
    checked = run([sys.executable, str(Path(__file__).with_name("check_launcher.py")), "--buildinfo", str(record_path),
                   *(["--ca-file", arguments.ca_file] if arguments.ca_file else []), signed_exe.name],
                  cwd=signed_folder)
    print(checked.stdout, end="")
    if checked.returncode != 0:
        raise Refused("check-launcher does not find the release build plus a signature that verifies in the signed "
                      "exe")

    shutil.copy(signed_exe, unpacked / "Tumblewick.exe")
    signed_archive = signed_folder / f"{top}-signed.zip"
    pack(scratch / "unpacked", top, epoch[0], signed_archive)
    (signed_folder / "SHA256SUMS").write_text("".join(
        f"{hashlib.sha256(path.read_bytes()).hexdigest()}  {path.name}\n" for path in (signed_exe, signed_archive)))
    return signed_folder, certificate


def hold(dist):
    """Holds dist/ for this run alone, until this process ends."""
    try:
        folder = os.open(dist, os.O_RDONLY | os.O_DIRECTORY)
    except OSError as error:
        raise Refused(f"{dist} is no folder that can be opened ({error.strerror}): run scripts/ship/release first") from None
    try:
        fcntl.flock(folder, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        raise Refused(f"another scripts/ship/sign is signing the release in {dist} now") from None
    return folder


def restore(dist):
    """Undoes what a run that was killed left: its scratch folder, and, if it was killed between
    its two renames, the earlier dist/signed/, which is then in that folder."""
    for left in dist.glob(".signing-*"):
        previous = left / "previous"
        if previous.is_dir() and not (dist / "signed").exists():
            previous.rename(dist / "signed")
            print("Restored dist/signed/ as it was before a signing that was killed.")
        shutil.rmtree(left)


def sign_release(arguments):
    if not DIST.is_dir():
        raise Refused(f"{DIST} is {'no folder' if DIST.exists() else 'not there'}: run scripts/ship/release first")
    hold(DIST)
    try:
        restore(DIST)
        # Everything is made in a folder beside dist/signed and takes its place only once whole.
        scratch = Path(tempfile.mkdtemp(prefix=".signing-", dir=DIST))
    except OSError as error:
        raise Refused(f"{DIST} cannot be written ({error.strerror})") from None
    target = DIST / "signed"
    try:
        signed_folder, certificate = sign(arguments, scratch)
        # From here the run ends whole, whatever signal comes: a kill between the two renames
        # leaves the earlier dist/signed/ in the scratch folder, and the next run restores it.
        signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING)
        if target.exists():
            target.rename(scratch / "previous")
        signed_folder.rename(target)
    finally:
        signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING)
        shutil.rmtree(scratch, ignore_errors=True)
    for number in STOPPING:
        signal.signal(number, signal.SIG_IGN)  # a signal that came during the renames came too late
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPPING)
    if not arguments.timestamp:
        print(f"No time stamp: the signature stops being valid when the certificate expires, on "
              f"{certificate.not_valid_after:%Y-%m-%d %H:%M:%S} UTC. Give --timestamp URL to have it outlive the "
              "certificate.")
    print("Signed:")
    for path in sorted(target.iterdir()):
        print(f"    dist/signed/{path.name}")
    print((target / "SHA256SUMS").read_text(), end="")


def main():
    parser = argparse.ArgumentParser(
        prog="sign", description="Signs the release in dist/ and writes dist/signed/.",
        epilog="Either --pkcs12 with --password-file, or --pkcs11-module with --key, --certs and --pin-file.")
    parser.add_argument("--pkcs12", help="a PKCS#12 file with the certificate, its chain and the key")
    parser.add_argument("--password-file", help="a file whose first line is the PKCS#12 file's password")
    parser.add_argument("--pkcs11-module", help="the token's PKCS#11 module")
    parser.add_argument("--key", help="the key on the token: its pkcs11: URI or its ID")
    parser.add_argument("--certs", help="the certificate chain, PEM, the signer's certificate among them")
    parser.add_argument("--pin-file", help="a file whose first line is the token's PIN")
    parser.add_argument("--timestamp", metavar="URL", help="an RFC 3161 time-stamping server")
    parser.add_argument("--url", help="the URL the signature names with the program")
    parser.add_argument("--ca-file", help="verify against these authorities instead of the system's")
    arguments = parser.parse_args()
    by_file = arguments.pkcs12 is not None and arguments.password_file is not None
    by_token = None not in (arguments.pkcs11_module, arguments.key, arguments.certs, arguments.pin_file)
    if by_file == by_token:
        parser.error("give either --pkcs12 and --password-file, or --pkcs11-module, --key, --certs and --pin-file")
    stop_on_signals()
    try:
        sign_release(arguments)
    except Refused as refusal:
        print(f"Not signed: {refusal}.", file=sys.stderr)
        return 1
    except Interrupted as interruption:
        number = interruption.args[0]
        print(f"Not signed: stopped by {signal.Signals(number).name}; dist/signed/ is as it was.", file=sys.stderr)
        return 128 + number
    return 0


if __name__ == "__main__":
    sys.exit(main())
