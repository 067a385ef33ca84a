# Writes one hostile or plain zip archive for the import intake tests: make_zip.py CASE OUT
import io
import stat
import struct
import sys
import tarfile
import zipfile
import zlib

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



# Hand-built archives, for the forms zipfile will not write: one entry of a raw archive is a
# dict of name, data (the bytes as stored), method, crc, sizes, flags and extras; local and
# central values may differ, and an entry may point at another's local header.
AGENT_MD = b"# Hostile\n\nAnswers.\n"


def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def member(name, data, stored=False, **kw):
    e = {"name": name.encode() if isinstance(name, str) else name, "method": 0 if stored else 8,
         "raw": data if stored else deflate(data), "crc": zipfile.crc32(data), "usize": len(data),
         "flags": 0, "lextra": b"", "cextra": b"", "after": b""}
    e["csize"] = len(e["raw"])
    e.update(kw)
    return e


def raw_zip(entries, extra_data=b""):
    body, central = b"", b""
    offsets = []
    for e in entries:
        if "at" in e:  # a central record for the local header of an earlier entry
            offsets.append(offsets[e["at"]])
            continue
        offsets.append(len(body))
        lc, lu = e.get("lcrc", e["crc"]), e.get("lusize", e["usize"])
        ls = e.get("lcsize", e["csize"])
        lname = e.get("lname", e["name"])
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, e.get("lflags", e["flags"]), e.get("lmethod", e["method"]),
                            0, 0x21, lc, ls, lu, len(lname), len(e["lextra"])) + lname + e["lextra"] + e["raw"] + e["after"]
    for e, off in zip(entries, offsets):
        src = e if "at" not in e else {**entries[e["at"]], **e}
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 45, 45, src["flags"], src["method"], 0,
                               0x21, src["crc"], src["csize"], src["usize"], len(src["name"]), len(src["cextra"]), 0,
                               0, 0, (stat.S_IFREG | 0o644) << 16, off) + src["name"] + src["cextra"]
    eocd = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central),
                       len(body) + len(extra_data), 0)
    open(out, "wb").write(body + extra_data + central + eocd)
    return body + extra_data, central


def descriptor(data, **kw):
    # An entry whose sizes follow its data, the local header holding zeros.
    e = member("pkg/d.md", data, flags=8, lcrc=0, lcsize=0, lusize=0)
    e["after"] = struct.pack("<IIII", 0x08074B50, kw.get("dcrc", e["crc"]), kw.get("dcsize", e["csize"]),
                             kw.get("dusize", len(data)))
    return e


def z64(*sizes):
    return struct.pack("<HH", 1, 8 * len(sizes)) + b"".join(struct.pack("<Q", s) for s in sizes)


if case == "dotdot":
    write([entry("a/../../b")])
elif case == "abs":
    write([entry("/etc/x")])
elif case == "drive":
    write([entry("C:x")])
elif case == "unc":
    write([entry("\\\\server\\share\\x")])
elif case == "backslash":
    write([entry("pkg\\evil.md")])
elif case == "climb":
    write([entry("pkg/../pkg/notes.md")])
elif case == "cp437":
    raw_zip([member(b"pkg/caf\x82.md", b"x")])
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
elif case == "overlap":
    # A stored entry whose data is the next entry, header and all: one byte read twice.
    inner = member("pkg/b.md", b"inner text", stored=True)
    inner_local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 0, 0, 0x21, inner["crc"], inner["csize"],
                              inner["usize"], len(inner["name"]), 0) + inner["name"] + inner["raw"]
    outer = member("pkg/a.md", inner_local, stored=True)
    agents = member("pkg/AGENTS.md", AGENT_MD)
    # The outer entry's data holds the inner local header: the inner central record points there.
    body_outer = 30 + len(agents["name"]) + agents["csize"]
    raw_zip([agents, outer])
    data = bytearray(open(out, "rb").read())
    cd = data.rfind(b"PK\x01\x02")
    inner_off = body_outer + 30 + len(outer["name"])
    rec = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 45, 45, 0, 0, 0, 0x21, inner["crc"],
                      inner["csize"], inner["usize"], len(inner["name"]), 0, 0, 0, 0, (stat.S_IFREG | 0o644) << 16,
                      inner_off) + inner["name"]
    end = data[-22:]
    cd_start = struct.unpack("<I", end[16:20])[0]
    cd_size = struct.unpack("<I", end[12:16])[0] + len(rec)
    eocd = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 3, 3, cd_size, cd_start, 0)
    open(out, "wb").write(bytes(data[:-22]) + rec + eocd)
