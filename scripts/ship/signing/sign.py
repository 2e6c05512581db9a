"""Signs the release's Tumblewick.exe and writes dist/signed/: the signed exe, a signed archive
laid out like the release archive, and SHA256SUMS for both. sign_usage.py holds its options."""

import contextlib
import fcntl
import hashlib
import http.client
import io
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.error
import urllib.parse
import urllib.request
import zipfile
from datetime import datetime, timezone
from pathlib import Path

from asn1crypto import keys, pem, x509

import check_launcher
import inputs
import sign_usage
import signature
from children import STOPPING, Interrupted, run, stop_on_signals
from inputs import BadInput, shown

TOP = inputs.TOP
DIST = TOP / "dist"
CODE_SIGNING = "1.3.6.1.5.5.7.3.3"  # the extended key usage id-kp-codeSigning
# The most that a time-stamping server's reply may hold: a token with its certificates takes a
# few kilobytes.
MOST_REPLY_BYTES = 1 << 20
# The longest password or PIN that reaches OpenSSL whole: its -passin reads at most 1023 bytes,
# by stdin, file: and fd: alike. osslsigncode's -readpass takes 4095: a longer PKCS#12 password
# is checked with python3-cryptography instead, in this process, and handed on the same way.
MOST_OPENSSL_SECRET_BYTES = 1023
MOST_OSSLSIGNCODE_SECRET_BYTES = 4095
MOST_CHAIN_BYTES = 1 << 20


class Refused(Exception):
    """The message says why, in one sentence."""


def readable(path, what):
    """The absolute path of a regular file that can be opened, for a tool to open again."""
    try:
        inputs.opened_regular(path, what).close()
    except BadInput as error:
        raise Refused(str(error)) from None
    return str(Path(path).resolve())


def secret_line(path, what, limit, tool):
    try:
        return inputs.first_line(path, what, limit, tool)
    except BadInput as error:
        raise Refused(str(error)) from None


SUM_LINE = re.compile(r"([0-9a-fA-F]{64}) [ *](.+)")  # as sha256sum writes it
RELEASE_ARCHIVE = re.compile(r"Tumblewick-[^/]*-win64\.zip")


def listed_sums(path):
    try:
        text = inputs.regular_file(path, "checksum file", 1 << 20).decode("utf-8")
    except BadInput as error:
        raise Refused(f"{error}: run scripts/ship/release again") from None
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
    """The release archive that dist/SHA256SUMS names, checked against it and unpacked in
    scratch, and its top folder."""
    sums = DIST / "SHA256SUMS"
    if not sums.exists():
        found = sorted(path.name for path in DIST.glob("Tumblewick-*-win64.zip"))
        held = f"{', '.join(found)} but " if found else "no release archive and "
        raise Refused(f"dist/ holds {held}no SHA256SUMS, which scripts/ship/release writes beside the archive: run "
                      "scripts/ship/release")
    archives = [name for name in listed_sums(sums) if RELEASE_ARCHIVE.fullmatch(name)]
    if len(archives) != 1:
        raise Refused(f"dist/SHA256SUMS names {len(archives)} release archives, where a release has one: run "
                      "scripts/ship/release again")
    archive, top = DIST / archives[0], archives[0].removesuffix(".zip")
    try:
        data = inputs.regular_file(archive, "release archive", 1 << 30)
    except BadInput as error:
        raise Refused(f"dist/SHA256SUMS names {shown(archive.name)}, but {error}: run scripts/ship/release again") \
            from None
    if listed_sums(sums)[archive.name] != hashlib.sha256(data).hexdigest():
        raise Refused(f"{shown(archive.name)} does not match dist/SHA256SUMS: run scripts/ship/release again")
    try:
        with zipfile.ZipFile(archive) as release:
            names = release.namelist()
            if {name.split("/", 1)[0] for name in names} != {top}:
                raise Refused(f"{shown(archive.name)} does not hold its own folder {shown(top)}/ alone, as a release "
                              "does: run scripts/ship/release again")
            for needed in ("Tumblewick.exe", "BUILDINFO.txt", "README.txt"):
                if f"{top}/{needed}" not in names:
                    raise Refused(f"{shown(archive.name)} holds no {shown(top)}/{needed}: run scripts/ship/release "
                                  "again")
            release.extractall(scratch / "unpacked")
    except (zipfile.BadZipFile, zipfile.LargeZipFile, NotImplementedError, OSError, EOFError) as error:
        raise Refused(f"{shown(archive.name)} cannot be unpacked as a zip archive ({error})") from None
    return scratch / "unpacked" / top, top


