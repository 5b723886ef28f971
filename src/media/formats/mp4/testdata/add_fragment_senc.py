#!/usr/bin/python3
"""Gives each fragment of an ffmpeg-made fragmented CENC file the sample
encryption box ffmpeg leaves out.

ffmpeg 5.1 writes the per-sample IVs and subsample layout (`senc`) only into
the sample table of a non-fragmented file. This copies those entries, computed
by ffmpeg for the same packets, into `senc` boxes inside each track fragment,
moving each run's data offset past the added bytes.

usage: add_fragment_senc.py FRAGMENTED_CENC PLAIN_CENC OUT
"""
import struct
import sys


def boxes(data, start, end):
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if size < 8:
            raise ValueError("bad box at %d" % pos)
        yield pos, size, kind
        pos += size


def find(data, start, end, path):
    for pos, size, kind in boxes(data, start, end):
        if kind == path[0]:
            if len(path) == 1:
                return pos, size
            return find(data, pos + 8, pos + size, path[1:])
    raise KeyError(path)


def senc_entries(plain):
    moov_pos, moov_size = find(plain, 0, len(plain), [b"moov"])
    stbl = find(plain, moov_pos + 8, moov_pos + moov_size,
                [b"trak", b"mdia", b"minf", b"stbl"])
    senc_pos, senc_size = find(plain, stbl[0] + 8, stbl[0] + stbl[1], [b"senc"])
    flags = struct.unpack(">I", plain[senc_pos + 8:senc_pos + 12])[0] & 0xFFFFFF
    count = struct.unpack(">I", plain[senc_pos + 12:senc_pos + 16])[0]
    # ffmpeg's CENC IVs are 8 bytes.
    iv_size = 8
    entries, pos = [], senc_pos + 16
    for _ in range(count):
        start = pos
        pos += iv_size
        if flags & 2:
            n = struct.unpack(">H", plain[pos:pos + 2])[0]
            pos += 2 + 6 * n
        entries.append(plain[start:pos])
    return flags, entries


def main():
    frag = bytearray(open(sys.argv[1], "rb").read())
    plain = open(sys.argv[2], "rb").read()
    flags, entries = senc_entries(plain)
    out, used = bytearray(), 0
    for pos, size, kind in boxes(frag, 0, len(frag)):
        box = bytearray(frag[pos:pos + size])
        if kind == b"moof":
            traf_pos, traf_size = find(box, 8, len(box), [b"traf"])
            trun_pos, _ = find(box, traf_pos + 8, traf_pos + traf_size, [b"trun"])
            trun_flags = struct.unpack(">I", box[trun_pos + 8:trun_pos + 12])[0] & 0xFFFFFF
            assert trun_flags & 1, "runs need a data offset"
            count = struct.unpack(">I", box[trun_pos + 12:trun_pos + 16])[0]
            body = struct.pack(">II", flags, count) + b"".join(entries[used:used + count])
            used += count
            senc = struct.pack(">I4s", 8 + len(body), b"senc") + body
            offset = struct.unpack(">I", box[trun_pos + 16:trun_pos + 20])[0]
            box[trun_pos + 16:trun_pos + 20] = struct.pack(">I", offset + len(senc))
            end = traf_pos + traf_size
            box[end:end] = senc
            box[traf_pos:traf_pos + 4] = struct.pack(">I", traf_size + len(senc))
            box[0:4] = struct.pack(">I", len(box))
        out += box
    assert used == len(entries), (used, len(entries))
    open(sys.argv[3], "wb").write(out)


if __name__ == "__main__":
    main()
