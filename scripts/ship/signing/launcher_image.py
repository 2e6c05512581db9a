"""The bytes of a Tumblewick.exe that its Authenticode signature covers, where two images first
differ, and the certificate table that holds the signature, read with pefile.

A signature leaves three things out of the digest it signs: the checksum field of the optional
header, the certificate-table entry of the data directory, and the certificate table itself at
the end of the file with the zero padding that aligns it to eight bytes. Everything else must be
the build's, byte for byte. Only the build's headers are parsed: a candidate that equals the build
up to its last section has the build's headers, so nothing in a damaged header is ever parsed.
"""

import struct
from dataclasses import dataclass

import pefile
from asn1crypto import parser

SECURITY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 2


class NotAnImage(Exception):
    """The file is no PE image that this can read; the message says why, in one sentence."""


@dataclass
class Image:
    data: bytes
    pe: pefile.PE
    entry_offset: int  # where the certificate-table entry of the data directory is in the file


def read_image(data):
    """The build's image. Raises NotAnImage when pefile cannot read it or it has no certificate-table entry."""
    try:
        pe = pefile.PE(data=data, fast_load=True)
    except pefile.PEFormatError as error:
        raise NotAnImage(f"it is not a PE image ({error.value})") from None
    except (struct.error, IndexError, ValueError) as error:
        raise NotAnImage(f"its headers cannot be read ({error})") from None
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY
    if len(directory) <= SECURITY:
        raise NotAnImage(f"its data directory has {len(directory)} entries, none for a certificate table")
    return Image(data, pe, directory[SECURITY].get_file_offset())


def ignored_fields(image):
    """The file offsets of the bytes outside the signed digest within the headers: the checksum
    field and the certificate-table entry."""
    checksum = image.pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")
    return set(range(checksum, checksum + 4)) | set(range(image.entry_offset, image.entry_offset + 8))


def masked(data, offsets):
    out = bytearray(data)
    for offset in offsets:
        if offset < len(out):
            out[offset] = 0
    return bytes(out)


@dataclass
class Difference:
    offset: int
    where: str  # the header field, section or record that holds the offset


def directory_entry(data, offset):
    """The certificate-table entry (file offset and size) that data holds at offset."""
    entry = pefile.Structure(pefile.PE.__IMAGE_DATA_DIRECTORY_format__, file_offset=offset)
    entry.__unpack__(data[offset:offset + entry.sizeof()])
    return entry.VirtualAddress, entry.Size  # the table's "address" is a file offset, not one in memory


def round_up(size):
    return (size + 7) // 8 * 8


def compare(data, build):
    """Returns (None, the certificate table's ContentInfo DER, or b"" when there is none) when data
    is the build apart from what a signature leaves out, else (the first Difference, b"")."""
    ours, theirs = masked(build.data, ignored_fields(build)), masked(data[:len(build.data)], ignored_fields(build))
    for offset, (a, b) in enumerate(zip(ours, theirs)):
        if a != b:
            return Difference(offset, describe(build, offset)), b""
    if len(theirs) < len(ours):
        return Difference(len(theirs), f"{describe(build, len(theirs))}: the file is cut short, {len(theirs)} of the "
                                       f"build's {len(ours)} bytes"), b""
    start, size = directory_entry(data, build.entry_offset)
    if start == 0 and size == 0:
        if len(data) > len(ours):
            return Difference(len(ours), f"after the last section: {len(data) - len(ours)} bytes more than the "
                                         "build, and no certificate table names them"), b""
        return None, b""
    return certificate_table(data, len(ours), start, size)