# The signer's certificate, read with asn1crypto.

EXTENDED_USAGES = {"1.3.6.1.5.5.7.3.1": "Server Authentication", "1.3.6.1.5.5.7.3.2": "Client Authentication",
                   "1.3.6.1.5.5.7.3.4": "Email Protection", "1.3.6.1.5.5.7.3.8": "Time Stamping",
                   "1.3.6.1.4.1.311.2.1.21": "Individual Code Signing", "1.3.6.1.4.1.311.2.1.22":
                   "Commercial Code Signing", "1.3.6.1.4.1.311.2.1.22.1": "Code Indexing",
                   "1.3.6.1.4.1.311.10.3.13": "Lifetime Signing", "2.5.29.37.0": "Any Extended Key Usage"}


def pem_certificates(text, where):
    try:
        return signature.pem_certificates(text, where)
    except signature.Unreadable as error:
        raise Refused(str(error)) from None


def check_certificate(certificate, where):
    subject = signature.name_text(certificate.subject)
    begins, ends = certificate.not_valid_before, certificate.not_valid_after
    usage = certificate.key_usage_value
    if usage is not None and "digital_signature" not in usage.native:
        raise Refused(f"the certificate {subject} may not sign: its key usage allows "
                      f"{', '.join(sorted(usage.native)) or 'nothing'}, not digital signatures")
    extended = certificate.extended_key_usage_value
    if extended is None:
        raise Refused(f"the certificate {subject} names no extended key usage, so it is not for code signing: a "
                      f"code-signing certificate names Code Signing ({CODE_SIGNING})")
    usages = [purpose.dotted for purpose in extended]
    if CODE_SIGNING not in usages:
        named = ", ".join(f"{EXTENDED_USAGES.get(dotted, 'an unnamed usage')} ({dotted})" for dotted in usages)
        raise Refused(f"the certificate {subject} is not for code signing: its extended key usage names {named}, and "
                      f"not Code Signing ({CODE_SIGNING})")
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


def password_for_openssl(password):
    """How OpenSSL's -passin takes the password, and what goes to its standard input: an empty
    one needs no secret on the command line, and a line of its own would not be read as empty."""
    return (["-passin", "pass:"], None) if password == "" else (["-passin", "stdin"], password + "\n")


def from_pkcs12_beyond_openssl(pkcs12, password):
    """from_pkcs12 for a password longer than OpenSSL takes, read with python3-cryptography."""
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
    from cryptography.hazmat.primitives.serialization import pkcs12 as opened
    try:
        key, certificate, _ = opened.load_key_and_certificates(Path(pkcs12).read_bytes(), password.encode("utf-8"))
    except ValueError as error:
        raise Refused(f"{pkcs12} does not open with the password: the password is wrong, or the file is no PKCS#12 "
                      f"file ({error})") from None
    if key is None:
        raise Refused(f"{pkcs12} holds no private key, only certificates: export it again with its key")
    if certificate is None:
        raise Refused(f"{pkcs12} holds a key but no certificate for it")
    found = x509.Certificate.load(certificate.public_bytes(Encoding.DER))
    subject = check_certificate(found, pkcs12)
    if key.public_key().public_bytes(Encoding.DER, PublicFormat.SubjectPublicKeyInfo) != found.public_key.dump():
        raise Refused(f"the key does not match the certificate {subject}")
    return found


