# Writes crafted zip archives for the extraction tests.
#   make_zip.py OUT entries NAME=CONTENT...   (a NAME ending in / is a folder; "#0" in a name becomes NUL)
#   make_zip.py OUT many N                    (N folder entries, each "d/": one folder d)
#   make_zip.py OUT bomb BYTES                (one deflated file of BYTES zero bytes, sizes recorded)
#   make_zip.py OUT liar BYTES RECORDED       (BYTES zeros whose recorded size is forged to RECORDED)
#   make_zip.py OUT modes                     (a file recorded 0777 and a folder recorded 0700)
#   make_zip.py OUT reader                    (Unix and DOS entries, a link, a folder, a stored entry whose data no longer matches its CRC)
import struct, sys, zipfile

out, mode = sys.argv[1], sys.argv[2]
if mode == "entries":
    names = []
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for arg in sys.argv[3:]:
            name, _, content = arg.partition("=")
            names.append(name)
            z.writestr(zipfile.ZipInfo(name.replace("#0", "\x01")), content)
    # zipfile ends names at NUL, so the byte goes into the stored names afterwards.
    data = open(out, "rb").read()
    for name in names:
        if "#0" in name:
            data = data.replace(name.replace("#0", "\x01").encode(), name.replace("#0", "\x00").encode())
    open(out, "wb").write(data)
elif mode == "many":
    with zipfile.ZipFile(out, "w") as z:
        for i in range(int(sys.argv[3])):
            z.writestr(zipfile.ZipInfo("d/"), b"")
elif mode == "bomb":
    left = int(sys.argv[3])
    chunk = b"\0" * (1 << 22)
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        with z.open("bomb.bin", "w", force_zip64=True) as f:
            while left > 0:
                n = min(left, len(chunk))
                f.write(chunk[:n])
                left -= n
elif mode == "liar":
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("liar.bin", b"\0" * int(sys.argv[3]))
    data = bytearray(open(out, "rb").read())
    rec = struct.pack("<I", int(sys.argv[4]))
    local = data.find(b"PK\x03\x04")
    data[local + 22:local + 26] = rec
    central = data.find(b"PK\x01\x02")
    data[central + 24:central + 28] = rec
    open(out, "wb").write(bytes(data))
elif mode == "modes":
    with zipfile.ZipFile(out, "w") as z:
        f = zipfile.ZipInfo("pkg/run.sh")
        f.external_attr = (0o100777 << 16)
        z.writestr(f, "#!/bin/sh\n")
        d = zipfile.ZipInfo("pkg/private/")
        d.external_attr = (0o40700 << 16) | 0x10
        z.writestr(d, b"")
elif mode == "reader":
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        f = zipfile.ZipInfo("pkg/run.sh")
        f.create_system = 3
        f.external_attr = (0o100755 << 16)
        z.writestr(f, "#!/bin/sh\n")
        d = zipfile.ZipInfo("pkg/dos.txt")
        d.create_system = 0
        d.external_attr = 0x20
        z.writestr(d, "dos")
        l = zipfile.ZipInfo("pkg/link")
        l.create_system = 3
        l.external_attr = (0o120777 << 16)
        z.writestr(l, "/etc/passwd")
        z.writestr(zipfile.ZipInfo("pkg/sub/"), b"")
        z.writestr(zipfile.ZipInfo("pkg/crc.txt"), "intact-data", compress_type=zipfile.ZIP_STORED)
    data = open(out, "rb").read().replace(b"intact-data", b"forged-data")
    open(out, "wb").write(data)
else:
    sys.exit("unknown mode " + mode)
