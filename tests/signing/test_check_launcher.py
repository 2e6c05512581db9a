"""scripts/ship/check-launcher on the release's exe, signed and changed: its build of the release in a
clone, exes changed byte by byte, crafted signatures and certificate tables, header changes and
build records.
"""

import os
import shutil
import signal
import struct
import time
import subprocess
import sys
import zipfile
from pathlib import Path

import pefile
import pytest
from asn1crypto import cms, core, parser, x509
from asn1crypto import pem as armor

from signing_setup import TOP, check_launcher, copy_of_release, run

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts" / "ship" / "signing"))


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
    said = made.stdout.splitlines()
    assert said[0].startswith(f"Building the release of commit {commit}") and "about a minute" in said[0], \
        "what it is about to do is said first, and how long it takes"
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


def tree(checkout, listing):
    """The git tree that listing (as git ls-tree writes it) describes, stored in checkout."""
    return subprocess.run(["git", "mktree"], cwd=checkout, input=listing, capture_output=True, text=True,
                          check=True).stdout.strip()


def test_check_launcher_with_a_build_record(checkout, commit, release, release_exe, scratch):
    with zipfile.ZipFile(scratch / "release" / "release.zip") as archive:
        record = archive.read(f"{TOP}/BUILDINFO.txt").decode()
    folder = scratch / "records"
    folder.mkdir()
    clang = run(["dpkg-query", "-W", "-f=${Version}", "clang"]).stdout
    run(["git", "tag", "--annotate", "--message", "a release", "tagged-release"], cwd=checkout,
        env={"GIT_COMMITTER_NAME": "Test", "GIT_COMMITTER_EMAIL": "test@example.org"})
    tag = run(["git", "rev-parse", "tagged-release"], cwd=checkout).stdout.strip()
    empty_tree = tree(checkout, "")
    committer = {"GIT_AUTHOR_NAME": "Test", "GIT_AUTHOR_EMAIL": "test@example.org", "GIT_COMMITTER_NAME": "Test",
                 "GIT_COMMITTER_EMAIL": "test@example.org"}
    bare = run(["git", "commit-tree", empty_tree, "-m", "before any release script"], cwd=checkout,
               env=committer).stdout.strip()
    # A commit whose release script, as the oldest did, builds in build/windows: here, no image.
    old_script = folder / "old-release"
    old_script.write_text("#!/bin/sh\nmkdir -p build/windows\nprintf 'no image' >build/windows/Tumblewick.exe\n"
                          "printf 'Source commit: none\\r\\n' >build/windows/BUILDINFO.txt\n")
    blob = run(["git", "hash-object", "-w", old_script], cwd=checkout).stdout.strip()
    scripts = tree(checkout, f"100755 blob {blob}\trelease\n")
    old = run(["git", "commit-tree", tree(checkout, f"040000 tree {scripts}\tscripts\n"), "-m", "an old release script"],
              cwd=checkout, env=committer).stdout.strip()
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
        ("a space in the commit", record.replace(commit, commit[:20] + " " + commit[20:]), release_exe, 2,
         "no full commit hash"),
        ("the commit in upper case", record.replace(commit, commit.upper()), release_exe, 0, "the same bytes"),
        ("an annotated tag's hash", record.replace(commit, tag), release_exe, 2, "which is a tag object here"),
        ("a commit from before any release script", record.replace(commit, bare), release_exe, 2,
         "has no scripts/ship/release or scripts/release"),
        ("an old release script that builds in build/windows", record.replace(commit, old), release_exe, 2,
         f"the build of commit {old} in"),
        ("a UTF-16 record", record.encode("utf-16"), release_exe, 2, "it is UTF-16 text"),
        ("a NUL in a field", record.replace("Source commit:", "Source\0 commit:"), release_exe, 2, "holds a NUL byte"),
    ]
    for number, (name, text, exe, code, says) in enumerate(cases):
        path = folder / f"{number}.txt"
        path.write_bytes(text if isinstance(text, bytes) else text.encode("utf-8"))
        checked = check_launcher(checkout, "--buildinfo", path, exe)
        assert (checked.returncode, says in checked.stdout, "\0" in checked.stdout) == (code, True, False), \
            f"{name}:\n{checked.stdout}"


