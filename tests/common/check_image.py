#!/usr/bin/python3
"""Checks the built Tumblewick.exe against what Windows must find in it:
header fields, imports, resources, the manifest's bytes and elements, and the
version record. The project's version comes from the build, in PROJECT_VERSION.
Prints one line per property; exits 1 if any is wrong.

With --signed, the exe is a signed copy: a certificate table, and nothing else, follows the last
section, in place of the unsigned image's empty certificate-table entry and empty tail.

Usage: PROJECT_VERSION=a.b.c.d check_image.py [--signed] Tumblewick.exe Tumblewick.manifest LICENSE

Tumblewick.manifest is the one the build made from res/Tumblewick.manifest.in.
"""

import os
import struct
import sys
import xml.etree.ElementTree as ElementTree

import pefile

RT_VERSION = 16
RT_MANIFEST = 24
LANG_EN_US = 1033
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"

VERSION = os.environ["PROJECT_VERSION"]
# The version's four numbers, as the fixed part of the version record holds them.
MAJOR, MINOR, PATCH, TWEAK = (int(number) for number in VERSION.split("."))

# Every function the image imports, each one on Windows Vista, the oldest
# Windows the header names; the loader refuses the file if any is missing.
IMPORTS = {
    "KERNEL32.dll": [
        "CloseHandle", "CompareStringOrdinal", "CreateFileW", "ExitProcess", "FindClose", "FindFirstFileW",
        "GetCommandLineW", "GetCurrentProcess", "GetFileAttributesExW", "GetFileInformationByHandleEx",
        "GetLastError", "GetModuleFileNameW", "GetModuleHandleW", "GetProcessHeap", "GetStartupInfoW",
        "HeapAlloc", "HeapFree", "TerminateProcess",
    ],
    "SHELL32.dll": ["ShellExecuteExW"],
    "USER32.dll": ["MessageBoxW"],
}

HEADER_FIELDS = [
    # (property, how to read it, expected)
    ("machine x86-64", lambda pe: pe.FILE_HEADER.Machine, 0x8664),
    ("PE32+ format", lambda pe: pe.OPTIONAL_HEADER.Magic, 0x20B),
    ("subsystem Windows GUI", lambda pe: pe.OPTIONAL_HEADER.Subsystem, 2),
    ("image base", lambda pe: pe.OPTIONAL_HEADER.ImageBase, 0x140000000),
    ("section alignment", lambda pe: pe.OPTIONAL_HEADER.SectionAlignment, 0x1000),
    ("file alignment", lambda pe: pe.OPTIONAL_HEADER.FileAlignment, 0x200),
    ("image version", lambda pe: (pe.OPTIONAL_HEADER.MajorImageVersion, pe.OPTIONAL_HEADER.MinorImageVersion), (0, 0)),
    ("major OS version", lambda pe: pe.OPTIONAL_HEADER.MajorOperatingSystemVersion, 6),
    ("minor OS version", lambda pe: pe.OPTIONAL_HEADER.MinorOperatingSystemVersion, 0),
    ("major subsystem version", lambda pe: pe.OPTIONAL_HEADER.MajorSubsystemVersion, 6),
    ("minor subsystem version", lambda pe: pe.OPTIONAL_HEADER.MinorSubsystemVersion, 0),
    ("image characteristics", lambda pe: pe.FILE_HEADER.Characteristics, 0x0022),
    ("loader characteristics", lambda pe: pe.OPTIONAL_HEADER.DllCharacteristics, 0x8160),
    ("stack reserve", lambda pe: pe.OPTIONAL_HEADER.SizeOfStackReserve, 0x100000),
    ("stack commit", lambda pe: pe.OPTIONAL_HEADER.SizeOfStackCommit, 0x1000),
    ("heap reserve", lambda pe: pe.OPTIONAL_HEADER.SizeOfHeapReserve, 0x100000),
    ("heap commit", lambda pe: pe.OPTIONAL_HEADER.SizeOfHeapCommit, 0x1000),
    ("no symbol table", lambda pe: (pe.FILE_HEADER.PointerToSymbolTable, pe.FILE_HEADER.NumberOfSymbols), (0, 0)),
    ("no digital signature", lambda pe: directory(pe, "IMAGE_DIRECTORY_ENTRY_SECURITY"), (0, 0)),
    ("no delay-loaded imports", lambda pe: directory(pe, "IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT"), (0, 0)),
    ("nothing after the last section", lambda pe: pe.get_overlay_data_start_offset(), None),
    ("imported functions by library", lambda pe: imported_functions(pe), IMPORTS),
    ("resource types, identifiers and languages", lambda pe: resource_index(pe),
     [(RT_VERSION, 1, LANG_EN_US), (RT_MANIFEST, 1, LANG_EN_US)]),
]

