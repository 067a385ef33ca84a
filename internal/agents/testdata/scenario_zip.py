# Writes a scenario package archive for the tests: a good package (metadata from argv[3]) with
# one hostile change named by argv[1].
#   scenario_zip.py KIND OUT METADATA_JSON
import struct, sys, zipfile, zlib

kind, out, meta = sys.argv[1], sys.argv[2], sys.argv[3]
good = [("molvek-agent.json", meta), ("AGENTS.md", "# Finance\nHelps with books.\n")]

def write(entries, method=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(out, "w", method) as z:
        for name, data in entries:
            z.writestr(name, data)

names = {"dotdot": "../x", "deep": "a/../../x", "parent": "pkg/..", "abs": "/x", "drive": "C:x", "nul": "aZb",
         "backslash": "pkg\\evil.md", "climb": "pkg/../pkg/notes.md"}
if kind in names:
    write(good + [(names[kind], "evil")])
    if kind == "nul":
        # zipfile stops names at a NUL on writing; put it back in both headers.
        raw = open(out, "rb").read()
        open(out, "wb").write(raw.replace(b"aZb", b"a\x00b"))
elif kind == "many":
    write(good + [("f%04d.txt" % i, "") for i in range(int(sys.argv[4]) - len(good))], zipfile.ZIP_STORED)
elif kind == "bomb":
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in good:
            z.writestr(name, data)
        with z.open("zeros.bin", "w", force_zip64=False) as f:
            # 128 MiB plus argv[4] bytes extracted in all.
            left = (128 << 20) + int(sys.argv[4]) - len(good[0][1]) - len(good[1][1])
            chunk = b"\0" * (1 << 20)
            while left > 0:
                f.write(chunk[: min(left, len(chunk))])
                left -= min(left, len(chunk))
elif kind in ("crc", "longer", "sig"):
    write(good + [("data.txt", "0123456789" * 10)], zipfile.ZIP_STORED)
    raw = bytearray(open(out, "rb").read())
    # The local header and the central record of data.txt (the last entry).
    local = raw.rfind(b"PK\x03\x04")
    central = raw.rfind(b"PK\x01\x02")
    if kind == "crc":
        for at in (local + 14, central + 16):
            raw[at] ^= 0xFF
    elif kind == "longer":
        # Declare 50 bytes of the 100 stored.
        for at in (local + 18, local + 22, central + 20, central + 24):
            raw[at:at + 4] = struct.pack("<I", 50)
    else:
        raw[0:4] = b"PK\x09\x09"
    open(out, "wb").write(bytes(raw))
elif kind == "truncated":
    write(good)
    raw = open(out, "rb").read()
    open(out, "wb").write(raw[: len(raw) // 2])
else:
    write(good)
