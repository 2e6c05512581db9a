"""scripts/ship/check-launcher on changed exes: exes changed byte by byte, crafted signatures and
certificate tables, and header changes. A session of its own, beside test_check_launcher.py's: its
copy of the release holds the release's own launcher and build record where check-launcher keeps
its build, since the same commit builds the same bytes there, which test_check_launcher.py tries.
"""

import struct

import pefile
import pytest
from asn1crypto import cms, core, parser, x509
from asn1crypto import pem as armor

from signing_setup import check_launcher, copy_of_release_with_its_build, flip, run


@pytest.fixture(scope="session")
def checkout(scratch):
    return copy_of_release_with_its_build(scratch)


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


def load(pem_file):
    return x509.Certificate.load(armor.unarmor(pem_file.read_bytes())[2])


def unsigned_attribute(kind, data):
    def change(_signed_data, signer):
        signer["unsigned_attrs"] = cms.CMSAttributes([{"type": kind, "values": [core.OctetString(data)]}])
    return change


def countersigned(_signed_data, signer):
    copy = cms.SignerInfo.load(signer.dump())
    signer["unsigned_attrs"] = cms.CMSAttributes([{"type": "counter_signature", "values": [copy]}])


def stamp_carrying(pem_file):
    """A change that adds a certificate to the signature's time stamp."""
    def change(_signed_data, signer):
        stamp = cms.SignedData.load(signer["unsigned_attrs"][0]["values"][0]["content"].untag().dump())
        stamp["certificates"] = cms.CertificateSet(
            [*stamp["certificates"], cms.CertificateChoices(name="certificate", value=load(pem_file))])
        token = cms.ContentInfo({"content_type": "signed_data", "content": stamp})
        signer["unsigned_attrs"] = cms.CMSAttributes([{"type": "microsoft_time_stamp_token", "values": [token]}])
    return change


def with_signer_contents(data, contents):
    """data with its signature's SignerInfo made of contents, put in byte by byte: encoding the
    changed structure again through asn1crypto would leave out or refuse what the change adds."""
    _, info = certificate_table(data)
    signed_data = info["content"]
    signers = signed_data["signer_infos"].dump()
    assert signed_data.contents.endswith(signers), "the SignerInfos end the SignedData"
    signer = parser.emit(0, 1, 16, contents)
    return with_signed_data_contents(data, signed_data.contents[:-len(signers)] + parser.emit(0, 1, 17, signer))


def with_signed_data_contents(data, contents):
    """data with its signature's SignedData made of contents, put in byte by byte."""
    _, info = certificate_table(data)
    signed_data = parser.emit(0, 1, 16, contents)
    content_info = parser.emit(0, 1, 16, info["content_type"].dump() + parser.emit(2, 1, 0, signed_data))
    return with_table(data, one_entry(content_info))


def bytes_after_the_last_field(data, inside_signer_info):
    """data with 4 KiB after the last field of its SignerInfo or of its SignedData: a parser keeps
    them aside, and a copy re-encoded to verify would leave them out."""
    _, info = certificate_table(data)
    signed_data = info["content"]
    padding = core.OctetString(bytes(4096)).dump()
    if inside_signer_info:
        return with_signer_contents(data, signed_data["signer_infos"][0].contents + padding)
    return with_signed_data_contents(data, signed_data.contents + padding)


def signature_algorithm_carrying(data):
    """data with 4 KiB as the parameters of the signer's signature algorithm, which nothing signs,
    where RSA has none (asn1crypto refuses to encode them under rsaEncryption, which osslsigncode
    2.5 names)."""
    _, info = certificate_table(data)
    signer = info["content"]["signer_infos"][0]
    algorithm = signer["signature_algorithm"]
    carrying = parser.emit(0, 1, 16, algorithm["algorithm"].dump() + core.OctetString(bytes(4096)).dump())
    # The signature algorithm stands once in the SignerInfo, after its digest algorithm and
    # signed attributes, which name other algorithms.
    assert signer.contents.count(algorithm.dump()) == 1, "the signature algorithm's place in the SignerInfo"
    return with_signer_contents(data, signer.contents.replace(algorithm.dump(), carrying))


def names_sha256(_signed_data, signer):
    signer["digest_algorithm"] = {"algorithm": "sha256"}


def signed_by(folder, data, digest, key, pem):
    """data signed with the key and its certificate, with the file digest named."""
    unsigned, out = folder / f"{pem.stem}-{digest}.exe", folder / f"{pem.stem}-{digest}-signed.exe"
    unsigned.write_bytes(data)
    run(["osslsigncode", "sign", "-h", digest, "-certs", pem, "-key", key, "-in", unsigned, "-out", out])
    return out.read_bytes()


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
         with_signature(signed, put_first(forged_certificate(keys, folder, False))), 1,
         "a certificate that no chain needs in the signature: CN=Tumblewick Official Release"),
        ("a root with the issuer's name and another key, which no chain needs, beside a chain without its root",
         with_signature(signed_by(folder, unsigned, "sha256", keys["signer key"], keys["signer"]),
                        put_first(load(keys["root"].parent / "look-alike-root.pem"))), 1,
         "a certificate that no chain needs in the signature: CN=Test Root,O=Tumblewick tests ("),
        ("another shipper's certificate, which no chain needs", with_signature(untimed, put_first(load(keys["other"]))),
         1, "a certificate that no chain needs in the signature: CN=Other Shipper,O=Tumblewick tests ("),
        ("64 KiB in an unsigned attribute", with_signature(untimed, unsigned_attribute("1.2.3.4", bytes(65536))), 1,
         "an unsigned attribute 1.2.3.4 in the signature ("),
        ("4 KiB after the SignerInfo's last field", bytes_after_the_last_field(untimed, True), 1,
         "bytes in its encoding that no field holds"),
        ("4 KiB after the SignedData's last field, in a time-stamped signature",
         bytes_after_the_last_field(signed, False), 1, "bytes in its encoding that no field holds"),
        ("4 KiB as the signature algorithm's parameters", signature_algorithm_carrying(untimed), 1,
         "a signature that cannot be read"),
        ("an older-form countersignature", with_signature(untimed, countersigned), 1,
         "an unsigned attribute counter_signature in the signature ("),
        ("a certificate in the time stamp that no chain needs",
         with_signature(signed, stamp_carrying(keys["other"])), 1,
         "a certificate that no chain needs in the time stamp of the signature: CN=Other Shipper"),
        ("an MD5 file digest under a SignerInfo that names SHA-256",
         with_signature(signed_by(folder, unsigned, "md5", keys["signer key"], keys["signer"]), names_sha256), 1,
         "digest:     MD5 (the file's digest; its signer info names SHA256)"),
        ("a signer whose key usage forbids signatures",
         signed_by(folder, unsigned, "sha256", keys["encipherment key"], keys["encipherment"]), 1,
         "its key usage (key_encipherment) forbids digital signatures"),
        ("a signer for web servers alone", signed_by(folder, unsigned, "sha256", keys["web key"], keys["web"]), 1,
         "purpose"),
        ("an issuer named with an emoji, a currency sign, Hebrew and a private-use character",
         signed_by(folder, unsigned, "sha256", keys["odd key"], keys["odd"]), 0,
         "issuer:     CN=Root \U0001F3AE \u20b9 \u05e2\u05d1\u05e8\u05d9\u05ea and Latin \\EE\\80\\80,"
         "O=Tumblewick tests"),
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
        checked = check_launcher(checkout, "--ca-file", keys["authorities"], path)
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
