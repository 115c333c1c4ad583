#!/usr/bin/python3
"""Copies .xls books without their drawing containers, for timing the BIFF8 engine.

    xls_without_drawings.py SRC DST [SRC DST ...]

LibreOffice's "MS Excel 97" export writes an MSODRAWINGGROUP and one MSODRAWING per
sheet even when a sheet has no shape, and the BIFF8 engine leaves any book with
drawing records to the office engine; the bench's .xls sets (converted by
LibreOffice) therefore never reach it. This drops MSODRAWINGGROUP and MSODRAWING with
their CONTINUE records (only for books without OBJ records, so no shape is lost),
patches the BOUNDSHEET, INDEX, DBCELL and EXTSST positions, and writes the Workbook
stream alone into a new compound file. Run with /usr/bin/python3 (xlrd reads the
compound file).
"""
import bisect
import struct
import sys

import xlrd

DROP = {0x00EB, 0x00EC}

def records(mem):
    pos, out = 0, []
    while pos + 4 <= len(mem):
        rid, size = struct.unpack("<HH", mem[pos:pos + 4])
        out.append((pos, rid, bytearray(mem[pos + 4:pos + 4 + size])))
        pos += 4 + size
    return out

def strip(mem):
    recs = records(mem)
    keep, dropping = [], False
    for pos, rid, data in recs:
        if rid in DROP:
            dropping = True
            continue
        if rid == 0x003C and dropping:
            continue
        dropping = False
        keep.append([pos, rid, data])
    olds, news, p = [], [], 0
    for r in keep:
        olds.append(r[0]); news.append(p); p += 4 + len(r[2])
    def newpos(old):
        i = bisect.bisect_right(olds, old) - 1
        return news[i] + (old - olds[i])
    for r in keep:
        pos, rid, d = r
        if rid == 0x0085:
            d[0:4] = struct.pack("<I", newpos(struct.unpack("<I", d[0:4])[0]))
        elif rid == 0x020B:
            for at in range(12, len(d), 4):
                v = struct.unpack("<I", d[at:at + 4])[0]
                if v: d[at:at + 4] = struct.pack("<I", newpos(v))
        elif rid == 0x00FF:
            for at in range(2, len(d) - 7, 8):
                d[at:at + 4] = struct.pack("<I", newpos(struct.unpack("<I", d[at:at + 4])[0]))
        elif rid == 0x00D7:
            back = struct.unpack("<I", d[0:4])[0]
            if back:
                d[0:4] = struct.pack("<I", newpos(pos) - newpos(pos - back))
    return b"".join(struct.pack("<HH", r[1], len(r[2])) + bytes(r[2]) for r in keep)

def cfb(stream):
    sec = 512
    if len(stream) < 4096:
        stream += b"\0" * (4096 - len(stream))
    n = (len(stream) + sec - 1) // sec
    data = stream + b"\0" * (n * sec - len(stream))
    dir_sec = n
    used = n + 1
    nfat, ndif = 1, 0
    while True:
        need = (used + nfat + ndif + 127) // 128
        needd = max(0, (need - 109 + 126) // 127)
        if need == nfat and needd == ndif:
            break
        nfat, ndif = need, needd
    fat = [i + 1 for i in range(n - 1)] + [0xFFFFFFFE, 0xFFFFFFFE] + [0xFFFFFFFD] * nfat + [0xFFFFFFFC] * ndif
    fat += [0xFFFFFFFF] * (nfat * 128 - len(fat))
    def entry(name, typ, child, start, size):
        nm = name.encode("utf-16-le")
        e = nm + b"\0" * (64 - len(nm))
        e += struct.pack("<HBB", len(nm) + 2, typ, 1)
        e += struct.pack("<III", 0xFFFFFFFF, 0xFFFFFFFF, child)
        e += b"\0" * 16 + b"\0" * 4 + b"\0" * 16
        e += struct.pack("<II", start, size) + b"\0" * 4
        return e
    d = entry("Root Entry", 5, 1, 0xFFFFFFFE, 0) + entry("Workbook", 2, 0xFFFFFFFF, 0, len(stream))
    d += (b"\0" * 64 + struct.pack("<HBB", 0, 0, 0) + struct.pack("<III", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF) + b"\0" * 48) * 2
    hdr = bytes.fromhex("D0CF11E0A1B11AE1") + b"\0" * 16 + struct.pack("<HHHHH", 0x3E, 3, 0xFFFE, 9, 6) + b"\0" * 6
    first_dif = used + nfat
    hdr += struct.pack("<IIIIIIIII", 0, nfat, dir_sec, 0, 4096, 0xFFFFFFFE, 0, first_dif if ndif else 0xFFFFFFFE, ndif)
    fats = [used + k for k in range(nfat)]
    hdr += struct.pack("<109I", *(fats[:109] + [0xFFFFFFFF] * (109 - min(109, nfat))))
    dif = b""
    rest = fats[109:]
    for k in range(ndif):
        part = rest[127 * k:127 * (k + 1)]
        part += [0xFFFFFFFF] * (127 - len(part))
        dif += struct.pack("<128I", *(part + [first_dif + k + 1 if k + 1 < ndif else 0xFFFFFFFE]))
    return hdr + data + d + struct.pack("<%dI" % len(fat), *fat) + dif

def main(argv):
    if len(argv) < 3 or len(argv) % 2 == 0:
        print(__doc__, file=sys.stderr)
        return 2
    for src, dst in zip(argv[1::2], argv[2::2]):
        book = xlrd.open_workbook(src, on_demand=True)
        mem = bytes(book.mem)
        if any(rid == 0x005D for _, rid, _ in records(mem)):
            print("%s holds shapes (OBJ records): not copied" % src, file=sys.stderr)
            return 1
        with open(dst, "wb") as f:
            f.write(cfb(strip(mem)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