FIXED_VERSION_FIELDS = [
    ("Signature", 0xFEEF04BD),
    ("StrucVersion", 0x00010000),
    ("FileVersionMS", MAJOR << 16 | MINOR),
    ("FileVersionLS", PATCH << 16 | TWEAK),
    ("ProductVersionMS", MAJOR << 16 | MINOR),
    ("ProductVersionLS", PATCH << 16 | TWEAK),
    ("FileFlagsMask", 0x3F),
    ("FileFlags", 0),
    ("FileOS", 0x00040004),
    ("FileType", 1),
    ("FileSubtype", 0),
    ("FileDateMS", 0),
    ("FileDateLS", 0),
]

VERSION_STRINGS = [
    ("CompanyName", "Tumblewick Community"),
    ("FileDescription", "Tumblewick Launcher"),
    ("FileVersion", VERSION),
    ("InternalName", "TumblewickLauncher"),
    ("LegalCopyright", None),  # the licence's copyright line
    ("OriginalFilename", "Tumblewick.exe"),
    ("ProductName", "Tumblewick Launcher"),
    ("ProductVersion", VERSION),
]

# Each element as (tag, attributes in document order, text), depth first.
MANIFEST_ELEMENTS = [
    (ASM_V1 + "assembly", [("manifestVersion", "1.0")], None),
    (ASM_V1 + "assemblyIdentity",
     [("version", VERSION), ("processorArchitecture", "*"), ("name", "Tumblewick.Launcher"), ("type", "win32")],
     None),
    (ASM_V1 + "description", [], "Tumblewick Launcher"),
    (ASM_V3 + "trustInfo", [], None),
    (ASM_V3 + "security", [], None),
    (ASM_V3 + "requestedPrivileges", [], None),
    (ASM_V3 + "requestedExecutionLevel", [("level", "asInvoker"), ("uiAccess", "false")], None),
]

# What a signature changes in the image.
UNSIGNED_ONLY = ("no digital signature", "nothing after the last section")

XML_DECLARATION = b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'


def directory(pe, name):
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY[name]]
    return (entry.VirtualAddress, entry.Size)


def certificate_table_ends_the_image(pe, image):
    """Whether the certificate table starts where the last section ends, at an eight-byte
    boundary, and ends the file."""
    start, size = directory(pe, "IMAGE_DIRECTORY_ENTRY_SECURITY")
    return (size > 0 and start == pe.get_overlay_data_start_offset() and start % 8 == 0
            and start + size == len(image))


def imported_functions(pe):
    return {entry.dll.decode(): sorted(function.name.decode() for function in entry.imports)
            for entry in pe.DIRECTORY_ENTRY_IMPORT}


def resource_index(pe):
    return [
        (kind.id, name.id, language.id)
        for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries
        for name in kind.directory.entries
        for language in name.directory.entries
    ]


def resource_bytes(pe, kind_id):
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id == kind_id:
            data = kind.directory.entries[0].directory.entries[0].data.struct
            return pe.get_data(data.OffsetToData, data.Size)
    return None


def manifest_elements(text):
    def walk(element):
        text = element.text.strip() if element.text and element.text.strip() else None
        yield (element.tag, list(element.attrib.items()), text)
        for child in element:
            yield from walk(child)

    return list(walk(ElementTree.fromstring(text)))


def string_table(pe):
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            return info.StringTable
    return []