def from_pkcs12(pkcs12, password):
    """The signer's certificate, from the file opened with the password, once its key is known to
    be that certificate's."""
    if len(password.encode("utf-8")) > MOST_OPENSSL_SECRET_BYTES:
        return from_pkcs12_beyond_openssl(pkcs12, password)
    passin, given = password_for_openssl(password)
    base = ["openssl", "pkcs12", "-in", pkcs12, *passin]
    for legacy in ([], ["-legacy"]):  # older files use ciphers that OpenSSL 3 keeps in its legacy provider
        # The private key goes from one OpenSSL to the next through this process, never to a file.
        key = run([*base, *legacy, "-nocerts", "-nodes"], input=given)
        if key.returncode == 0:
            break
    else:
        raise Refused(f"{pkcs12} does not open with the password: the password is wrong, or the file is no PKCS#12 "
                      f"file (openssl: {signature.reason(key)})")
    if "PRIVATE KEY-----" not in key.stdout:
        raise Refused(f"{pkcs12} holds no private key, only certificates: export it again with its key")
    certificates = run([*base, *legacy, "-nokeys", "-clcerts"], input=given)
    found = pem_certificates(certificates.stdout, pkcs12)
    if not found:
        raise Refused(f"{pkcs12} holds a key but no certificate for it")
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


# A token as pkcs11-tool --list-token-slots names it.
TOKEN_LABEL = re.compile(r"^\s*token label\s*:\s?(.*)$")
TOKEN_SERIAL = re.compile(r"^\s*serial num\s*:\s?(.*)$")
KEY_ID = re.compile(r"(?:[0-9a-fA-F]{2})+")


def tokens(module):
    """The tokens present in the module's slots, as [(label, serial)], listed without logging in."""
    listed = run(["pkcs11-tool", "--module", module, "--list-token-slots"])
    if listed.returncode != 0:
        raise Refused(f"pkcs11-tool cannot list the tokens of {module} ({signature.reason(listed)})")
    found = []
    for line in listed.stdout.splitlines():
        if TOKEN_LABEL.match(line):
            found.append([TOKEN_LABEL.match(line).group(1).rstrip(), ""])
        elif TOKEN_SERIAL.match(line) and found:
            found[-1][1] = TOKEN_SERIAL.match(line).group(1).strip()
    return [tuple(token) for token in found]


def uri_attributes(uri):
    """The path and query attributes of a pkcs11: URI, names and values percent-decoded."""
    path, _, query = uri.removeprefix("pkcs11:").partition("?")
    pairs = [part.partition("=") for part in re.split(r"[;&]", f"{path};{query}") if part]
    return {urllib.parse.unquote(name).lower(): urllib.parse.unquote(value) for name, _, value in pairs}


def key_on_one_token(module, key):
    """The key's pkcs11: URI, naming the one token it is on, checked before any login: a login to
    a token the shipper did not mean would spend one of its PIN tries."""
    present = tokens(module)
    listing = "; ".join(f"{shown(label)} (serial {shown(serial)})" for label, serial in present) or "none"
    # A URI's scheme may be written in any case, as the PKCS#11 engine reads it; the URI is
    # checked for a PIN before it is shown anywhere.
    if key[:len("pkcs11:")].lower() == "pkcs11:":
        key = "pkcs11:" + key[len("pkcs11:"):]
        attributes = uri_attributes(key)
        if {"pin-value", "pin-source"} & set(attributes):
            raise Refused("the key's URI holds a PIN; give the PIN with --pin-file, so that it reaches no command "
                          "line, and the URI without it")
        meant = [(label, serial) for label, serial in present
                 if attributes.get("token", label) == label and attributes.get("serial", serial) == serial]
        if not meant:
            raise Refused(f"no token that --key names is present in {module}: plug it in, or name one of those "
                          f"present ({listing})")
        if len(meant) > 1:
            raise Refused(f"--key names no one token, and {len(meant)} fit it ({listing}): add token=LABEL or "
                          "serial=SERIAL to the URI")
        if "token" in attributes or "serial" in attributes:
            return key
        path, mark, query = key.partition("?")
        return f"{path};serial={urllib.parse.quote(meant[0][1], safe='')}{mark}{query}"
    if not KEY_ID.fullmatch(key):
        raise Refused(f"--key {shown(key)} is neither a pkcs11: URI nor a key ID in hexadecimal")
    if len(present) != 1:
        raise Refused(f"--key {shown(key)} is a key ID, which names no token, and {len(present)} tokens are present "
                      f"in {module} ({listing}): give --key 'pkcs11:token=LABEL;id=%..' for the one meant")
    label, serial = present[0]
    print(f"The key ID {key} is taken on the one token present: {shown(label)} (serial {shown(serial)}).")
    identifier = "".join(f"%{key[i:i + 2].lower()}" for i in range(0, len(key), 2))
    return f"pkcs11:token={urllib.parse.quote(label, safe='')};serial={urllib.parse.quote(serial, safe='')};" \
           f"id={identifier}"


