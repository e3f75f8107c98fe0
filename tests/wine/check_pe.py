"""Checks velmor.exe or unvelmor.exe as a file: for the given machine (i386,
the 32-bit product, or amd64, its 64-bit twin), the packer a GUI program and
the reader a console program, each importing only system DLLs, declaring
exactly the subsystem version its imports need, and carrying its resources
with their values: the manifest (asInvoker, no UI access), an icon group,
the version record (1.0.0.1 for the packer, the release's for the reader),
and for the packer strings 103 and 109, both "VELMOR"; and no time of the
build anywhere in it: the header's, the resource directory's and any debug
or export directory's TimeDateStamp are 0, so that every build is the same.

    python3 check_pe.py i386|amd64 velmor.exe|unvelmor.exe [VERSION]   (needs Debian's python3-pefile)

VERSION (a.b.c.d) is the version record the program must carry; 1.0.0.1 when
it is not given.
"""
import os
import struct
import sys
import xml.etree.ElementTree as ElementTree

try:
    import pefile
except ImportError:
    sys.exit("FAIL: pefile is missing; install the Debian package python3-pefile")

SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "shell32.dll", "msvcrt.dll"}
# What each program must be: its subsystem, the functions that must be among
# its imports (DLL -> names), its strings, and why its imports need 6.0.
PROGRAMS = {
    "velmor.exe": {
        "subsystem": "IMAGE_SUBSYSTEM_WINDOWS_GUI",
        "imports": {
            "kernel32.dll": {"CreateFileW", "FindFirstFileW", "AttachConsole", "WideCharToMultiByte"},
            "user32.dll": {"wsprintfW"},
            "shell32.dll": {"CommandLineToArgvW"},
        },
        "strings": {103: "VELMOR", 109: "VELMOR"},
        "needs_6_0": "condition variables",
    },
    "unvelmor.exe": {
        "subsystem": "IMAGE_SUBSYSTEM_WINDOWS_CUI",
        "imports": {
            "kernel32.dll": {"CreateFileW", "SetFileInformationByHandle", "WriteConsoleW",
                             "MultiByteToWideChar", "GetACP", "SetConsoleCtrlHandler"},
        },
        "strings": {},
        "needs_6_0": "renames and deletion marks by handle",
    },
}
PROGRAM = PROGRAMS["velmor.exe"]
VERSION = "1.0.0.1"
MANIFEST_ID = 1
MANIFEST_NAMESPACE = "{urn:schemas-microsoft-com:asm.v3}"

# The oldest subsystem version each machine's Windows offers.
FIRST_VERSION = {"i386": (4, 0), "amd64": (5, 2)}
# Imports that came with a later Windows, by the version that brought them:
# a program that declares less does not load where it promises to.
IMPORT_VERSIONS = {
    (5, 1): {"AttachConsole", "GetSystemWow64DirectoryW"},
    (6, 0): {"InitializeConditionVariable", "SleepConditionVariableCS", "SleepConditionVariableSRW",
             "WakeAllConditionVariable", "WakeConditionVariable", "InitializeSRWLock",
             "AcquireSRWLockExclusive", "AcquireSRWLockShared", "ReleaseSRWLockExclusive",
             "ReleaseSRWLockShared", "InitOnceExecuteOnce", "InitializeCriticalSectionEx",
             "GetTickCount64", "GetFileInformationByHandleEx", "SetFileInformationByHandle",
             "GetFinalPathNameByHandleW", "CreateSymbolicLinkW", "CompareStringOrdinal"},
    (6, 1): {"TryAcquireSRWLockExclusive", "TryAcquireSRWLockShared"},
    (6, 2): {"GetSystemTimePreciseAsFileTime", "CreateFile2"},
}

# machine -> (PE machine type, optional header magic, what the magic means)
MACHINES = {
    "i386": ("IMAGE_FILE_MACHINE_I386", "OPTIONAL_HEADER_MAGIC_PE", "PE32 (32-bit)"),
    "amd64": ("IMAGE_FILE_MACHINE_AMD64", "OPTIONAL_HEADER_MAGIC_PE_PLUS", "PE32+ (64-bit)"),
}

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def find_resources(pe, kind):
    """{id: bytes} of every resource of the given type, any language."""
    found = {}
    for type_entry in getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None).entries:
        if type_entry.id != kind:
            continue
        for name_entry in type_entry.directory.entries:
            for language_entry in name_entry.directory.entries:
                data = language_entry.data.struct
                found[name_entry.id] = pe.get_data(data.OffsetToData, data.Size)
    return found


