#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets: whole, valid exchanges and
files in the targets' input formats, and a few edge cases. Run it after a
change of an input format; the files it writes are committed."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def w16(v):
    return struct.pack("<H", v & 0xFFFF)


def w32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def hx(b):
    return "".join("%02X" % x for x in b).encode()


def record(body_bytes):
    """':' + body + checksum, as the Philips loader takes it."""
    s = (256 - sum(body_bytes) % 256) % 256
    return b":" + hx(body_bytes) + b"%02X" % s


def ihex(addr, data, rtype=0):
    body = bytes([len(data), addr >> 8 & 0xFF, addr & 0xFF, rtype]) + bytes(data)
    return b":" + hx(body) + b"%02X" % ((256 - sum(body) % 256) % 256)


class Script:
    """The peer's side: a control byte after each write, chunks while the
    program waits (see TFuzzPeer)."""

    def __init__(self):
        self.out = b""

    def silent(self):  # after a write: no answer
        self.out += b"\x00"

    def echo(self, extra=b""):
        assert len(extra) < 64
        self.out += bytes([(0x80 | len(extra)) if extra else 0x40]) + extra

    def say(self, text):  # after a write: literal bytes only
        assert len(text) < 64
        self.out += bytes([0xC0 | len(text)]) + text

    def chunk(self, data):  # while the program waits
        while data:
            part, data = data[:255], data[255:]
            self.out += bytes([len(part)]) + part

    def quiet(self):  # while the program waits: nothing comes
        self.out += b"\x00"


def image_fill(size, head):
    """TFuzzImage::Fill: the first bytes from the input, then a pattern."""
    img = bytearray((i * 7 + 3) & 0xFF for i in range(size))
    img[: len(head)] = head
    return img


def plan(buf_from, chip_from, chip_to):
    # begAddr 0 (selector % 4 != 0), bufFrom, chipFrom, chipTo, full range
    return b"\x01" + w16(buf_from) + w16(chip_from) + w16(chip_to) + b"\x00"