def test_check_launcher_refuses_its_own_inputs_at_once(checkout, release_exe, scratch, keys):
    """Each mistake in the tool's inputs gets the usage code, before any build, and none waits."""
    import check_launcher
    folder = scratch / "inputs"
    folder.mkdir()
    os.mkfifo(folder / "fifo")
    (folder / "no certificate.pem").write_text("no certificate\n")
    root = keys["root"].read_text()
    (folder / "cut short.pem").write_text(root[:len(root) // 2])
    not_utf8 = os.fsdecode(bytes(folder / "n") + b"\xff\xfe.exe")
    shutil.copy(release_exe, not_utf8)
    with open(folder / "huge.exe", "wb") as huge:
        huge.truncate(check_launcher.MOST_EXE_BYTES + 1)  # sparse: no disk is spent on it
    usage = check_launcher.EXIT["usage"]
    cases = [  # (name, arguments, exit code, what the output says)
        ("an exe that is not there", [folder / "none.exe"], usage, "cannot be opened (No such file or directory)"),
        ("a folder as the exe", [folder], usage, "is a folder"),
        ("a FIFO as the exe", [folder / "fifo"], usage, "is no regular file"),
        ("/dev/zero as the exe", ["/dev/zero"], usage, "is no regular file"),
        ("a FIFO as the build record", ["--buildinfo", folder / "fifo", release_exe], usage, "is no regular file"),
        ("a CA file that is not there", ["--ca-file", folder / "none.pem", release_exe], usage, "cannot be opened"),
        ("a folder as the CA file", ["--ca-file", folder, release_exe], usage, "is a folder"),
        ("a CA file without a certificate", ["--ca-file", folder / "no certificate.pem", release_exe], usage,
         "holds no PEM certificate"),
        ("an empty CA file name, as an unset variable gives", ["--ca-file", "", release_exe], usage,
         "the CA file is named by an empty path"),
        ("an empty build record name", ["--buildinfo", "", release_exe], usage,
         "the build record is named by an empty path"),
        ("-h after --, where it names the exe", ["--", "-h"], usage, "the exe -h cannot be opened"),
        ("a CA file cut short, as a copy and paste may leave it", ["--ca-file", folder / "cut short.pem", release_exe],
         usage, "has no end line: the file is cut short"),
        ("an option it does not know", ["--no-such-option", release_exe], usage, "unrecognized arguments"),
        ("an exe whose name is not UTF-8", [not_utf8], check_launcher.EXIT["the build"], "the same bytes"),
        ("an exe far larger than any build", [folder / "huge.exe"], check_launcher.EXIT["not the build"],
         "far more than the launcher and any signature it carries"),
    ]
    for name, arguments, code, says in cases:
        checked = subprocess.run(["scripts/ship/check-launcher", *map(str, arguments)], cwd=checkout,
                                 capture_output=True, text=True, errors="replace", timeout=120, check=False)
        output = checked.stdout + checked.stderr
        assert (checked.returncode, says in output, "Traceback" in output) == (code, True, False), f"{name}:\n{output}"


def test_check_launcher_cannot_tell_where_it_cannot_keep_its_build(checkout, release_exe):
    """A file where the builds are kept, as a stray copy could leave: told, not a traceback."""
    cache = checkout / "build" / "check-launcher"
    aside = cache.with_name("check-launcher aside")
    cache.mkdir(parents=True, exist_ok=True)  # as the first test leaves it
    cache.rename(aside)
    try:
        cache.write_text("")
        checked = check_launcher(checkout, release_exe)
    finally:
        cache.unlink()
        aside.rename(cache)
    assert (checked.returncode, "where the builds to compare with are kept, cannot be made or opened (File exists)"
            in checked.stdout, checked.stderr) == (2, True, ""), checked.stdout + checked.stderr


def test_check_launcher_ends_quietly_when_its_reader_stops(checkout, release_exe):
    """Its output goes to a pipe whose reader is gone before it starts, as with grep -q."""
    reading, writing = os.pipe()
    os.close(reading)
    try:
        checked = subprocess.run(["scripts/ship/check-launcher", release_exe], cwd=checkout, stdout=writing,
                                 stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True, timeout=120, check=False)
    finally:
        os.close(writing)
    assert (checked.returncode, checked.stderr) == (-signal.SIGPIPE, ""), checked.stderr


def build_processes(cache):
    """The command lines of the processes that run in a build under cache: their command line or
    working folder is there."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            where = os.readlink(entry / "cwd")
            command = (entry / "cmdline").read_bytes()
        except OSError:
            continue  # it ended meanwhile
        if where.startswith(str(cache)) or str(cache).encode() in command:
            found.append(command)
    return found


def test_a_killed_build_leaves_nothing_running_and_the_next_run_clears_it(checkout, commit, release_exe):
    """Last in this file: it makes a commit of its own, which it takes back."""
    cache = checkout / "build" / "check-launcher"
    run(["git", "commit", "--quiet", "--allow-empty", "--message", "a commit not built yet"], cwd=checkout,
        env={"GIT_AUTHOR_NAME": "Test", "GIT_AUTHOR_EMAIL": "test@example.org", "GIT_COMMITTER_NAME": "Test",
             "GIT_COMMITTER_EMAIL": "test@example.org"})
    try:
        child = subprocess.Popen(["scripts/ship/check-launcher", str(release_exe)], cwd=checkout,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        assert "Building the release of commit" in child.stdout.readline(), "the build is under way"
        # Killed once the release's compiler runs, which its own progress shows.
        deadline = time.monotonic() + 300
        while not any(b"clang" in command for command in build_processes(cache)) and time.monotonic() < deadline:
            time.sleep(0.05)
        child.kill()
        child.wait()
        # The group's watcher kills the build when check-launcher dies; a bounded wait for that.
        deadline = time.monotonic() + 10
        while build_processes(cache) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert build_processes(cache) == [], "nothing of the build runs on"
        assert list(cache.glob(".building-*")), "the killed run left its scratch folder"
    finally:
        run(["git", "reset", "--quiet", "--soft", "HEAD~1"], cwd=checkout)
    assert run(["git", "rev-parse", "HEAD"], cwd=checkout).stdout.strip() == commit
    checked = check_launcher(checkout, release_exe)
    assert (checked.returncode, list(cache.glob(".building-*"))) == (0, []), checked.stdout
