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

from asn1crypto import cms, tsp  # noqa: F401 (tsp makes a time-stamp token's content parse as TSTInfo)

SYSTEM_AUTHORITIES = Path("/etc/ssl/certs/ca-certificates.crt")
NESTED = "microsoft_nested_signature"
TIME_STAMP = "microsoft_time_stamp_token"  # an RFC 3161 token, as Authenticode carries it
COUNTERSIGNATURE = "counter_signature"  # the older form of an Authenticode time stamp
# asn1crypto's decoding errors; the decoding is lazy, so they come from any access.
DECODING_ERRORS = (ValueError, TypeError, KeyError, IndexError, AttributeError, OverflowError, RecursionError)


class Unreadable(Exception):
    """The signature cannot be read; the message says so in one sentence."""


# Programs carry one signature or two (a SHA-1 one and a SHA-256 one). Each takes a run of
# osslsigncode to verify, so a file of thousands could keep a check busy for hours.
MOST_SIGNATURES = 32


class TooMany(Exception):
    """The file carries more signatures than this verifies; the message says how many."""


@dataclass
class Signature:
    name: str  # "the signature" or "nested signature N"
    subject: str
    issuer: str
    digest: str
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
                              r"timed? ?out|no such|not found|missing|expired|mismatch", re.I)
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


def name_text(name):
    """An X.509 name as RFC 4514 writes it, most specific first: CN=Shipper,O=Tumblewick."""
    parts = []
    for rdn in reversed(name.chosen):
        parts.append("+".join(f"{SHORT_NAMES.get(pair['type'].native, pair['type'].dotted)}="
                              f"{escaped(str(pair['value'].native))}" for pair in rdn))
    return ",".join(parts)


def signer_certificate(signed_data, signer, name):
    """The one certificate whose issuer and serial number (or key identifier) are the signer's."""
    certificates = [choice.chosen for choice in signed_data["certificates"] or [] if choice.name == "certificate"]
    sid = signer["sid"]
    if sid.name == "issuer_and_serial_number":
        issuer, serial = sid.chosen["issuer"], sid.chosen["serial_number"].native
        matching = [c for c in certificates if c.serial_number == serial and c.issuer == issuer]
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
    """(what the time stamp says, its RFC 3161 token, its time) from a signer's unsigned attributes."""
    tokens = [value for attribute in attributes if attribute["type"].native == TIME_STAMP
              for value in attribute["values"]]
    older = [value for attribute in attributes if attribute["type"].native == COUNTERSIGNATURE
             for value in attribute["values"]]
    if len(tokens) + len(older) > 1:
        raise Unreadable(f"{name} holds {len(tokens) + len(older)} time stamps, where one is the most it may have")
    if older:
        return ("an Authenticode countersignature (the older form), which this does not check: the signature is "
                "judged as if it had none", b"", 0)
    if not tokens:
        return "", b"", 0
    content = tokens[0]["content"]["encap_content_info"]
    if content["content_type"].native != "tst_info":
        raise Unreadable(f"the time stamp of {name} holds no RFC 3161 time-stamp information")
    when = content["content"].parsed["gen_time"].native
    return f"{when:%Y-%m-%d %H:%M:%S} UTC (RFC 3161)", tokens[0].dump(), int(when.timestamp())


def one_signature(info, name):
    """The Signature in a ContentInfo, and the ContentInfos nested in it."""
    if info["content_type"].native != "signed_data":
        raise Unreadable(f"{name} is no PKCS#7 SignedData")
    signed_data = info["content"]
    signers = signed_data["signer_infos"]
    if len(signers) != 1:
        raise Unreadable(f"{name} has {len(signers)} signers, where Authenticode has one")
    signer = signers[0]
    attributes = list(signer["unsigned_attrs"] or [])
    certificate = signer_certificate(signed_data, signer, name)
    said, token, when = time_stamp(attributes, name)
    # A copy that carries only what is judged here: no nested signature, no unchecked older time stamp.
    alone = cms.ContentInfo.load(info.dump())
    kept = [attribute for attribute in attributes if attribute["type"].native not in (NESTED, COUNTERSIGNATURE)]
    alone["content"]["signer_infos"][0]["unsigned_attrs"] = cms.CMSAttributes(kept) if kept else None
    nested = [value for attribute in attributes if attribute["type"].native == NESTED for value in attribute["values"]]
    return Signature(name, name_text(certificate.subject), name_text(certificate.issuer),
                     signer["digest_algorithm"]["algorithm"].native.upper(), said, alone.dump(), token,
                     signer["signature"].native, when), nested


def read(der):
    """Every Signature in the DER ContentInfo of a certificate table: the outer one first."""
    try:
        pending, found, nested_count = [("the signature", cms.ContentInfo.load(der, strict=True))], [], 0
        while pending:
            name, info = pending.pop(0)
            signature, nested = one_signature(info, name)
            found.append(signature)
            for value in nested:
                nested_count += 1
                pending.append((f"nested signature {nested_count}", value))
            if len(found) + len(pending) > MOST_SIGNATURES:
                raise TooMany(f"it carries more than {MOST_SIGNATURES} signatures, the most that this verifies")
        return found
    except DECODING_ERRORS as error:
        raise Unreadable(f"it is no PKCS#7 signature that asn1crypto can read ({str(error).splitlines()[0]})") from None


def authorities(ca_file):
    """The authorities' file to verify against, and how to name it."""
    if ca_file:
        return Path(ca_file), f"the CA file {ca_file}"
    return SYSTEM_AUTHORITIES, f"the system's authorities ({SYSTEM_AUTHORITIES})"


def verify(signature, exe, against, scratch):
    """None when signature, which the image file exe carries alone, verifies against the
    authorities' file, its time stamp too; else why not."""
    if not against.is_file():
        return f"{against} does not exist"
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