def from_token(module, key, certs, pin, folder):
    """The signer's certificate: the one in the chain file, in whatever order it holds them, whose
    public key checks a challenge that the token signs, which shows that the token holds its key."""
    try:
        text = inputs.regular_file(certs, "certificate chain", MOST_CHAIN_BYTES).decode("utf-8", errors="replace")
    except BadInput as error:
        raise Refused(str(error)) from None
    found = pem_certificates(text, certs)
    if not found:
        raise Refused(f"{certs} holds no PEM certificate that can be read")
    challenge, proof, public = Path(folder) / "challenge", Path(folder) / "proof", Path(folder) / "public.pem"
    challenge.write_bytes(os.urandom(32))
    passin, given = password_for_openssl(pin)
    signed = run(["openssl", "dgst", "-sha256", "-engine", "pkcs11", "-keyform", "engine", "-sign", key,
                  *passin, "-out", str(proof), str(challenge)], input=given,
                 env={**os.environ, "OPENSSL_CONF": str(engine_config(folder, module))})
    if signed.returncode != 0 or not proof.exists():
        raise Refused(f"the token is present, but did not sign with the key {key}: the PIN is wrong (each wrong PIN "
                      f"spends one of the token's tries) or the key is not on it (openssl: {signature.reason(signed)})")
    for certificate in found:
        public.write_text(pem.armor("PUBLIC KEY", certificate.public_key.dump()).decode("ascii"))
        checked = run(["openssl", "dgst", "-sha256", "-verify", str(public), "-signature", str(proof),
                       str(challenge)])
        if checked.returncode == 0:
            check_certificate(certificate, certs)
            # osslsigncode puts every certificate of the file in the signature, and check-launcher
            # counts one that no chain needs as more than a signature: told before the key signs.
            needed = {link.dump() for link in signature.chain(certificate, found)}
            beyond = [signature.name_text(other.subject) for other in found if other.dump() not in needed]
            if beyond:
                raise Refused(f"{certs} holds certificates that the signer's chain does not need ({'; '.join(beyond)}): "
                              "the signature would carry them as more than a signature; keep the signer's chain "
                              "alone there")
            return certificate
    raise Refused(f"the key {key} matches none of the {len(found)} certificates in {certs}")


def time_up(_number, _frame):
    raise TimeoutError


def why_no_answer(error):
    """What a failed exchange with a server says, never empty."""
    cause = getattr(error, "reason", error)
    return getattr(cause, "strerror", None) or str(cause) or type(cause).__name__


