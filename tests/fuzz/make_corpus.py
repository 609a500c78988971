#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/<target>/.

The seeds are small well-formed inputs (and a few near misses) so that the
fuzzers start from the shapes the firmware really hands over. Run it again
after changing a target's input layout; the files are kept in the repository.

lock_box_fuzz reads its input through FuzzedDataProvider, from both ends, so
its seeds are not written here: they are the minimised corpus of a long run
(build/fuzz/tests/lock_box_fuzz -merge=1 tests/fuzz/corpus/lock_box_fuzz
build/fuzz-corpus/lock_box_fuzz).
"""
import lzma
import os
import shutil
import struct
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def guid(text):
    return uuid.UUID(text).bytes_le


UPDATE_VENDOR = guid("06ED4DD0-FF78-11D3-BDC4-00A0C94053D1")
END = bytes([0x7F, 0xFF, 4, 0])
END_INSTANCE = bytes([0x7F, 0x01, 4, 0])


def node(kind, sub, body):
    return bytes([kind, sub]) + struct.pack("<H", 4 + len(body)) + body


PCI_ROOT = node(2, 1, struct.pack("<II", 0x0A0341D0, 0))
PCI = node(1, 1, bytes([0, 0x1F]))
SATA = node(3, 18, struct.pack("<HHH", 0, 0xFFFF, 0))
HARD_DRIVE = node(4, 1, struct.pack("<IQQ", 1, 2048, 0x100000) + bytes(16) + bytes([2, 2]))
VENDOR = node(3, 10, UPDATE_VENDOR)
FILE = node(4, 4, "biosupdatepkg.efi\0".encode("utf-16-le"))

DEVICE_PATHS = {
    "volume": PCI_ROOT + PCI + SATA + HARD_DRIVE + END,
    "update_volume": PCI_ROOT + PCI + VENDOR + HARD_DRIVE + END,
    "file_path": PCI_ROOT + PCI + VENDOR + FILE + END,
    "end_only": END,
    "two_instances": PCI_ROOT + PCI + END_INSTANCE + PCI_ROOT + VENDOR + END,
    "short_node": PCI_ROOT + bytes([1, 1, 3, 0]) + END,
    "node_past_end": PCI_ROOT + bytes([3, 10, 0xFF, 0x7F]) + UPDATE_VENDOR,
    "no_end": PCI_ROOT + PCI,
    "long_end": PCI_ROOT + bytes([0x7F, 0xFF, 8, 0, 0, 0, 0, 0]),
}


def bcd(value):
    return ((value // 10) << 4) | (value % 10)


def info_block(version=b"PLMRK.86A.0107.2026.1215", product=b"Pelmarock Board Rev B2", build_date=b"12/15/2026",
               date=(26, 12, 15), time=(10, 30, 45), entries=((b"$VEREX", b"0107.R01"), (b"$PRODEX", b"PLMRK-RB"),
                                                              (b"$CCBVEX", b"CCB.2026.50")), rdate=(26, 11, 30),
               fill=0xFF, terminate=True):
    block = bytearray([fill] * 0x200)
    block[0x06:0x09] = bytes(bcd(v) for v in date)
    block[0x0A:0x0D] = bytes(bcd(v) for v in time)

    def put(at, text):
        block[at:at + len(text)] = text
        if terminate:
            block[at + len(text)] = 0

    put(0x0E, version)
    put(0x27, product)
    put(0x41, build_date)
    at = 0x15B
    for tag, text in entries:
        put(at, tag + text)
        at += len(tag) + len(text) + (1 if terminate else 0)
    if rdate is not None:
        block[at:at + 9] = b"$RDATE" + bytes(bcd(v) for v in rdate)
    return bytes(block)


# Nine capacities (in CHAR16s, one per item) come first, then the block.
ROOMY = bytes([64] * 9)
TIGHT = bytes([11, 9, 25, 23, 11, 9, 8, 12, 11])
FIRMWARE_INFO = {
    "stock": ROOMY + info_block(),
    "tight_capacities": TIGHT + info_block(),
    "no_tagged_entries": ROOMY + info_block(entries=(), rdate=None),
    "ccb_only": ROOMY + info_block(entries=((b"$CCBVEX", b"CCB.1"),)),
    "bad_dates": ROOMY + info_block(date=(26, 2, 30), time=(24, 0, 0), rdate=(26, 13, 1)),
    "unterminated": ROOMY + info_block(terminate=False),
    "erased": ROOMY + bytes([0xFF] * 0x200),
    "high_bytes": ROOMY + info_block(product=bytes(range(0x80, 0x98))),
}


def part(kind, device_id, part_data=0, block_size=0x100, block_count=64):
    return struct.pack("<B3xIIHH", kind, device_id, part_data, block_size, block_count)


def mapped_access(id_address, command1=0, command2=0):
    return struct.pack("<IQQQ", 0, id_address, command1, command2) + bytes(4)


def spi_access(erase=0x1000, id_length=3):
    menu = bytes([0x03, 0x02, 0x05, 0x9F, 0x20, 0xD8, 0x01, 0xAB])
    return (struct.pack("<I", 0) + menu + struct.pack("<HH", 0x3F5C, 0x5006) +
            bytes([1, 0, 0, 1, id_length, 0, 0, 0]) + bytes([1, 2, 3, 4]) + struct.pack("<III", 0, erase, 0))


def candidate(part_bytes, access, info_a=b"", info_b=b"", remembered=False):
    # The lengths are taken from the input's end, in this order: part,
    # access, info A (one byte each), then the remembered flag.
    trailer = bytes([1 if remembered else 0, len(info_a), len(access), len(part_bytes)])
    return part_bytes + access + info_a + info_b + trailer


FLASH_RECORDS = {
    "mapped_unlock": candidate(part(0, 0x12345678), mapped_access(0xFFF00000, 0xFFF05555, 0xFFF02AAA)),
    "mapped_read_id": candidate(part(1, 0xABCD2202), mapped_access(0xFE010000), b"A" * 32, b"B" * 32, True),
    "no_identify": candidate(part(2, 0), mapped_access(0), b"info"),
    "spi": candidate(part(3, 0x00EF4018, 0x01000000), spi_access(), bytes(range(32)), bytes(range(32, 64))),
    "spi_short_access": candidate(part(3, 0x12345678), spi_access()[:20]),
    "short_part": candidate(part(1, 0xABCD2202)[:6], mapped_access(0xFE010000)),
    "unknown_type": candidate(part(7, 0x12345678), mapped_access(0xFE010000)),
}


def print_seed(fmt, size=128, ascii_arg=b"text", numbers=()):
    # The format and the %a text are backslash-terminated strings read from
    # the front, then the GUID and the time; the numbers are read from the
    # back: the buffer size (two bytes), the %s text's length and characters,
    # then one value per directive.
    def escaped(text):
        return text.replace(b"\\", b"\\\\") + b"\\."

    guid_bytes = guid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C")
    time = struct.pack("<HBBBBBBIhBB", 2026, 12, 15, 10, 30, 45, 0, 0, 0, 0, 0)
    front = escaped(fmt) + escaped(ascii_arg) + guid_bytes + time
    wide = "Wide"
    back = b"".join(struct.pack("<Q", n) for n in reversed(numbers))
    back += b"".join(struct.pack("<H", ord(c)) for c in reversed(wide)) + bytes([len(wide)])
    return front + back + struct.pack("<H", size)


PRINT = {
    "decimal": print_seed(b"%d %5d %-5d| %05d %,d", numbers=(123, 0xFFFFFFFFFFFFFFFE, 7, 42, 1234567)),
    "hex": print_seed(b"%x %X %08lx %-8LX|%p", numbers=(0xBEEF, 0xCAFE, 0x123456789, 0xABC, 0x1000)),
    "strings": print_seed(b"%a|%s|%S|%-10a|%.2s", ascii_arg=b"ascii"),
    "guid_time": print_seed(b"%g %t"),
    "status_char": print_seed(b"%r %r %c%c", numbers=(0, 0x8000000000000003, 0x41, 0x263A)),
    "star_width": print_seed(b"%*d|%-*x|%.*a", numbers=(8, 5, 6, 0x1F, 2)),
    "percent_and_unknown": print_seed(b"100%% %q %", 16),
    "small_buffer": print_seed(b"%016lx", 5, numbers=(0x0123456789ABCDEF,)),
    "zero_buffer": print_seed(b"anything", 0),
}

def mem_write(width, address, data):
    return struct.pack("<HBIIQ", 2, 19 + len(data), width, len(data) >> (width & 3), address) + data


def closed_table(entries):
    body = b"".join(entries)
    length = 13 + len(body) + 3
    return struct.pack("<HBHII", 0xAA, 13, 0, length, 0) + body + bytes([0xFF, 0x00, 0x03])


def appends(locked, memory, writes, grown=0, tampered=True, restore=0, restore_length=1, update=0):
    # The driver's state, the lock box's answers, the locked bytes and the
    # table in memory, then (width, count, address, data) per append; every
    # field is read from the front.
    lock_length = len(locked)
    head = struct.pack("<BHHBBHB", 0, lock_length - 16, grown, 1 if tampered else 0, restore, restore_length,
                       update)
    tail = b"".join(struct.pack("<BBQ", width, len(data) >> (width & 3), address) + data
                    for width, address, data in writes)
    return head + locked + struct.pack("<H", len(memory)) + memory + tail


def replay(table, base=0, extra=b""):
    return struct.pack("<BBH", 1, base, len(table)) + table + extra


LOCKED = closed_table([mem_write(2, 0xFED1F804, struct.pack("<I", 0xC0DE)),
                       mem_write(0, 0xFED1F810, b"\x01\x02")])
TAMPERED = bytearray(LOCKED)
TAMPERED[5] = 0x99
TAMPERED[32] = 0xEE
TAMPERED = bytes(TAMPERED)
ONE_DWORD = [(2, 0xFED1F808, struct.pack("<I", 0x12345678))]

BOOT_SCRIPT_TABLES = {
    "put_back_then_append": appends(LOCKED, TAMPERED, ONE_DWORD + [(3, 0xFED1F900, bytes(range(16)))]),
    "untouched_append": appends(LOCKED, LOCKED, ONE_DWORD, tampered=False),
    "grown_since_lock": appends(LOCKED, TAMPERED, ONE_DWORD, grown=23),
    "restore_refused": appends(LOCKED, TAMPERED, ONE_DWORD * 2, restore=4),
    "restore_not_answered": appends(LOCKED, TAMPERED, ONE_DWORD, restore=7),
    "restore_short": appends(LOCKED, TAMPERED, ONE_DWORD, restore_length=(len(LOCKED) - 8) << 2),
    "update_refused": appends(LOCKED, TAMPERED, ONE_DWORD, update=4),
    "too_much_data": appends(LOCKED, TAMPERED, [(0, 0x10, bytes(237)), (1, 0x20, bytes(236))]),
    "fills_the_pages": appends(LOCKED, TAMPERED, [(0, 0x1000 + i, bytes(200)) for i in range(12)],
                               grown=14000, tampered=False),
    "replay_closed": replay(closed_table([mem_write(2, 0xFED1F804, bytes(4)), mem_write(1, 0x10, bytes(4))])),
    "replay_no_terminate": replay(LOCKED[:-3]),
    "replay_bad_entry_length": replay(LOCKED[:13] + bytes([2, 0, 2]) + LOCKED[16:]),
    "replay_unknown_opcode": replay(LOCKED[:13] + bytes([7, 0, 3]) + LOCKED[16:]),
    "replay_base_inside": replay(LOCKED, base=1, extra=struct.pack("<H", 13)),
    "replay_base_anywhere": replay(LOCKED, base=2, extra=struct.pack("<Q", 0xFFFFFFFFFFFFFFF0)),
    "replay_short_base_box": replay(LOCKED, base=3, extra=bytes([3])),
}

STRPKG = {
    "two_languages.uni": """// two languages