def check_header(pe, machine):
    machine_type, magic, magic_name = MACHINES[machine]
    check(pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE[machine_type],
          "machine is 0x%04X, not %s" % (pe.FILE_HEADER.Machine, machine))
    check(pe.OPTIONAL_HEADER.Magic == getattr(pefile, magic), "not a %s image" % magic_name)
    check(pe.OPTIONAL_HEADER.Subsystem == pefile.SUBSYSTEM_TYPE[PROGRAM["subsystem"]],
          "subsystem is %d, not %s" % (pe.OPTIONAL_HEADER.Subsystem, PROGRAM["subsystem"]))


def check_no_build_time(pe):
    stamps = [("the file header", pe.FILE_HEADER.TimeDateStamp)]
    if hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        stamps.append(("the resource directory", pe.DIRECTORY_ENTRY_RESOURCE.struct.TimeDateStamp))
    if hasattr(pe, "DIRECTORY_ENTRY_EXPORT"):
        stamps.append(("the export directory", pe.DIRECTORY_ENTRY_EXPORT.struct.TimeDateStamp))
    for entry in getattr(pe, "DIRECTORY_ENTRY_DEBUG", []):
        stamps.append(("a debug directory entry", entry.struct.TimeDateStamp))
    for where, stamp in stamps:
        check(stamp == 0, "%s holds a time, TimeDateStamp 0x%08X" % (where, stamp))


def read_imports(pe):
    imports = {}
    for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        names = {item.name.decode() for item in entry.imports if item.name}
        imports[entry.dll.decode().lower()] = names
    return imports


def check_imports(imports):
    extra = set(imports) - SYSTEM_DLLS
    check(not extra, "imports DLLs beyond the system's: %s" % sorted(extra))
    for dll, functions in PROGRAM["imports"].items():
        missing = functions - imports.get(dll, set())
        check(not missing, "%s: does not import %s" % (dll, sorted(missing)))


def check_subsystem_version(pe, machine, imports):
    """The declared subsystem version is the newest that an import needs:
    lower and the program fails to load where it promises to run, higher and
    it refuses a Windows it could run on."""
    kernel32 = imports.get("kernel32.dll", set())
    needed = FIRST_VERSION[machine]
    reasons = []
    for version, functions in sorted(IMPORT_VERSIONS.items()):
        used = sorted(functions & kernel32)
        if used and version > needed:
            needed = version
        if used:
            reasons.append("%d.%d for %s" % (version + (", ".join(used),)))
    declared = (pe.OPTIONAL_HEADER.MajorSubsystemVersion, pe.OPTIONAL_HEADER.MinorSubsystemVersion)
    check(declared == needed, "subsystem version %d.%d, but its imports need %d.%d (%s)"
          % (declared + needed + ("; ".join(reasons) or "none newer",)))
    # The packer's imports: the condition variables of the workers; the
    # reader's: its renames and deletion marks by handle.
    check(needed == (6, 0), "imports need subsystem %d.%d, expected 6.0 (%s)"
          % (needed + (PROGRAM["needs_6_0"],)))


def check_manifest(pe):
    manifests = find_resources(pe, pefile.RESOURCE_TYPE["RT_MANIFEST"])
    if not check(MANIFEST_ID in manifests, "no manifest resource with id 1"):
        return
    root = ElementTree.fromstring(manifests[MANIFEST_ID])
    levels = root.findall(".//%srequestedExecutionLevel" % MANIFEST_NAMESPACE)
    if not check(len(levels) == 1, "the manifest has %d execution levels" % len(levels)):
        return
    check(levels[0].get("level") == "asInvoker",
          "execution level is %r, not asInvoker" % levels[0].get("level"))
    check(levels[0].get("uiAccess") == "false",
          "uiAccess is %r, not false" % levels[0].get("uiAccess"))


