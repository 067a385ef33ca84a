# Writes one hostile or plain zip archive for the import intake tests: make_zip.py CASE OUT
import io
import stat
import struct
import sys
import tarfile
import zipfile

case, out = sys.argv[1], sys.argv[2]
MIB = 1 << 20


def entry(name, data=b"x", mode=None, system=3, attr=None):
    info = zipfile.ZipInfo(name)
    info.create_system = system
    if attr is not None:
        info.external_attr = attr
    elif mode is not None:
        info.external_attr = mode << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    return info, data


def write(entries, **kw):
    with zipfile.ZipFile(out, "w", **kw) as z:
        for info, data in entries:
            z.writestr(info, data)


def patch_all(data, old, new):
    assert old in data
    return data.replace(old, new)


if case == "dotdot":
    write([entry("a/../../b")])
elif case == "abs":
    write([entry("/etc/x")])
elif case == "drive":
    write([entry("C:x")])
elif case == "unc":
    write([entry("\\\\server\\share\\x")])
elif case == "dotslash":
    write([entry("./", b"", mode=stat.S_IFDIR | 0o755), entry("a.txt", b"hello")])
elif case == "samename":
    write([entry("pkg/CLAUDE.md", b"shown"), entry("pkg/./CLAUDE.md", b"installed")])
elif case == "fileanddir":
    write([entry("pkg/a", b"file"), entry("pkg/a/b", b"below")])
elif case == "dotfile":
    write([entry(".", b"x", mode=stat.S_IFREG | 0o644)])
elif case == "link":
    write([entry("l", b"/etc/passwd", mode=stat.S_IFLNK | 0o777)])
elif case == "fifo":
    write([entry("p", b"pipe data", mode=stat.S_IFIFO | 0o644)])
elif case == "dosdir":
    write([entry("d", b"", system=0, attr=0x10), entry("d/f.txt", b"in d", system=0, attr=0x20)])
elif case == "depth20":
    write([entry("/".join(["d"] * 19 + ["f"]))])
elif case == "depth21":
    write([entry("/".join(["d"] * 20 + ["f"]))])
elif case == "entries1000":
    write([entry("f%04d" % i) for i in range(1000)])
elif case == "entries1001":
    write([entry("f%04d" % i) for i in range(1001)])
elif case == "implicit1000":
    write([entry("sub/f%04d" % i) for i in range(1000)])
elif case == "file16m":
    write([entry("big", b"\0" * (16 * MIB))])
elif case == "file16m1":
    write([entry("big", b"\0" * (16 * MIB + 1))])
elif case == "total64m1":
    size = 16 * MIB
    write([entry("f%d" % i, b"\0" * size) for i in range(4)] + [entry("f4", b"\0")])
elif case == "negative":
    # Written by hand: the central directory's zip64 field declares a size of -1.
    name, data = b"n", b"12345678"
    crc = zipfile.crc32(data)
    z64 = struct.pack("<HHqQ", 1, 16, -1, len(data))
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 0, 0, 0, crc, 0xFFFFFFFF, 0xFFFFFFFF, len(name), len(z64))
    local += name + z64 + data
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 45, 45, 0, 0, 0, 0, crc, 0xFFFFFFFF,
                          0xFFFFFFFF, len(name), len(z64), 0, 0, 0, (stat.S_IFREG | 0o644) << 16, 0)
    central += name + z64
    eocd = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local), 0)
    open(out, "wb").write(local + central + eocd)
elif case == "badcrc":
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        info, _ = entry("c.txt")
        info.compress_type = zipfile.ZIP_STORED
        z.writestr(info, b"checked content")
    raw = buf.getvalue()
    crc = struct.pack("<I", zipfile.crc32(b"checked content"))
    raw = patch_all(raw, crc, struct.pack("<I", zipfile.crc32(b"other")))
    open(out, "wb").write(raw)
elif case == "nul":
    # zipfile ends names at NUL, so the byte goes into the stored names afterwards.
    write([entry("pkg/AGENTS.md", b"# A\n"), entry("pkg/a\x01/../../../up.txt")])
    data = open(out, "rb").read()
    open(out, "wb").write(patch_all(data, b"a\x01/", b"a\x00/"))
elif case == "fakeend":
    # The NUL name again, and in the archive comment a directory of plain names with an end
    # record of its own that ends the file as the real one does: a reader taking the last end
    # record sees only the plain names.
    write([entry("pkg/AGENTS.md", b"# A\n"), entry("pkg/a\x01/../../../up.txt")])
    data = patch_all(open(out, "rb").read(), b"a\x01/", b"a\x00/")
    assert data[-22:-18] == b"PK\x05\x06" and data[-2:] == b"\0\0"
    fake_dir = b""
    for name in (b"pkg/AGENTS.md", b"pkg/a"):
        fake_dir += b"PK\x01\x02" + bytes(24) + struct.pack("<HHH", len(name), 0, 0) + bytes(12) + name
    fake_end = b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, 2, 2, len(fake_dir), len(data), 0)
    comment = fake_dir + fake_end
    open(out, "wb").write(data[:-2] + struct.pack("<H", len(comment)) + comment)
elif case == "truncated":
    write([entry("pkg/AGENTS.md", b"# A\n" * 1000)])
    data = open(out, "rb").read()
    open(out, "wb").write(data[: len(data) // 2])
elif case == "tar":
    with tarfile.open(out, "w") as t:
        data = b"not a zip"
        ti = tarfile.TarInfo("a.txt")
        ti.size = len(data)
        t.addfile(ti, io.BytesIO(data))
elif case == "agent":
    # A small agent package in one top folder, as the desktop's archives are.
    write([entry("pkg/", b"", mode=stat.S_IFDIR | 0o755),
           entry("pkg/AGENTS.md", b"# Zip Agent\n\nReads files and answers.\n"),
           entry("pkg/molvek-agent.json", b'{"name":"Zip Agent","description":"from an archive"}')])
else:
    sys.exit("unknown case " + case)
