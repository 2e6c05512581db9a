"""What an exe's Authenticode signatures say, and whether each verifies.

The signature is read with asn1crypto: the outer one and every nested one, each with its own
signer, digest and time stamp. Each is verified on its own, in a copy of the exe that carries it
alone, by osslsigncode, whose exit code then speaks of that one signature; its RFC 3161 time stamp
is verified by OpenSSL against the same authorities, since osslsigncode succeeds even when the
time stamp fails.
"""

import re
import subprocess
from dataclasses import dataclass
from pathlib import Path

from cryptography.exceptions import InvalidSignature, UnsupportedAlgorithm
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding
from cryptography.hazmat.primitives.serialization import load_der_public_key

from asn1crypto import algos, cms, core, parser, pem, tsp, x509  # noqa: F401 (tsp makes a time-stamp token's content parse as TSTInfo)

SYSTEM_AUTHORITIES = Path("/etc/ssl/certs/ca-certificates.crt")
NESTED = "microsoft_nested_signature"
TIME_STAMP = "microsoft_time_stamp_token"  # an RFC 3161 token, as Authenticode carries it
# The unsigned attributes that this judges. The older form of an Authenticode time stamp, the
# PKCS#9 countersignature, is not among them: nothing here checks it, and a time stamp that is not
# checked could claim any time, so it counts as more than the signature, like any other unsigned
# attribute. scripts/ship/sign asks for RFC 3161 time stamps.
JUDGED = (NESTED, TIME_STAMP)
UNIVERSAL, CONTEXT, CONSTRUCTED, SEQUENCE, SET = 0, 2, 1, 16, 17  # DER's classes, method and tags
# asn1crypto's decoding errors; the decoding is lazy, so they come from any access.
DECODING_ERRORS = (ValueError, TypeError, KeyError, IndexError, AttributeError, OverflowError, RecursionError)


class Unreadable(Exception):
    """The signature cannot be read; the message says so in one sentence."""


# Programs carry one signature or two (a SHA-1 one and a SHA-256 one). Each takes a run of
# osslsigncode to verify, so a file of thousands could keep a check busy for hours.
MOST_SIGNATURES = 32


class TooMany(Exception):
    """The file carries more signatures than this verifies; the message says how many."""


class SpcIndirectDataContent(core.Sequence):
    """What an Authenticode signature signs: the file's digest, with the algorithm that made it."""
    _fields = [("data", core.Any), ("message_digest", algos.DigestInfo)]


@dataclass
class Signature:
    name: str  # "the signature" or "nested signature N"
    subject: str
    issuer: str
    digest: str  # the algorithm of the file's digest, and the SignerInfo's where it names another
    extras: list  # what it holds beyond a signature, each with its size
    key_usage: str  # why the signer's key may not sign code, "" when it may
    time_stamp: str  # "" when there is none
    alone: bytes  # a ContentInfo that holds this signature alone, to verify it on its own
    token: bytes  # its RFC 3161 time-stamp token, b"" when there is none
    signed_value: bytes  # the signer's signature value, which the time stamp covers
    stamped_at: int  # the time stamp's time, seconds since 1970


def run(arguments, **options):
    return subprocess.run(arguments, capture_output=True, text=True, stdin=subprocess.DEVNULL, check=False, **options)


# A line of OpenSSL's error queue: process:error:code:library:function:reason:file:line:data.
OPENSSL_ERROR = re.compile(r"^[0-9A-F]+:error:[0-9A-F]+:[^:]*:[^:]*:([^:]*):[^:]*:\d+:?(.*)$")
SAYS_WHAT_FAILED = re.compile(r"fail|error|invalid|unable|cannot|can't|could not|wrong|incorrect|denied|refused|"
                              r"timed? ?out|no such|not found|missing|expired|mismatch|unsupported", re.I)
SAYS_ONLY_THE_OUTCOME = {"failed", "error", "verification: failed", "signature verification: failed"}