#langname STR_LANGUAGE_NAME
#langdef en-US "English"
#langdef fr-FR "Fran\u00e7ais"
#string STR_HELLO #language en-US "Hello"
                  #language fr-FR "Bonjour"
#string STR_ONLY_ENGLISH #language en-US "Only English"
#string STR_LAST #language en-US "Last" #language fr-FR "Dernier"
""",
    "escapes.uni": r"""#langname STR_NAME
#langdef en-US "English"
#string STR_ESCAPES #language en-US "quote \" backslash \\ tab \t line \n return \r end\\"
#string STR_EMPTY #language en-US ""
""",
    "wide_text.uni": """#langname STR_NAME
#langdef zh-TW "\u4e2d\u6587\uff08\u7e41\u9ad4\uff09"
#langdef ja-JP "\u65e5\u672c\u8a9e"
#string STR_A #language zh-TW "\u97cc\u9ad4" #language ja-JP "\u30d5\u30a1\u30fc\u30e0\u30a6\u30a7\u30a2"
""",
    "missing_primary.uni": """#langname STR_NAME
#langdef en-US "English"
#langdef fr-FR "French"
#string STR_X #language fr-FR "Seulement"
""",
    "language_before_string.uni": """#langname STR_NAME
#langdef en-US "English"
#language en-US "orphan"
""",
    "no_langdef.uni": """#langname STR_NAME