def ask_time_stamp(url, folder, limit, ca_file):
    """Asks the server for one time stamp, as signing will, within the time limit, and reads at
    most MOST_REPLY_BYTES of its reply; checks it against the authorities that check-launcher
    will judge the signature by, before the key is used."""
    data, query = Path(folder) / "probe", Path(folder) / "probe.tsq"
    data.write_bytes(b"Tumblewick")
    run(["openssl", "ts", "-query", "-data", str(data), "-sha256", "-cert", "-out", str(query)])
    request = urllib.request.Request(url, data=query.read_bytes(),
                                     headers={"Content-Type": "application/timestamp-query"})
    print(f"Asking the time-stamping server {url} for a time stamp, as signing will (at most {limit} seconds)...",
          flush=True)
    # The alarm bounds the whole exchange, however slowly the server sends its answer.
    signal.signal(signal.SIGALRM, time_up)
    signal.setitimer(signal.ITIMER_REAL, limit)
    try:
        with urllib.request.urlopen(request, timeout=limit) as response:
            reply = response.read(MOST_REPLY_BYTES + 1)
    except (urllib.error.URLError, http.client.HTTPException, OSError, ValueError) as error:
        # A connection or a TLS handshake that stalls ends in a time-out too, within the URLError.
        if isinstance(error, TimeoutError) or isinstance(getattr(error, "reason", None), TimeoutError):
            raise Refused(f"the time-stamping server {url} did not answer within {limit} seconds") from None
        raise Refused(f"the time-stamping server {url} does not answer ({why_no_answer(error)})") from None
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    if len(reply) > MOST_REPLY_BYTES:
        raise Refused(f"the time-stamping server {url} answers with more than {MOST_REPLY_BYTES} bytes, where a time "
                      "stamp takes a few thousand: it is no time-stamping server")
    (Path(folder) / "probe.tsr").write_bytes(reply)
    token = run(["openssl", "ts", "-reply", "-in", str(Path(folder) / "probe.tsr"), "-token_out",
                 "-out", str(Path(folder) / "probe.tst")])
    if token.returncode != 0:
        raise Refused(f"the time-stamping server {url} answers, but with no time stamp "
                      f"(openssl: {signature.reason(token)})")
    against, named = signature.authorities(ca_file)
    verified = run(["openssl", "ts", "-verify", "-in", str(Path(folder) / "probe.tsr"), "-data", str(data),
                    "-CAfile", str(against)])
    if verified.returncode != 0:
        raise Refused(f"the time stamps of {url} do not verify against {named} (openssl: "
                      f"{signature.reason(verified)}): give --ca-file with the time-stamping authority's root too")


def pack(folder, top, epoch, archive):
    """The archive as scripts/ship/release packs it: the same entries, order, modes, owner and times."""
    for path in (folder / top).iterdir():
        path.chmod(0o755 if path.suffix == ".exe" else 0o644)
    names = sorted(f"{top}/{path.name}" for path in (folder / top).iterdir())
    made = run(["fakeroot", "cmake", "-E", "tar", "cf", str(archive), "--format=zip", *names], cwd=folder,
               env={**os.environ, "SOURCE_DATE_EPOCH": epoch, "TZ": "UTC0"})
    if made.returncode != 0:
        raise Refused(f"packing the signed archive failed ({signature.reason(made)})")


class Echoed(io.StringIO):
    """Text shown on stream as it is written, and kept."""

    def __init__(self, stream):
        super().__init__()
        self.stream = stream

    def write(self, text):
        self.stream.write(text)
        return super().write(text)

    def flush(self):
        self.stream.flush()


def checked_by_check_launcher(exe, record_path, ca_file, what):
    """Tells, as check-launcher does, whether exe is the build of the release's build record;
    Refused with its verdict unless it finds the build, with every signature verified."""
    print(f"Checking {what} with check-launcher (the first time, it builds the release in a clone, which takes "
          "about a minute)...", flush=True)
    with contextlib.redirect_stdout(Echoed(sys.stdout)) as said, contextlib.redirect_stderr(Echoed(sys.stderr)) as told:
        code = check_launcher.verdict(str(exe), str(record_path), ca_file)
    if code != check_launcher.EXIT["the build"]:
        lines = [line.strip() for line in (said.getvalue() + told.getvalue()).splitlines() if line.strip()]
        verdict = lines[-1].rstrip(".") if lines else f"exit code {code}"
        raise Refused(f"check-launcher does not find {what} to be the release build (exit code {code}: {verdict})")


SIGNATURE_SECTION = re.compile(r"(The signature\r\n-+\r\n\r\n)(.*?)(\r\n\r\n\r\n|$)", re.S)