def reason(result):
    """What a tool's output says failed: its own first line that names a failure, more than the
    bare outcome, and the first line of OpenSSL's error queue, cut to its reason, which is the
    deepest cause; else its last line."""
    lines = [line.strip() for line in (result.stderr + "\n" + result.stdout).splitlines() if line.strip()]
    errors = [OPENSSL_ERROR.match(line) for line in lines]
    own = [line for line, error in zip(lines, errors) if not error and SAYS_WHAT_FAILED.search(line)
           and not line.lower().startswith("warning") and line.lower().rstrip(".!") not in SAYS_ONLY_THE_OUTCOME]
    deepest = [error.group(1) + (f": {error.group(2).strip()}" if error.group(2).strip() else "")
               for error in errors if error]
    said = "; ".join(own[:1] + deepest[:1])
    return said or (lines[-1] if lines else f"exit code {result.returncode}")


SHORT_NAMES = {"common_name": "CN", "organization_name": "O", "organizational_unit_name": "OU", "country_name": "C",
               "state_or_province_name": "ST", "locality_name": "L", "street_address": "STREET",
               "domain_component": "DC", "user_id": "UID"}


def escaped(value):
    """A name's value as RFC 4514 writes it, with every character that could break a line or
    pass for another field written as its hexadecimal code."""
    out = []
    for number, character in enumerate(value):
        if not character.isprintable() or character in "\\\"":
            out.append("".join(f"\\{byte:02X}" for byte in character.encode("utf-8")))
        elif character in ",+<>;=" or (character in " #" and number == 0) or (character == " " and
                                                                              number == len(value) - 1):
            out.append("\\" + character)
        else:
            out.append(character)
    return "".join(out)


def value_text(value):
    """A name's value as RFC 4514 writes it; one that cannot be decoded as text, as its DER in hexadecimal."""
    try:
        return escaped(str(value.native))
    except DECODING_ERRORS:
        return "#" + value.dump().hex()


def name_text(name):
    """An X.509 name as RFC 4514 writes it, most specific first: CN=Shipper,O=Tumblewick."""
    parts = []
    for rdn in reversed(name.chosen):
        parts.append("+".join(f"{SHORT_NAMES.get(pair['type'].native, pair['type'].dotted)}={value_text(pair['value'])}"
                              for pair in rdn))
    return ",".join(parts)


PEM_BLOCK = re.compile(r"(-----BEGIN ([^-\n]*)-----.*?-----END \2-----)", re.S)
PEM_CERTIFICATE_BEGINS = "-----BEGIN CERTIFICATE-----"


def pem_certificates(text, where):
    """The certificates of the PEM blocks in text, each read in full, else Unreadable naming the
    block that is marked as a certificate but holds none, or has no end: OpenSSL then reads no
    certificate of the file at all."""
    found = []
    blocks = PEM_BLOCK.findall(text)
    for number, (block, kind) in enumerate(blocks, 1):
        if kind != "CERTIFICATE":
            continue
        try:
            certificate = x509.Certificate.load(pem.unarmor(block.encode("ascii"))[2], strict=True)
            certificate.native  # decodes every field now, rather than wherever it is first used
        except (*DECODING_ERRORS, UnicodeEncodeError):
            raise Unreadable(f"PEM block {number} of {where} is marked as a certificate but holds none that can be "
                             "read") from None
        found.append(certificate)
    if text.count(PEM_CERTIFICATE_BEGINS) > len(found):
        raise Unreadable(f"the last certificate of {where} has no end line: the file is cut short")
    return found


def certificates_of(signed_data):
    return [choice.chosen for choice in signed_data["certificates"] or [] if choice.name == "certificate"]


def signer_certificate(certificates, signer, name):
    """The one certificate whose issuer and serial number (or key identifier) are the signer's.
    Names are matched on their DER bytes: any name that was encoded can be matched, whatever
    characters it holds."""
    sid = signer["sid"]
    if sid.name == "issuer_and_serial_number":
        issuer, serial = sid.chosen["issuer"], sid.chosen["serial_number"].native
        matching = [c for c in certificates if c.serial_number == serial and c.issuer.dump() == issuer.dump()]
        wanted = f"the issuer {name_text(issuer)} and the serial number {serial:#x}"
    else:
        matching = [c for c in certificates if c.key_identifier == sid.chosen.native]
        wanted = f"the key identifier {sid.chosen.native.hex()}"
    matching = list({c.dump(): c for c in matching}.values())  # the same certificate twice is one signer
    if not matching:
        raise Unreadable(f"{name} does not hold its signer's certificate, the one with {wanted}")
    if len(matching) > 1:
        raise Unreadable(f"{name} holds {len(matching)} certificates with {wanted}, so its signer is ambiguous")
    return matching[0]