#string STR_X #language en-US "x"
""",
    "bad_code.uni": """#langname STR_NAME
#langdef e "E"
#string STR_X #language e "x"
""",
    "crlf.uni": "#langname STR_NAME\r\n#langdef en-US \"English\"\r\n#string STR_X #language en-US \"x\"\r\n",
}


# Firmware images for fv_image_fuzz: PI firmware volumes with files and
# sections, as small as the fuzzer's 1024-byte inputs allow.
FFS2 = guid("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
LZMA_SECTION = guid("EE4E5898-3914-4259-9D6E-DC7BD79403CF")


def fv_guid(n):
    return struct.pack("<IHH8B", n, 0x5A5A, 0x1234, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77)


def fv_section(kind, body):
    return struct.pack("<I", (4 + len(body)) | kind << 24) + body


def fv_stream(sections):
    out = b""
    for section in sections:
        out += bytes(-len(out) % 4) + section
    return out


def fv_file(name, kind, body, erased=0xFF, attributes=0):
    header = bytearray(name + bytes([0, 0, kind, attributes]) + struct.pack("<I", 24 + len(body))[:3] + b"\0")
    header[16] = -sum(header) & 0xFF
    header[17] = (-sum(body) & 0xFF) if attributes & 0x40 else 0xAA
    header[23] = 0xF8 if erased else 0x07
    return bytes(header) + body


def fv_volume(size, files, erased=0xFF, name=fv_guid(0xF0)):
    attributes = 0x0004FEFF if erased else 0x0004F6FF
    header = bytearray(bytes(16) + FFS2 + struct.pack("<QIIHHHBB", size, 0x4856465F, attributes, 72, 0, 72, 0, 2))
    header += struct.pack("<IIII", 1, size, 0, 0)
    checksum = -sum(struct.unpack("<36H", bytes(header))) & 0xFFFF
    header[50:52] = struct.pack("<H", checksum)
    out = bytes(header) + name + struct.pack("<I", 20)
    for f in files:
        out += bytes([erased]) * (-len(out) % 8) + f
    assert len(out) <= size
    return out + bytes([erased]) * (size - len(out))


def fv_lzma(raw):
    packed = bytearray(lzma.compress(raw, format=lzma.FORMAT_ALONE,
                                     filters=[{"id": lzma.FILTER_LZMA1, "preset": 0, "dict_size": 1 << 16}]))
    packed[5:13] = struct.pack("<Q", len(raw))
    return bytes(packed)


def fv_lzma_section(stream):
    return fv_section(2, LZMA_SECTION + struct.pack("<HH", 24, 1) + fv_lzma(stream))


PE_HEADER = (b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40) + b"PE\0\0" + struct.pack("<HH12xHH", 0x8664, 0, 2, 0x2022)
             + struct.pack("<H", 0x20B))
TRUE_DEPEX = bytes([6, 8])


def fv_driver(n, name, erased=0xFF):
    return fv_file(fv_guid(n), 7, fv_stream([fv_section(0x13, TRUE_DEPEX), fv_section(0x10, PE_HEADER),
                                            fv_section(0x15, name.encode("utf-16-le") + b"\0\0")]), erased)


def fv_dxe_volume(size=0x200, erased=0xFF):
    core = fv_file(fv_guid(0xD0), 5, fv_stream([fv_section(0x10, PE_HEADER), fv_section(0x15, "C\0".encode("utf-16-le"))]),
                   erased)
    return fv_volume(size, [core, fv_driver(0xD1, "Old", erased)], erased, fv_guid(0xDF))


def fv_compressed(top_size=0x300, dxe=None):
    payload = fv_stream([fv_section(0x19, bytes(4)), fv_section(0x17, dxe or fv_dxe_volume())])
    main = fv_file(fv_guid(0xA1), 0x0B, fv_stream([fv_lzma_section(payload)]))
    return fv_volume(top_size, [main], name=fv_guid(0xAF))


def fv_bad_checksum():
    image = bytearray(fv_dxe_volume())
    image[44] ^= 1
    return bytes(image)


FV_IMAGES = {
    "dxe_volume": fv_dxe_volume(),
    "dxe_volume_erased_zero": fv_dxe_volume(erased=0),
    "compressed_dxe": fv_compressed(),
    "compressed_then_sec": fv_compressed() + fv_volume(0x100, [fv_file(fv_guid(0xC1), 3, fv_stream([fv_section(0x10, PE_HEADER)]))]),
    "gap_then_volume": bytes(24) + fv_dxe_volume(),
    "bad_header_checksum": fv_bad_checksum(),
    "full_volume": fv_volume(0x100, [fv_file(fv_guid(0xD0), 1, bytes(0x100 - 0x60 - 24))]),
}


def write(target, seeds):
    directory = os.path.join(CORPUS, target)
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    for name, data in seeds.items():
        if isinstance(data, str):
            data = data.encode("utf-8")
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


def main():
    write("boot_script_table_fuzz", BOOT_SCRIPT_TABLES)
    write("device_path_fuzz", DEVICE_PATHS)
    write("firmware_info_fuzz", FIRMWARE_INFO)
    write("flash_record_fuzz", FLASH_RECORDS)
    write("fv_image_fuzz", FV_IMAGES)
    write("print_fuzz", PRINT)
    write("strpkg_fuzz", STRPKG)


if __name__ == "__main__":
    main()