def write(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---------------------------------------------------------------------------
# Philips: op, flags, image words, head, plan, three hex fields, script

def philips_fields():
    # OscFreq "0B", StatusByte "FF", BootVector "FC" (digits index into 0-9A-Fa-f)
    return b"\x01\x00\x0b" + b"\x01\x0f\x0f" + b"\x01\x0f\x0c"


def philips_head(op, flags, lo, hi, buf=0x10):
    head = bytes(range(0x20, 0x30))
    return (bytes([op, flags]) + w16(0x8000) + head + plan(buf, lo, hi) + philips_fields(),
            image_fill(0x10000, head))


def philips_display(s, chip, lo, hi):
    s.echo(b"\n")  # the echoed record and CR, the loader's LF
    for a in range(lo, hi + 1, 16):
        line = b"%04X=" % a + hx(chip[a:min(a + 16, hi + 1)]) + b"\r\n"
        s.chunk(line)
    s.quiet()


def philips():
    lo, hi = 0x0000, 0x002F
    chip = bytes((0x5A ^ i) & 0xFF for i in range(0x10000))
    for op, name in ((1, "read"), (2, "verify"), (3, "blank")):
        hdr, img = philips_head(op, 0, lo, hi)
        s = Script()
        if op == 1:
            philips_display(s, chip, lo, hi)
        elif op == 2:
            philips_display(s, img[0x10:], lo, hi)
        else:
            philips_display(s, b"\xff" * 0x10000, lo, hi)
        write("fuzz_philips", name, hdr + s.out)
    # Program: oscillator, erase block 0, records of 8 bytes
    hdr, img = philips_head(4, 0, lo, 0x17)
    s = Script()
    s.echo(b".\r\n")
    s.echo(b".\r\n")
    for _ in range(0, 0x18, 8):
        s.echo(b".\r\n")
    write("fuzz_philips", "program", hdr + s.out)
    # Miscellaneous read: six queries
    hdr, _ = philips_head(5, 0, lo, hi)
    s = Script()
    for v in (0x15, 0xC2, 0x80, 0x02, 0xFF, 0xFC):
        s.echo(b"%02X.\r\n" % v)
    write("fuzz_philips", "misc", hdr + s.out)
    # Status byte and boot vector; security bits 1 and 2
    hdr, _ = philips_head(6, 0, lo, hi)
    s = Script()
    for _ in range(4):
        s.echo(b".\r\n")
    write("fuzz_philips", "status", hdr + s.out)
    hdr, _ = philips_head(7, 0x06, lo, hi)
    s = Script()
    for _ in range(3):
        s.echo(b".\r\n")
    write("fuzz_philips", "security", hdr + s.out)
    # Reset loader: the first U is echoed; then one that answers late
    hdr, _ = philips_head(0, 0, lo, hi)
    s = Script()
    s.echo()
    s.quiet()
    write("fuzz_philips", "reset", hdr + s.out)
    s = Script()
    for _ in range(3):
        s.silent()
        s.quiet()
    s.say(b"xU")
    s.quiet()
    s.echo()
    s.quiet()
    write("fuzz_philips", "reset-late", hdr + s.out)
    # The handshake, then a read; a refused record; a display that is garbage
    hdr, _ = philips_head(1, 1, lo, hi)
    s = Script()
    s.echo()
    s.quiet()
    philips_display(s, chip, lo, hi)
    write("fuzz_philips", "handshake-read", hdr + s.out)
    hdr, _ = philips_head(4, 0, lo, 0x07)
    s = Script()
    s.echo(b"R\r\n")
    write("fuzz_philips", "program-refused", hdr + s.out)
    hdr, _ = philips_head(1, 0, lo, hi)
    s = Script()
    s.echo(b"\n")
    s.chunk(b"0000=GG\r\n" + b"=" * 50 + b"\r\n")
    write("fuzz_philips", "read-garbage", hdr + s.out)


# ---------------------------------------------------------------------------
# Dallas: op, flags, image bytes, head, plan, fill, [mcon], script

def dallas_head(op, flags, lo, hi, mcon=None):
    head = bytes(range(0x40, 0x50))
    h = bytes([op, flags]) + w16(0x8000) + head + plan(0x10, lo, hi) + b"\xff"
    if flags & 2:
        h += bytes([mcon])
    return h, image_fill(0x8000, head)


def dallas_dump(s, chip, lo, hi):
    s.echo(b"\n")
    for a in range(lo, hi + 1, 16):
        s.chunk(ihex(a, chip[a:min(a + 16, hi + 1)]) + b"\r\n")
    s.chunk(ihex(0, b"", 1) + b"\r\n>")
    s.quiet()


def dallas():
    lo, hi = 0x0000, 0x003F
    chip = bytes((0xA5 + 3 * i) & 0xFF for i in range(0x10000))
    hdr, img = dallas_head(1, 1, lo, hi)
    s = Script()
    dallas_dump(s, chip, lo, hi)
    write("fuzz_dallas", "read", hdr + s.out)
    hdr, img = dallas_head(2, 1, lo, hi)
    s = Script()
    dallas_dump(s, img[0x10:], lo, hi)
    write("fuzz_dallas", "verify", hdr + s.out)
    # Program: L, records, the end record, 03h; the loader says nothing
    hdr, _ = dallas_head(3, 1, lo, 0x1F)
    s = Script()
    s.silent()
    for _ in range(2):
        s.silent()
        s.quiet()
    s.silent()
    s.silent()
    write("fuzz_dallas", "program", hdr + s.out)
    s = Script()
    s.silent()
    s.silent()
    s.chunk(b"E:03 BAD\r\n>")
    write("fuzz_dallas", "program-error", hdr + s.out)
    hdr, _ = dallas_head(4, 1, lo, hi)
    s = Script()
    s.echo(b"\n5C\r\n>")
    write("fuzz_dallas", "read-mcon", hdr + s.out)
    hdr, _ = dallas_head(5, 3, lo, hi, 0x5C)
    s = Script()
    s.echo(b"\n>")
    write("fuzz_dallas", "write-mcon", hdr + s.out)
    hdr, _ = dallas_head(6, 1, lo, hi)
    s = Script()
    s.echo(b"\nLOCKED\r\n>")
    write("fuzz_dallas", "lock", hdr + s.out)
    hdr, _ = dallas_head(7, 1, lo, hi)
    s = Script()
    s.echo(b"\nUNLOCKED\r\n>")
    write("fuzz_dallas", "unlock", hdr + s.out)
    # Reset loader: 03h, CR answered with the prompt, 03h answered again
    hdr, _ = dallas_head(0, 0, lo, hi)
    s = Script()
    s.silent()
    s.say(b"\r\n>")
    s.quiet()
    s.say(b"\r\n>")
    s.quiet()
    write("fuzz_dallas", "reset", hdr + s.out)
    # Not connected: the handshake, then a read
    hdr, _ = dallas_head(1, 0, lo, hi)
    s = Script()
    s.silent()
    s.say(b"\r\n>")
    s.quiet()
    s.say(b"\r\n>")
    s.quiet()
    dallas_dump(s, chip, lo, hi)
    write("fuzz_dallas", "handshake-read", hdr + s.out)


# ---------------------------------------------------------------------------
# AT90S2313: op, flags, code bytes, head, EEPROM bytes, head, plan, fuse,
# lock, script

def at90_head(op, flags, lo, hi):
    head = bytes(range(0x60, 0x70))
    eehead = bytes(range(0x80, 0x90))
    h = (bytes([op, flags]) + w16(0x800) + head + b"\x80" + eehead + plan(0x10, lo, hi) +
         b"\xdf\xf9")
    return h, image_fill(0x800, head), image_fill(0x80, eehead)


def at90_lines(s, words, width):
    """Data lines of 16 values; words: a list of values of width digits."""
    for i in range(0, len(words), 16):
        s.chunk(b"%04X=" % i + b"".join(b"%0*X" % (width, v) for v in words[i:i + 16]) + b"\r\n")
    s.quiet()


def at90_read(s, code, ee, lo, hi):
    s.echo()  # R range
    at90_lines(s, code[lo:hi + 1], 4)
    s.echo()  # R 0 7F 1
    at90_lines(s, ee, 2)
    s.echo(b"\r\n")  # R 0 0 2
    s.chunk(b"DF 1E 91 01\r\n>")
    s.quiet()


def at90():
    lo, hi = 0x000, 0x01F
    code = [(0x1234 + 77 * i) & 0xFFFF for i in range(1024)]
    ee = [(0x33 + i) & 0xFF for i in range(128)]
    hdr, img, eeimg = at90_head(1, 0, lo, hi)
    s = Script()
    at90_read(s, code, ee, lo, hi)
    write("fuzz_at90s2313", "read", hdr + s.out)
    hdr, img, eeimg = at90_head(1, 1, lo, hi)
    s = Script()
    s.say(b"\r\n>")
    s.quiet()
    s.echo(b"\r\n>")
    s.quiet()
    at90_read(s, code, ee, lo, hi)
    write("fuzz_at90s2313", "handshake-read", hdr + s.out)
    hdr, _, _ = at90_head(0, 0, lo, hi)
    s = Script()
    s.say(b"\r\n>")
    s.quiet()
    s.echo(b"\r\n>")
    s.quiet()
    write("fuzz_at90s2313", "handshake", hdr + s.out)
    # Verify against the image (offset 0x10 words), the EEPROM too
    hdr, img, eeimg = at90_head(3, 0x20, lo, hi)
    words = [img[2 * (0x10 + w)] | img[2 * (0x10 + w) + 1] << 8 for w in range(hi - lo + 1)]
    s = Script()
    s.echo()
    at90_lines(s, words, 4)
    s.echo()
    at90_lines(s, list(eeimg), 2)
    write("fuzz_at90s2313", "verify", hdr + s.out)
    hdr, _, _ = at90_head(4, 0, lo, hi)
    s = Script()
    s.echo()
    at90_lines(s, [0xFFFF] * (hi - lo + 1), 4)
    s.echo()
    at90_lines(s, [0xFF] * 128, 2)
    write("fuzz_at90s2313", "blank", hdr + s.out)
    # Program code, EEPROM, fuse and lock
    hdr, _, _ = at90_head(2, 0x1E, lo, hi)
    s = Script()
    s.echo(b"\r\n-")
    for _ in range(0, hi - lo + 1, 16):
        s.echo(b"\r\n-")
    s.chunk(b">")
    s.quiet()
    s.echo(b"\r\n-")
    for _ in range(8):
        s.echo(b"\r\n-")
    s.chunk(b">")
    s.quiet()
    s.echo(b"\r\n>")
    s.echo(b"\r\n>")
    write("fuzz_at90s2313", "program", hdr + s.out)
    hdr, _, _ = at90_head(5, 0, lo, hi)
    s = Script()
    s.echo(b"\r\n>")
    write("fuzz_at90s2313", "erase", hdr + s.out)
    # A listing cut short, and one with a line far too long
    hdr, _, _ = at90_head(1, 0, lo, hi)
    s = Script()
    s.echo()
    s.chunk(b"0000=" + b"1234" * 5 + b"\r\n")
    s.quiet()
    s.quiet()
    write("fuzz_at90s2313", "read-short", hdr + s.out)
    s = Script()
    s.echo()
    s.chunk(b"0000=" + b"F" * 700 + b"\r\n")
    s.quiet()
    s.quiet()
    write("fuzz_at90s2313", "read-long-line", hdr + s.out)


# ---------------------------------------------------------------------------
# Files, settings and numbers

def hex_line():
    hdr = b"\x00" + w16(0) + w32(0x10000) + w16(0x400)
    lines = {
        "data": ihex(0x0100, bytes(range(16))),
        "data-lower": ihex(0x0010, b"\xab\xcd").lower(),
        "end": b":00000001FF",
        "ext-linear": ihex(0, b"\x00\x01", 4),
        "ext-segment": ihex(0, b"\x10\x00", 2),
        "segment-off-boundary": ihex(0, b"\x12\x34", 2),
        "start": ihex(0, b"\x00\x00\x01\x00", 5),
        "bad-checksum": ihex(0x20, b"\x01\x02")[:-2] + b"00",
        "not-hex": b":10010000ZZ",
        "cut-off": b":1001",
        "type-06": ihex(0, b"\x01", 6),
        "max-count": ihex(0xFFF0, bytes(255)),
    }
    for name, line in lines.items():
        write("fuzz_hex_line", name, hdr + line)
    write("fuzz_hex_line", "written", b"\x01" + w16(0x12) + w32(0x10000) + w16(0x400) +
          b"\x10" + w16(0x0200) + bytes(range(16)))


def hex_file():
    def file(*records):
        return b"\r\n".join(records) + b"\r\n"
    hdr = b"\x00\x10" + w16(0x40)
    files = {
        "small": file(ihex(0, bytes(range(16))), ihex(0x10, b"\x01\x02"), b":00000001FF"),
        "upper": file(ihex(0, b"\x00\x02", 4), ihex(0xFFF8, bytes(8)), ihex(0, b"\x00\x03", 4),
                      ihex(0, bytes(16)), b":00000001FF"),
        "segment": file(ihex(0, b"\x10\x00", 2), ihex(0, b"\x55" * 4), b":00000001FF"),
        "lf-only": b"\n".join([ihex(0x100, b"\x11" * 16), b":00000001FF"]),
        "nul-stops": file(ihex(0, b"\x01"), b"\x00" + ihex(0x10, b"\x02")),
        "no-data": b":00000001FF\r\n",
        "bad-checksum": file(ihex(0, b"\x01")[:-2] + b"00"),
        "top": file(ihex(0, b"\xff\xff", 4), ihex(0xFFFF, b"\x01"), b":00000001FF"),
        "beyond-top": file(ihex(0, b"\xff\xff", 4), ihex(0xFFFF, b"\x01\x02")),
        "long-line": file(ihex(0, b"\x01" * 16) + b"X" * 5000, b":00000001FF"),
    }
    for name, text in files.items():
        write("fuzz_hex_file", name, hdr + text)
    write("fuzz_hex_file", "written", b"\x01\x08" + w16(100) + w16(0xFFF0) + bytes(range(40)))


def ini():
    def seed(sec, key, val, text):
        return bytes([len(sec)]) + sec + bytes([len(key)]) + key + bytes([len(val)]) + val + text
    settings = (b"[TfrmMain]\r\nNormPos(1920x1080)=10,20,800,600\r\nFormVersion=0\r\n"
                b"HexGrid_Code_Font=DejaVu Sans Mono,10\r\n\r\n[TfrmMain.MRUManager]\r\n"
                b"Item_0=/tmp/a.hex\r\nItem_1= spaced value \r\n")
    write("fuzz_ini", "settings", seed(b"TfrmMain", b"CommPort_BaudRate", b"br9600", settings))
    write("fuzz_ini", "odd", seed(b"x", b"k", b" v=1 ", b"\xef\xbb\xbf; comment\n[a]\nk=1\nK=2\n"
                                 b"[ A ]\nnokey\n=nothing\n[broken\nz=3\n[a]\nm=4\n"))
    # A byte-order mark inside a line (a key lost it on reading back)
    write("fuzz_ini", "mark-inside-line", seed(b"a", b"k", b"v", b"[a]\n \xef\xbb\xbfk=2\n"))
    write("fuzz_ini", "junk", seed(b"", b"k", b"", b"\x00\xff[\x00]\r\r\n==\n"))


def strtoint():
    for name, text in {
        "decimal": b"  -123",
        "max": b"2147483647",
        "min": b"-2147483648",
        "too-big": b"2147483648",
        "hex-dollar": b"$7FFFFFFF",
        "hex-0x": b"0xffffffff",
        "hex-x": b"-x10",
        "nine-digits": b"$123456789",
        "zeros": b"+0000000000012",
        "blank-only": b"   ",
        "tab": b"\t1",
    }.items():
        write("fuzz_strtoint", name, b"\x01" + text)


def main():
    philips()
    dallas()
    at90()
    hex_line()
    hex_file()
    ini()
    strtoint()


if __name__ == "__main__":
    sys.exit(main())