def signed_notes(notes, certificate, stamped):
    """The release's README.txt with its section on the signature telling that the exe is
    signed, by whom, and how to check it; else Refused when it has no such section."""
    until = "time-stamped, so it stays valid after the certificate expires" if stamped else \
        f"not time-stamped, so it is valid until the certificate expires, on " \
        f"{certificate.not_valid_after:%Y-%m-%d %H:%M:%S} UTC"
    text = f"""Tumblewick.exe is signed by {signature.name_text(certificate.subject)},
with a certificate issued by {signature.name_text(certificate.issuer)}.
The signature is {until}.

To check the signature on Windows, open PowerShell in this folder and run:

    Get-AuthenticodeSignature .\\Tumblewick.exe | Format-List

In a checkout of the source, this tells whether it is exactly this build plus
signatures that verify:

    scripts/ship/check-launcher --buildinfo BUILDINFO.txt Tumblewick.exe

BUILDINFO.txt describes the unsigned build that was signed: the signed
Tumblewick.exe differs from it only in the header's checksum field and its
certificate table, so its SHA-256 is not the one BUILDINFO.txt names."""
    found = SIGNATURE_SECTION.search(notes)
    if not found:
        raise Refused("the release's README.txt has no section \"The signature\" to tell of it: run "
                      "scripts/ship/release again")
    return notes[:found.start(2)] + text.replace("\n", "\r\n") + notes[found.end(2):]


def osslsigncode_password(secret):
    """How osslsigncode takes the password or PIN, and what goes to its standard input: through
    standard input, named as a path that any release of it can open, read as it is, without a
    line end; an empty one, which -readpass refuses, as the empty -pass that holds no secret."""
    return (["-pass", ""], None) if secret == "" else (["-readpass", "/dev/stdin"], secret)


def release_epoch(record_path, top):
    """The SOURCE_DATE_EPOCH of the release's build record, once the record is known to be of a
    commit."""
    try:
        fields, _ = check_launcher.read_record(record_path.read_bytes())
    except check_launcher.CannotTell as error:
        raise Refused(f"{top}/BUILDINFO.txt in the release is no build record to go by ({error}): run "
                      "scripts/ship/release again") from None
    commit, epoch = fields.get("Source commit", ""), fields.get("SOURCE_DATE_EPOCH", "").split()[:1]
    if commit.endswith(check_launcher.UNCOMMITTED):
        raise Refused(f"the release in dist/ was built from uncommitted changes ({shown(commit)}): commit them and "
                      "run scripts/ship/release again")
    if not epoch:
        raise Refused(f"{top}/BUILDINFO.txt in the release names no SOURCE_DATE_EPOCH: run scripts/ship/release again")
    return epoch[0]


def signed_by_osslsigncode(command, given, exe, signed_exe, arguments):
    """Runs the signing command on exe, within the time-stamp bound when there is a time stamp."""
    limit = arguments.timestamp_limit
    if arguments.timestamp:
        print(f"Signing, with a time stamp from {arguments.timestamp} (at most {limit} seconds)...", flush=True)
    try:
        signed = run([*command, "-in", str(exe), "-out", str(signed_exe)], input=given,
                     timeout=limit if arguments.timestamp else None)
    except subprocess.TimeoutExpired:
        raise Refused(f"signing with a time stamp from {arguments.timestamp} did not end within {limit} seconds: the "
                      "time-stamping server holds the request") from None
    if signed.returncode != 0 or not signed_exe.exists():
        raise Refused(f"osslsigncode could not sign ({signature.reason(signed)})")