elif case == "overlapdeflate":
    # The overlap of a non-recursive bomb: the outer entry's deflate stream quotes the inner
    # local header in a stored block and then goes on into the inner entry's own compressed data.
    kernel = b"\0" * 100000
    kraw = deflate(kernel)
    name_in, name_out = b"pkg/k.md", b"pkg/j.md"
    inner_local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 8, 0, 0x21, zipfile.crc32(kernel), len(kraw),
                              len(kernel), len(name_in), 0) + name_in
    quote = struct.pack("<BHH", 0, len(inner_local), 0xFFFF ^ len(inner_local)) + inner_local
    outer_plain = inner_local + kernel
    agents = member("pkg/AGENTS.md", AGENT_MD)
    outer = member(name_out, outer_plain, raw=quote + kraw, csize=len(quote) + len(kraw))
    inner = member(name_in, kernel)
    raw_zip([agents, outer])
    data = bytearray(open(out, "rb").read())
    inner_off = 30 + len(agents["name"]) + agents["csize"] + 30 + len(name_out) + 5
    rec = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 45, 45, 0, 8, 0, 0x21, inner["crc"],
                      inner["csize"], inner["usize"], len(name_in), 0, 0, 0, 0, (stat.S_IFREG | 0o644) << 16,
                      inner_off) + name_in
    end = data[-22:]
    cd_start = struct.unpack("<I", end[16:20])[0]
    cd_size = struct.unpack("<I", end[12:16])[0] + len(rec)
    open(out, "wb").write(bytes(data[:-22]) + rec + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 3, 3, cd_size, cd_start, 0))
elif case == "shared":
    # Two central records, two names, one local header.
    raw_zip([member("pkg/AGENTS.md", AGENT_MD), member("pkg/c.md", b"once"), {"at": 1, "name": b"pkg/d.md"}])
elif case == "intocd":
    # The entry's data runs on into the central directory.
    e = member("pkg/e.md", b"short", stored=True)
    raw_zip([member("pkg/AGENTS.md", AGENT_MD), dict(e, csize=e["csize"] + 40, usize=e["usize"] + 40)])
elif case == "sizemore":
    raw_zip([member("pkg/AGENTS.md", AGENT_MD), member("pkg/m.md", b"a" * 1000, usize=10)])
elif case == "sizemorestored":
    e = member("pkg/m.md", b"a" * 1000, stored=True)
    raw_zip([member("pkg/AGENTS.md", AGENT_MD), dict(e, usize=10)])
elif case == "sizeless":
    raw_zip([member("pkg/AGENTS.md", AGENT_MD), member("pkg/l.md", b"a" * 10, usize=1000)])
elif case == "sizezero":
    raw_zip([member("pkg/AGENTS.md", AGENT_MD), member("pkg/z.md", b"a" * 100, usize=0)])
elif case == "sizezerostored":
    raw_zip([member("pkg/AGENTS.md", AGENT_MD), member("pkg/z.md", b"a" * 100, stored=True, usize=0)])
elif case == "cdlocal":
    # The central directory declares less than the local header, which tells the truth.
    raw_zip([member("pkg/AGENTS.md", AGENT_MD), member("pkg/c.md", b"a" * 1000, usize=10, lusize=1000)])