def time_stamp(attributes, name):
    """(what the time stamp says, its RFC 3161 token, its time, its SignedData or None) from a
    signer's unsigned attributes."""
    tokens = [value for attribute in attributes if attribute["type"].native == TIME_STAMP
              for value in attribute["values"]]
    if len(tokens) > 1:
        raise Unreadable(f"{name} holds {len(tokens)} time stamps, where one is the most it may have")
    if not tokens:
        return "", b"", 0, None
    if tokens[0]["content_type"].native != "signed_data":
        raise Unreadable(f"the time stamp of {name} is no PKCS#7 SignedData")
    content = tokens[0]["content"]["encap_content_info"]
    if content["content_type"].native != "tst_info":
        raise Unreadable(f"the time stamp of {name} holds no RFC 3161 time-stamp information")
    when = content["content"].parsed["gen_time"].native
    return f"{when:%Y-%m-%d %H:%M:%S} UTC (RFC 3161)", tokens[0].dump(), int(when.timestamp()), tokens[0]["content"]


HASHES = {"md5": hashes.MD5, "sha1": hashes.SHA1, "sha224": hashes.SHA224, "sha256": hashes.SHA256,
          "sha384": hashes.SHA384, "sha512": hashes.SHA512}


def issued_by(certificate, issuer):
    """Whether issuer's key made certificate's signature, and issuer's name is its issuer's. A name
    alone can be copied into a certificate of another key, which then carries whatever it likes
    while a verifier takes the real issuer from its authorities."""
    if certificate.issuer.dump() != issuer.subject.dump():
        return False
    algorithm = certificate["signature_algorithm"]
    signed, value = certificate["tbs_certificate"].dump(), certificate["signature_value"].native
    try:
        key = load_der_public_key(issuer.public_key.dump())
        if algorithm.signature_algo == "rsassa_pss":
            parameters = algorithm["parameters"]
            digest = HASHES[parameters["hash_algorithm"]["algorithm"].native]()
            key.verify(value, signed, padding.PSS(padding.MGF1(digest), parameters["salt_length"].native), digest)
        elif algorithm.signature_algo == "rsassa_pkcs1v15":
            key.verify(value, signed, padding.PKCS1v15(), HASHES[algorithm.hash_algo]())
        elif algorithm.signature_algo == "ecdsa":
            key.verify(value, signed, ec.ECDSA(HASHES[algorithm.hash_algo]()))
        else:
            key.verify(value, signed)  # Ed25519 and Ed448 take no digest
    except (InvalidSignature, UnsupportedAlgorithm, KeyError, *DECODING_ERRORS):
        return False
    return True


def chain(certificate, pool):
    """certificate and the certificates in pool that issued it, up to one that issued itself, each
    issuer the one whose name and key made the signature of the one before."""
    found, current = [certificate], certificate
    while current.issuer.dump() != current.subject.dump():
        issuer = next((c for c in pool if c.dump() not in {f.dump() for f in found} and issued_by(current, c)), None)
        if issuer is None:
            break
        found.append(issuer)
        current = issuer
    return found


def size(value):
    return f"{len(value.dump())} bytes"