def certificate_table(data, end_of_sections, start, size):
    """The one WIN_CERTIFICATE that the table at start must be, as (None, its DER ContentInfo),
    or (the first Difference, b"")."""
    def wrong(offset, what):
        return Difference(offset, what), b""

    aligned = round_up(end_of_sections)
    if start != aligned:
        return wrong(end_of_sections, f"the certificate-table entry names a table at offset {start:#x}, but it must "
                                      f"start at {aligned:#x}, right after the last section")
    if data[end_of_sections:start].strip(b"\0"):
        return wrong(end_of_sections, "between the last section and the certificate table, where only zero bytes "
                                      "may align it")
    if start + size > len(data):
        return wrong(len(data), f"the certificate table, which the header says runs to offset {start + size:#x}: "
                                "the file is cut short")
    if start + size < len(data):
        return wrong(start + size, f"after the certificate table, which should end the file: {len(data) - start - size} "
                                   "bytes more")
    table = data[start:]
    if size < 8:
        return wrong(start, f"the certificate table: {size} bytes, too few for an entry")
    length, revision, kind = struct.unpack_from("<IHH", table)
    if revision != WIN_CERT_REVISION_2_0:
        return wrong(start + 4, f"the certificate table's entry: revision {revision:#06x}, where 0x0200 is expected")
    if kind != WIN_CERT_TYPE_PKCS_SIGNED_DATA:
        return wrong(start + 6, f"the certificate table's entry: type {kind}, where 2 (PKCS#7 SignedData) is expected")
    try:
        element = parser.parse(table[8:])
    except ValueError:
        element = None
    if element is None or element[5]:  # a trailer only ends an indefinite length, which DER never has
        return wrong(start + 8, "the certificate table's entry, which holds no whole DER element")
    der_end = 8 + len(element[3]) + len(element[4])
    if length not in (der_end, round_up(der_end)):
        return wrong(start, f"the certificate table's entry: its length field says {length} bytes, but the signature "
                            f"in it fills {der_end}, or {round_up(der_end)} with its padding")
    if size > round_up(der_end):
        return wrong(start + round_up(der_end), f"the certificate table, after its entry: {size - round_up(der_end)} "
                                                "more bytes, where the table must hold exactly one entry")
    if size < round_up(der_end):
        return wrong(start + size, f"the certificate table: the data directory says {size} bytes, but its entry "
                                   f"fills {round_up(der_end)} with its padding")
    padding = table[der_end:]
    if padding.strip(b"\0"):
        first = der_end + next(number for number, byte in enumerate(padding) if byte)
        return wrong(start + first, "the padding after the signature in the certificate table, which must be zero "
                                    "bytes")
    return None, table[8:der_end]


def with_signature(data, build, der):
    """data, which is the build plus a certificate table, with a table that holds der alone."""
    end_of_sections = round_up(len(build.data))
    entry = struct.pack("<IHH", round_up(8 + len(der)), WIN_CERT_REVISION_2_0, WIN_CERT_TYPE_PKCS_SIGNED_DATA)
    table = entry + der + b"\0" * (round_up(8 + len(der)) - 8 - len(der))
    out = bytearray(data[:end_of_sections]) + table
    struct.pack_into("<II", out, build.entry_offset, end_of_sections, len(table))
    return bytes(out)


RESOURCE_NAMES = {pefile.RESOURCE_TYPE["RT_VERSION"]: "the version record",
                  pefile.RESOURCE_TYPE["RT_MANIFEST"]: "the manifest"}


def describe(build, offset):
    """What the build holds at offset: a header field, a resource, or a place in a section."""
    pe = build.pe
    headers = [pe.DOS_HEADER, pe.NT_HEADERS, pe.FILE_HEADER, pe.OPTIONAL_HEADER,
               *pe.OPTIONAL_HEADER.DATA_DIRECTORY, *pe.sections]
    for structure in headers:
        start = structure.get_file_offset()
        if start <= offset < start + structure.sizeof():
            # A field runs from its own offset to the next field's.
            fields = sorted((structure.get_field_relative_offset(keys[0]), keys[0]) for keys in structure.__keys__)
            field = [name for relative, name in fields if start + relative <= offset][-1]
            owner = structure.name
            if structure in pe.sections:
                owner += " of " + section_name(structure)
            return f"{owner} field {field}"
    section = next((s for s in pe.sections if s.PointerToRawData <= offset < s.PointerToRawData + s.SizeOfRawData),
                   None)
    if section is None:
        return "the headers" if offset < pe.OPTIONAL_HEADER.SizeOfHeaders else "outside every section"
    where = f"section {section_name(section)}, {offset - section.PointerToRawData:#x} bytes into it"
    resource = resource_at(pe, offset)
    return f"{where}, in {resource}" if resource else where


def section_name(section):
    return section.Name.rstrip(b"\0").decode("ascii", "replace")


def resource_at(pe, offset):
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return None
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for name in kind.directory.entries:
            for language in name.directory.entries:
                data = language.data.struct
                start = pe.get_offset_from_rva(data.OffsetToData)
                if start <= offset < start + data.Size:
                    return RESOURCE_NAMES.get(kind.id, f"resource type {kind.id}")
    return None