def translation(pe):
    for info in pe.FileInfo[0]:
        if info.Key == b"VarFileInfo":
            return [var.entry for var in info.Var]
    return []


def stored_with_null(image, table, key):
    """Whether the String record counts a terminating null in its ValueLength and
    holds one after the value. pefile gives the file offsets of the key and the
    value; the record's header, three 16-bit words (wLength, wValueLength, wType),
    ends where the key begins."""
    key_offset, value_offset = table.entries_offsets[key]
    _, value_length, _ = struct.unpack_from("<HHH", image, key_offset - 6)
    length = len(table.entries[key].decode())
    null_offset = value_offset + 2 * length
    return value_length == length + 1 and image[null_offset:null_offset + 2] == b"\0\0"


def version_text(most, least):
    """A fixed-part version, two 32-bit halves, as a.b.c.d."""
    return f"{most >> 16}.{most & 0xFFFF}.{least >> 16}.{least & 0xFFFF}"


def shown(value):
    return hex(value) if isinstance(value, int) and value > 9 else repr(value)


def main():
    signed = sys.argv[1] == "--signed"
    exe_path, manifest_path, licence_path = sys.argv[1 + signed:4 + signed]
    with open(licence_path, encoding="utf-8") as licence:
        notice = licence.readline().strip()
    with open(exe_path, "rb") as exe:
        image = exe.read()
    pe = pefile.PE(data=image)
    failures = []

    def check(name, actual, expected):
        if actual == expected:
            print(f"ok   {name}: {shown(expected)}")
        else:
            print(f"FAIL {name}: expected {shown(expected)}, got {shown(actual)}")
            failures.append(name)

    for name, read, expected in HEADER_FIELDS:
        if not (signed and name in UNSIGNED_ONLY):
            check(name, read(pe), expected)
    if signed:
        check("a certificate table, and nothing else, follows the last section",
              certificate_table_ends_the_image(pe, image), True)

    manifest = resource_bytes(pe, RT_MANIFEST)
    with open(manifest_path, "rb") as source:
        check("manifest bytes as the build made them", manifest, source.read())
    check("manifest has no byte-order mark", manifest[:3] == b"\xef\xbb\xbf", False)
    check("manifest lines all end in CR LF", manifest.endswith(b"\r\n") and b"\n" not in manifest.replace(b"\r\n", b""),
          True)
    check("manifest is UTF-8", manifest.decode("utf-8", errors="replace").encode("utf-8") == manifest, True)
    check("manifest XML declaration", manifest.split(b"\r\n")[0], XML_DECLARATION)
    elements = manifest_elements(manifest)
    check("manifest elements in order", elements, MANIFEST_ELEMENTS)

    check("version record root key", pe.VS_VERSIONINFO[0].Key, b"VS_VERSION_INFO")
    fixed = pe.VS_FIXEDFILEINFO[0]
    for field, expected in FIXED_VERSION_FIELDS:
        check(f"fixed version {field}", getattr(fixed, field), expected)

    tables = string_table(pe)
    check("string table languages", [table.LangID for table in tables], [b"040904b0"])
    table = tables[0]
    check("version string keys in order", [key.decode() for key in table.entries],
          [key for key, _ in VERSION_STRINGS])
    for key, expected in VERSION_STRINGS:
        raw_key = key.encode()
        value = table.entries.get(raw_key, b"").decode()
        check(f"version string {key}", value, notice if expected is None else expected)
        if raw_key in table.entries:
            check(f"version string {key} stored with its null", stored_with_null(image, table, raw_key), True)
    check("translation", translation(pe), [{b"Translation": "0x0409 0x04b0"}])

    manifest_version = dict(elements[1][1])["version"]
    check("one version, the project's, in all five places",
          {manifest_version, table.entries.get(b"FileVersion", b"").decode(),
           table.entries.get(b"ProductVersion", b"").decode(),
           version_text(fixed.FileVersionMS, fixed.FileVersionLS),
           version_text(fixed.ProductVersionMS, fixed.ProductVersionLS)},
          {VERSION})

    print(f"{len(failures)} failed: {', '.join(failures)}" if failures else "every property as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