def extras(signed_data, signer, certificate, stamp, name):
    """What a signature holds beyond what it needs: unsigned attributes that this does not judge,
    certificates that no chain of its signer or its time stamp's signer needs, and revocation
    lists, each named with its size. A verifier skips them, so they could carry anything."""
    found = [f"an unsigned attribute {attribute['type'].native} in {name} ({size(attribute)})"
             for attribute in signer["unsigned_attrs"] or [] if attribute["type"].native not in JUDGED]
    containers = [(name, signed_data)] + ([(f"the time stamp of {name}", stamp)] if stamp is not None else [])
    pool = [c for _, held in containers for c in certificates_of(held)]
    needed = chain(certificate, pool)
    if stamp is not None:
        stamp_signer = stamp["signer_infos"][0] if len(stamp["signer_infos"]) == 1 else None
        if stamp_signer is None:
            raise Unreadable(f"the time stamp of {name} has {len(stamp['signer_infos'])} signers, where it has one")
        needed += chain(signer_certificate(pool, stamp_signer, f"the time stamp of {name}"), pool)
        found += [f"an unsigned attribute {attribute['type'].native} in the time stamp of {name} ({size(attribute)})"
                  for attribute in stamp_signer["unsigned_attrs"] or []]
    needed_der = {c.dump() for c in needed}
    for where, held in containers:
        for choice in held["certificates"] or []:
            if choice.name != "certificate" or choice.chosen.dump() not in needed_der:
                what = name_text(choice.chosen.subject) if choice.name == "certificate" else choice.name
                found.append(f"a certificate that no chain needs in {where}: {what} ({size(choice)})")
        if held["crls"]:
            found.append(f"revocation lists in {where} ({size(held['crls'])})")
    return found


def key_usage(certificate):
    """Why the signer's certificate may not sign code, or "" when it may."""
    usage = certificate.key_usage_value
    if usage is not None and "digital_signature" not in usage.native:
        return f"its key usage ({', '.join(sorted(usage.native)) or 'none'}) forbids digital signatures"
    return ""


def digests(signed_data, signer):
    """The algorithm of the file's digest, which ties the signature to the file, and the
    SignerInfo's where it names another."""
    content = signed_data["encap_content_info"]
    if content["content_type"].dotted != "1.3.6.1.4.1.311.2.1.4":
        raise Unreadable("it holds no Authenticode SpcIndirectDataContent")
    of_file = content["content"].parse(SpcIndirectDataContent)["message_digest"]["digest_algorithm"]["algorithm"]
    of_signer = signer["digest_algorithm"]["algorithm"]
    if of_file.native == of_signer.native:
        return of_file.native.upper()
    return f"{of_file.native.upper()} (the file's digest; its signer info names {of_signer.native.upper()})"


def one_signature(der, name):
    """The Signature in the DER ContentInfo der, and the DER ContentInfos nested in it."""
    info = cms.ContentInfo.load(der, strict=True)
    if info["content_type"].native != "signed_data":
        raise Unreadable(f"{name} is no PKCS#7 SignedData")
    signed_data = info["content"]
    signers = signed_data["signer_infos"]
    if len(signers) != 1:
        raise Unreadable(f"{name} has {len(signers)} signers, where Authenticode has one")
    signer = signers[0]
    # Read first. Read after the rest, the content of a signature that osslsigncode 2.5 (Debian 12's)
    # made with a token came back from asn1crypto with its explicit tag inside its contents, and did
    # not parse.
    digest = digests(signed_data, signer)
    attributes = list(signer["unsigned_attrs"] or [])
    certificate = signer_certificate(certificates_of(signed_data), signer, name)
    said, token, when, stamp = time_stamp(attributes, name)
    nested = [value.dump() for attribute in attributes if attribute["type"].native == NESTED
              for value in attribute["values"]]
    return Signature(name, name_text(certificate.subject), name_text(certificate.issuer),
                     digest, extras(signed_data, signer, certificate, stamp, name),
                     key_usage(certificate), said, without_nested(der), token, signer["signature"].native, when), nested


def without_nested(der):
    """The DER ContentInfo der without its nested signatures: a copy that carries only what is
    judged here. Every other byte is as it was: the copy is joined from the parts' own encodings,
    since asn1crypto, made to encode a changed signature, encoded a time stamp that osslsigncode
    2.5 had nested a signature beside afresh, and took half a minute over it."""
    info = cms.ContentInfo.load(der)
    signed_data = info["content"]
    signer = signed_data["signer_infos"][0]
    kept = b"".join(attribute.dump() for attribute in signer["unsigned_attrs"] or []
                    if attribute["type"].native != NESTED)
    signer_parts = [signer[field].dump() for field, *_ in cms.SignerInfo._fields if field != "unsigned_attrs"]
    if kept:
        signer_parts.append(parser.emit(CONTEXT, CONSTRUCTED, 1, kept))  # [1] IMPLICIT SET OF
    data_parts = [signed_data[field].dump() for field, *_ in cms.SignedData._fields if field != "signer_infos"]
    data_parts.append(parser.emit(UNIVERSAL, CONSTRUCTED, SET, parser.emit(UNIVERSAL, CONSTRUCTED, SEQUENCE,
                                                                           b"".join(signer_parts))))
    content = parser.emit(UNIVERSAL, CONSTRUCTED, SEQUENCE, b"".join(data_parts))
    return parser.emit(UNIVERSAL, CONSTRUCTED, SEQUENCE,
                       info["content_type"].dump() + parser.emit(CONTEXT, CONSTRUCTED, 0, content))