def check_icon(pe):
    groups = find_resources(pe, pefile.RESOURCE_TYPE["RT_GROUP_ICON"])
    icons = find_resources(pe, pefile.RESOURCE_TYPE["RT_ICON"])
    if not check(len(groups) == 1, "%d icon groups, expected one" % len(groups)):
        return
    group = next(iter(groups.values()))
    reserved, kind, count = struct.unpack_from("<HHH", group)
    check(reserved == 0 and kind == 1 and count > 0, "the icon group header is malformed")
    for index in range(count):
        width, height, _, _, _, bits, size, icon_id = struct.unpack_from(
            "<BBBBHHIH", group, 6 + 14 * index)
        width = width or 256
        if check(icon_id in icons, "the icon group names missing icon %d" % icon_id):
            image = icons[icon_id]
            check(len(image) == size, "icon %d holds %d bytes, the group says %d"
                  % (icon_id, len(image), size))
            header_size, image_width, image_height = struct.unpack_from("<Iii", image)
            check(header_size == 40 and image_width == width and image_height == 2 * height,
                  "icon %d is not the %dx%d bitmap its group describes" % (icon_id, width, height))


def check_version(pe):
    if not check(hasattr(pe, "VS_FIXEDFILEINFO"), "no version record"):
        return
    fixed = pe.VS_FIXEDFILEINFO[0]
    a, b, c, d = (int(part) for part in VERSION.split("."))
    expected = (a << 16 | b, c << 16 | d)
    check((fixed.FileVersionMS, fixed.FileVersionLS) == expected,
          "file version is %08X.%08X, not %s" % (fixed.FileVersionMS, fixed.FileVersionLS, VERSION))
    check((fixed.ProductVersionMS, fixed.ProductVersionLS) == expected,
          "product version is %08X.%08X, not %s"
          % (fixed.ProductVersionMS, fixed.ProductVersionLS, VERSION))
    strings = {}
    for info in getattr(pe, "FileInfo", [[]])[0]:
        for table in getattr(info, "StringTable", []):
            strings.update({key.decode(): value.decode() for key, value in table.entries.items()})
    for key in ("FileVersion", "ProductVersion"):
        check(strings.get(key) == VERSION,
              "version string %s is %r, not %s" % (key, strings.get(key), VERSION))


def read_string(blocks, string_id):
    """String string_id of a string table: block id / 16 + 1, entry id % 16,
    each entry a 16-bit length and that many UTF-16 units."""
    block = blocks.get(string_id // 16 + 1)
    if block is None:
        return None
    offset = 0
    for index in range(16):
        (length,) = struct.unpack_from("<H", block, offset)
        offset += 2
        if index == string_id % 16:
            return block[offset:offset + 2 * length].decode("utf-16-le")
        offset += 2 * length
    return None


def check_strings(pe):
    blocks = find_resources(pe, pefile.RESOURCE_TYPE["RT_STRING"])
    for string_id, expected in PROGRAM["strings"].items():
        actual = read_string(blocks, string_id)
        check(actual == expected, "string %d is %r, not %r" % (string_id, actual, expected))


def main():
    global PROGRAM, VERSION
    if (len(sys.argv) not in (3, 4) or sys.argv[1] not in MACHINES
            or os.path.basename(sys.argv[2]) not in PROGRAMS):
        sys.exit("usage: check_pe.py i386|amd64 velmor.exe|unvelmor.exe [VERSION]")
    if len(sys.argv) == 4:
        VERSION = sys.argv[3]
    machine = sys.argv[1]
    name = os.path.basename(sys.argv[2])
    PROGRAM = PROGRAMS[name]
    pe = pefile.PE(sys.argv[2])
    check_header(pe, machine)
    check_no_build_time(pe)
    imports = read_imports(pe)
    check_imports(imports)
    check_subsystem_version(pe, machine, imports)
    if check(hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"), "no resources"):
        check_manifest(pe)
        check_icon(pe)
        check_version(pe)
        check_strings(pe)
    for failure in failures:
        print("FAIL: " + failure)
    if failures:
        return 1
    print("%s: %s, %s %d.%d, system imports only, every resource as required, no build time"
          % (name, machine, PROGRAM["subsystem"], pe.OPTIONAL_HEADER.MajorSubsystemVersion,
             pe.OPTIONAL_HEADER.MinorSubsystemVersion))
    return 0


if __name__ == "__main__":
    sys.exit(main())