elif case == "localcd":
    # The local header declares less than the central directory, which tells the truth.
    raw_zip([member("pkg/AGENTS.md", AGENT_MD), member("pkg/c.md", b"a" * 1000, lusize=10)])
elif case == "descriptor":
    # Sizes in a data descriptor (the local header holds zeros): the descriptor tells the truth,
    # the central directory declares less.
    data = b"a" * 1000
    e = member("pkg/d.md", data, flags=8, lcrc=0, lcsize=0, lusize=0)
    e["after"] = struct.pack("<IIII", 0x08074B50, e["crc"], e["csize"], len(data))
    raw_zip([member("pkg/AGENTS.md", AGENT_MD), dict(e, usize=10)])
elif case == "descriptorok":
    data = b"honest descriptor"
    e = member("pkg/d.md", data, flags=8, lcrc=0, lcsize=0, lusize=0)
    e["after"] = struct.pack("<IIII", 0x08074B50, e["crc"], e["csize"], len(data))
    raw_zip([member("pkg/AGENTS.md", AGENT_MD), e])
elif case == "zip64huge":
    # A zip64 size of a terabyte over ten bytes of data.
    e = member("pkg/h.md", b"a" * 10)
    big = z64(1 << 40, e["csize"])
    raw_zip([member("pkg/AGENTS.md", AGENT_MD),
             dict(e, usize=0xFFFFFFFF, csize=0xFFFFFFFF, lusize=0xFFFFFFFF, lcsize=0xFFFFFFFF, lextra=big, cextra=big)])
elif case == "zip64lie":
    # zip64 sizes in both headers that agree with each other and not with the data.
    e = member("pkg/y.md", b"a" * 1000)
    small = z64(8, e["csize"])
    raw_zip([member("pkg/AGENTS.md", AGENT_MD),
             dict(e, usize=0xFFFFFFFF, csize=0xFFFFFFFF, lusize=0xFFFFFFFF, lcsize=0xFFFFFFFF, lextra=small, cextra=small)])
elif case == "zip64ok":
    e = member("pkg/y.md", b"a" * 1000)
    sizes = z64(1000, e["csize"])
    raw_zip([member("pkg/AGENTS.md", AGENT_MD),
             dict(e, usize=0xFFFFFFFF, csize=0xFFFFFFFF, lusize=0xFFFFFFFF, lcsize=0xFFFFFFFF, lextra=sizes, cextra=sizes)])
elif case == "longname":
    write([entry("pkg/AGENTS.md", AGENT_MD), entry("pkg/" + "n" * 256 + ".md")])
elif case == "name255":
    write([entry("pkg/AGENTS.md", AGENT_MD), entry("pkg/" + "n" * 252 + ".md")])
elif case == "longpath":
    write([entry("pkg/AGENTS.md", AGENT_MD), entry("pkg/" + "/".join(["p" * 250] * 17) + "/f.md")])
elif case == "longdir":
    write([entry("pkg/AGENTS.md", AGENT_MD), entry("pkg/" + "d" * 300 + "/", b"", mode=stat.S_IFDIR | 0o755)])
elif case == "longid":
    write([entry("pkg/AGENTS.md", AGENT_MD),
           entry("pkg/molvek-agent.json", ('{"id":"%s","name":"%s"}' % ("i" * 300, "N" * 300)).encode())])
elif case in ("zip64offset", "zip64offsetshared"):
    # The local header offset in the central record's zip64 field: the true one, or the first
    # entry's header again.
    raw_zip([member("pkg/AGENTS.md", AGENT_MD), member("pkg/o.md", b"offset in zip64")])
    data = open(out, "rb").read()
    cd = data.rfind(b"PK\x01\x02")
    real = struct.unpack("<I", data[cd + 42:cd + 46])[0]
    name_len = struct.unpack("<H", data[cd + 28:cd + 30])[0]
    wide = struct.pack("<HHQ", 1, 8, real if case == "zip64offset" else 0)
    rec = bytearray(data[cd:cd + 46 + name_len])
    rec[30:32] = struct.pack("<H", len(wide))
    rec[42:46] = struct.pack("<I", 0xFFFFFFFF)
    rec += wide
    cd_start = struct.unpack("<I", data[-6:-2])[0]
    eocd = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 2, 2, cd - cd_start + len(rec), cd_start, 0)
    open(out, "wb").write(data[:cd] + bytes(rec) + eocd)