def sign(arguments, scratch):
    # The shipper's own inputs first, before any work.
    if arguments.ca_file is not None:
        try:
            check_launcher.check_ca_file(arguments.ca_file)
        except BadInput as error:
            raise Refused(str(error)) from None
    if arguments.pkcs12:
        pkcs12 = readable(arguments.pkcs12, "PKCS#12 file")
        secret = secret_line(arguments.password_file, "password file", MOST_OSSLSIGNCODE_SECRET_BYTES,
                             "osslsigncode")
    else:
        module = readable(arguments.pkcs11_module, "PKCS#11 module")
        certs = readable(arguments.certs, "certificate chain")
        secret = secret_line(arguments.pin_file, "PIN file", MOST_OPENSSL_SECRET_BYTES, "OpenSSL")
        key = key_on_one_token(module, arguments.key)

    unpacked, top = the_release(scratch)
    record_path = unpacked / "BUILDINFO.txt"
    epoch = release_epoch(record_path, top)
    if arguments.pkcs12:
        certificate = from_pkcs12(pkcs12, secret)
    # Whether the release is the build of its commit is told before the key is used.
    checked_by_check_launcher(unpacked / "Tumblewick.exe", record_path, arguments.ca_file, "the release's exe")
    # And the time-stamping server is asked before any login to a token.
    if arguments.timestamp:
        ask_time_stamp(arguments.timestamp, scratch, arguments.timestamp_limit, arguments.ca_file)

    passing, given = osslsigncode_password(secret)
    command = ["osslsigncode", "sign", "-h", "sha256", "-n", arguments.description, *passing]
    if arguments.pkcs12:
        command += ["-pkcs12", pkcs12]
    else:
        certificate = from_token(module, key, certs, secret, scratch)
        command += ["-pkcs11module", module, "-certs", certs, "-key", key]
    if arguments.url:
        command += ["-i", arguments.url]
    if arguments.timestamp:
        command += ["-ts", arguments.timestamp]

    signed_folder = scratch / "signed"
    signed_folder.mkdir()
    signed_exe = signed_folder / "Tumblewick.exe"
    signed_by_osslsigncode(command, given, unpacked / "Tumblewick.exe", signed_exe, arguments)

    # The signed exe must still be the build, and each of its signatures must verify.
    checked_by_check_launcher(signed_exe, record_path, arguments.ca_file, "the signed exe")

    shutil.copy(signed_exe, unpacked / "Tumblewick.exe")
    notes = unpacked / "README.txt"
    notes.write_bytes(signed_notes(notes.read_bytes().decode("utf-8"), certificate,
                                   bool(arguments.timestamp)).encode("utf-8"))
    signed_archive = signed_folder / f"{top}-signed.zip"
    pack(scratch / "unpacked", top, epoch, signed_archive)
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


# Marks a scratch folder as this tool's, so that a folder of the shipper's that happens to have
# such a name is never taken for one.
SCRATCH_MARK = "made-by-scripts-ship-sign"


def sweep(dist):
    """Removes the scratch folders that killed runs left; this run holds dist/, so none is in use.
    A folder that is empty was killed before it was marked."""
    for left in dist.glob(".signing-*"):
        if left.is_dir() and not left.is_symlink() and ((left / SCRATCH_MARK).is_file() or not any(left.iterdir())):
            shutil.rmtree(left)


def sign_release(arguments):
    if not DIST.is_dir():
        raise Refused(f"{DIST} is {'no folder' if DIST.exists() else 'not there'}: run scripts/ship/release first")
    hold(DIST)
    target = DIST / "signed"
    if target.exists() or target.is_symlink():
        raise Refused(f"{target} holds a signed release already, which this never replaces: move it elsewhere (or "
                      "remove it, if it is not needed) and sign again")
    try:
        sweep(DIST)
        # Everything is made in a folder beside dist/signed and takes its place only once whole.
        scratch = Path(tempfile.mkdtemp(prefix=".signing-", dir=DIST))
        (scratch / SCRATCH_MARK).touch()
    except OSError as error:
        raise Refused(f"{DIST} cannot be written ({error.strerror})") from None
    try:
        signed_folder, certificate = sign(arguments, scratch)
        # One rename, which a signal cannot split: dist/signed/ is then whole, or not there.
        signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING)
        signed_folder.rename(target)
    finally:
        signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING)
        shutil.rmtree(scratch, ignore_errors=True)
    for number in STOPPING:
        signal.signal(number, signal.SIG_IGN)  # a signal that came during the rename came too late
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPPING)
    if not arguments.timestamp:
        print(f"No time stamp: the signature stops being valid when the certificate expires, on "
              f"{certificate.not_valid_after:%Y-%m-%d %H:%M:%S} UTC. Give --timestamp URL to have it outlive the "
              "certificate.")
    print("Signed, in dist/signed/ (the release in dist/ is as it was):")
    for path in sorted(target.iterdir()):
        print(f"    dist/signed/{path.name}")
    print((target / "SHA256SUMS").read_text(), end="")


def main():
    sys.stdout.reconfigure(errors="backslashreplace")
    sys.stderr.reconfigure(errors="backslashreplace")
    parser = sign_usage.parser()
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
