"""scripts/ship/check-launcher on the release's exe, signed and changed: its build of the release in a
clone, exes changed byte by byte, crafted signatures and certificate tables, header changes and
build records.
"""

import struct
import zipfile

import pefile
import pytest
from asn1crypto import cms, x509
from asn1crypto import pem as armor

from signing_setup import TOP, check_launcher, copy_of_release, run


@pytest.fixture(scope="session")
def checkout(scratch):
    return copy_of_release(scratch)


def test_check_launcher_builds_the_release_in_a_clone_and_keeps_it(checkout, commit, release, release_exe):
    """Checked first in this file: nothing has built the release of the commit yet."""
    made, kept = (check_launcher(checkout, release_exe) for _ in range(2))
    for checked, how in ((made, f"Built the release of commit {commit} with scripts/ship/release in a temporary clone"),
                         (kept, f"Compared with the release build of commit {commit} made here earlier, kept in")):
        assert (checked.returncode, how in checked.stdout, "the same bytes" in checked.stdout) == (0, True, True), \
            checked.stdout + checked.stderr
    now = {path.name: path.read_bytes() for path in (checkout / "dist").iterdir() if path.is_file()}
    assert now == release, "the build in a clone leaves dist/ as it was"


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