def unheld(value):
    """How many bytes of value's encoding no field holds: what follows a structure's last field,
    which asn1crypto keeps aside, or an explicit tag's inner value. A copy made to verify one
    signature alone is encoded without them, and no verifier reads them. Each value is parsed
    once, so this takes time in proportion to the encoding."""
    total = 0
    if isinstance(value, (core.Sequence, core.SequenceOf)):
        if value.children is None:
            value._parse_children()
        for index, child in enumerate(value.children):
            if not isinstance(child, tuple):
                continue  # a field that is absent
            size = len(child[3]) + len(child[4]) + len(child[5])  # header, contents, trailer
            if isinstance(value, core.Sequence) and index >= len(value._fields):
                total += size
                continue
            built = value._lazy_child(index)
            total += size - len(built.dump()) + unheld(built)
    elif isinstance(value, core.Choice):
        total += unheld(value.chosen)
    return total


def read(der):
    """Every Signature in the DER ContentInfo of a certificate table: the outer one first."""
    try:
        pending, found, nested_count = [("the signature", der)], [], 0
        while pending:
            name, signature_der = pending.pop(0)
            # Each nested signature is parsed afresh from its own bytes: reached through the
            # attribute, the content of a signature that osslsigncode 2.5 (Debian 12's) nested
            # came back from asn1crypto with its explicit tag inside its contents, and did not parse.
            signature, nested = one_signature(signature_der, name)
            found.append(signature)
            for value in nested:
                nested_count += 1
                pending.append((f"nested signature {nested_count}", value))
            if len(found) + len(pending) > MOST_SIGNATURES:
                raise TooMany(f"it carries more than {MOST_SIGNATURES} signatures, the most that this verifies")
        unread = unheld(cms.ContentInfo.load(der))
        if unread:
            found[0].extras.append(f"bytes in its encoding that no field holds ({unread} bytes)")
        return found
    except DECODING_ERRORS as error:
        raise Unreadable(f"it is no PKCS#7 signature that asn1crypto can read ({str(error).splitlines()[0]})") from None


def authorities(ca_file):
    """The authorities' file to verify against, and how to name it."""
    if ca_file is not None:
        return Path(ca_file), f"the CA file {ca_file}"
    return SYSTEM_AUTHORITIES, f"the system's authorities ({SYSTEM_AUTHORITIES})"


def verify(signature, exe, against, scratch):
    """None when signature, which the image file exe carries alone, verifies against the
    authorities' file, its time stamp too; else why not."""
    if signature.key_usage:
        return f"the signer's certificate: {signature.key_usage}"
    checked = run(["osslsigncode", "verify", "-CAfile", str(against), "-TSA-CAfile", str(against), "-in", str(exe)])
    if checked.returncode != 0:
        return f"osslsigncode: {reason(checked)}"
    if signature.token:
        token, value = Path(scratch) / "token.der", Path(scratch) / "signed-value"
        token.write_bytes(signature.token)
        value.write_bytes(signature.signed_value)
        # A time stamp is judged at its own time, as Authenticode judges it: its authority's
        # certificate need only have been valid then.
        stamped = run(["openssl", "ts", "-verify", "-token_in", "-in", str(token), "-data", str(value),
                       "-CAfile", str(against), "-attime", str(signature.stamped_at)])
        if stamped.returncode != 0:
            return f"its time stamp does not verify (openssl: {reason(stamped)})"
    return None