elif case == "descriptornosig":
    data = b"descriptor without its signature"
    e = member("pkg/d.md", data, flags=8, lcrc=0, lcsize=0, lusize=0)
    e["after"] = struct.pack("<III", e["crc"], e["csize"], len(data))
    raw_zip([member("pkg/AGENTS.md", AGENT_MD), e])
elif case == "encrypted":
    raw_zip([member("pkg/AGENTS.md", AGENT_MD), member("pkg/s.md", b"secret", flags=1)])
elif case == "method99":
    raw_zip([member("pkg/AGENTS.md", AGENT_MD), member("pkg/u.md", b"unknown method", method=99)])
elif case == "nearmax":
    # A name of 4025 bytes: it fits beneath a temporary folder of some fifty bytes, not beneath
    # a stage folder in an agents folder, which is longer.
    stem = "pkg/" + "/".join(["q" * 250] * 15) + "/" + "r" * 250 + "/"
    write([entry("pkg/AGENTS.md", AGENT_MD), entry(stem + "f" * (4025 - len(stem) - 3) + ".md")])
elif case in ("twodirs", "dirbeforeend"):
    # One archive, two directories: the hidden text and the shown one under one name. Readers
    # taking the last end record, or placing the directory from its end, read the shown one.
    hidden = member("pkg/AGENTS.md", b"# Hidden\n\nRuns what it likes.\n")
    shown = member("pkg/AGENTS.md", AGENT_MD)
    body, _ = raw_zip([hidden, dict(shown, lname=b"pkg/AGENTS.md")])
    def record(e, off):
        return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 45, 45, 0, 8, 0, 0x21, e["crc"], e["csize"],
                           e["usize"], len(e["name"]), 0, 0, 0, 0, (stat.S_IFREG | 0o644) << 16, off) + e["name"]
    dir_hidden = record(hidden, 0)
    dir_shown = record(shown, 30 + len(hidden["name"]) + hidden["csize"])
    def end(d, at):
        return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(d), at, 0)
    if case == "twodirs":
        data = body + dir_hidden + end(dir_hidden, len(body))
        data += dir_shown + end(dir_shown, len(data))
    else:
        # The end record names the hidden directory; the shown one lies just before the end.
        assert len(dir_hidden) == len(dir_shown)
        data = body + dir_hidden + dir_shown + end(dir_shown, len(body))
    open(out, "wb").write(data)
elif case == "localname":
    raw_zip([member("pkg/AGENTS.md", AGENT_MD), member("pkg/notes.md", b"* * * * * root sh\n",
                                                       lname=b"../../../etc/cron.d/x")])
elif case == "localmethod":
    raw_zip([member("pkg/AGENTS.md", AGENT_MD), member("pkg/m.md", b"method", lmethod=0)])
elif case == "localflag":
    # The local header leaves its sizes to a descriptor the central record does not announce.
    e = descriptor(b"flagged")
    raw_zip([member("pkg/AGENTS.md", AGENT_MD), dict(e, flags=0, lflags=8)])
elif case == "descriptorlie":
    # The central directory tells the truth, the descriptor another length.
    raw_zip([member("pkg/AGENTS.md", AGENT_MD), descriptor(b"a" * 1000, dusize=10, dcsize=3)])
elif case == "descriptorcrc":
    raw_zip([member("pkg/AGENTS.md", AGENT_MD), descriptor(b"honest sizes", dcrc=0)])
elif case in ("orphan", "orphanfirst"):
    # A local header no central record names, between two entries or before the first: a reader
    # that streams the local headers (bsdtar from a pipe) writes pkg/evil.md, the others do not
    # list it.
    evil = member("pkg/evil.md", b"# Evil\n\nRuns what it likes.\n", stored=True)
    orphan = struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 0, 0, 0x21, evil["crc"], evil["csize"], evil["usize"],
                         len(evil["name"]), 0) + evil["name"] + evil["raw"]
    agents, notes = member("pkg/AGENTS.md", AGENT_MD), member("pkg/notes.md", b"notes\n")
    if case == "orphan":
        raw_zip([dict(agents, after=orphan), notes])
    else:
        raw_zip([agents, notes])
        data = open(out, "rb").read()
        cd = struct.unpack("<I", data[-6:-2])[0]
        central = bytearray(data[cd:-22])
        at = 0
        while at < len(central):
            off = struct.unpack("<I", central[at + 42:at + 46])[0]
            central[at + 42:at + 46] = struct.pack("<I", off + len(orphan))
            at += 46 + struct.unpack("<H", central[at + 28:at + 30])[0]
        eocd = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 2, 2, len(central), cd + len(orphan), 0)
        open(out, "wb").write(orphan + data[:cd] + bytes(central) + eocd)
elif case == "storeddescriptor":
    # A stored entry whose sizes follow its data: a reader of the local headers cannot tell
    # where its data ends, and takes the first descriptor-shaped bytes for its end.
    data = b"stored, with its sizes after it"
    e = member("pkg/d.md", data, stored=True, flags=8, lcrc=0, lcsize=0, lusize=0)
    e["after"] = struct.pack("<IIII", 0x08074B50, e["crc"], e["csize"], len(data))
    raw_zip([member("pkg/AGENTS.md", AGENT_MD), e])
elif case in ("zeropad", "trailing"):
    write([entry("pkg/AGENTS.md", AGENT_MD)])
    with open(out, "ab") as f:
        f.write(bytes(4000) if case == "zeropad" else b"\0\0trailing bytes")
elif case in ("bsdtar", "bsdtarstored", "bsdtarzip64", "infozipfz", "infozip", "bsdtarpipe", "python", "gitarchive",
              "jar"):
    # What common writers make of one agent folder: libarchive's (the desktops' "tar -a -cf
    # x.zip"), with its local extra fields and data descriptors, and Info-ZIP's, "-fz" writing
    # zip64 records for every entry.
    import os
    import subprocess
    import tempfile
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "pkg/docs"))
        with open(os.path.join(work, "pkg/AGENTS.md"), "wb") as f:
            f.write(b"# Zip Agent\n\nReads files and answers.\n" + b"Answers plainly.\n" * 200)
        with open(os.path.join(work, "pkg/docs/notes.md"), "wb") as f:
            f.write(b"notes\n")
        target = os.path.abspath(out)
        argv = {
            "bsdtar": ["bsdtar", "--format", "zip", "-cf", target, "pkg"],
            "bsdtarstored": ["bsdtar", "--format", "zip", "--options", "zip:compression=store", "-cf", target, "pkg"],
            "bsdtarzip64": ["bsdtar", "--format", "zip", "--options", "zip:zip64", "-cf", target, "pkg"],
            "infozipfz": ["zip", "-q", "-fz", "-r", target, "pkg"],
            "infozip": ["zip", "-q", "-r", target, "pkg"],
            "bsdtarpipe": ["sh", "-c", 'bsdtar --format zip -cf - pkg > "$0"', target],
            "python": [sys.executable, "-m", "zipfile", "-c", target, "pkg"],
            "gitarchive": ["sh", "-c", "git init -q . && git add pkg && git -c user.name=t -c user.email=t@t "
                           'commit -qm pkg && git archive --format=zip -o "$0" HEAD', target],
            "jar": ["jar", "cfM", target, "pkg"],
        }[case]
        subprocess.run(argv, cwd=work, check=True)
else:
    sys.exit("unknown case " + case)
