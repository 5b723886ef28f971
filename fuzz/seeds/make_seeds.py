#!/usr/bin/python3
"""Writes the seed inputs of the MP4 fragment, H.264 parameter-set,
camera-motion track copy and cut-file fuzz targets, so their runs start from
streams that reach the deep checks: a fragment split into several runs with
per-fragment dependency flags and sample-group entries (clear and CENC),
parameter sets at and beyond the largest ids a stream may use, camera-motion
tracks whose sample tables a camera could have written, laid out as the copy
target reads its input, files cut inside and between their boxes, and the
records the engine keeps of its hidden files.

usage: make_seeds.py   (needs ffmpeg; rewrites fuzz/seeds/<target>/)
"""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "src", "media", "formats", "mp4", "testdata"))
import add_fragment_senc  # noqa: E402

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"mvex", b"moof", b"traf"}


def box(kind, body):
    return struct.pack(">I4s", 8 + len(body), kind) + body


def full_box(kind, version, flags, body):
    return box(kind, struct.pack(">I", (version << 24) | flags) + body)


def children(data):
    pos, out = 0, []
    while pos + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        out.append((kind, bytes(data[pos:pos + size])))
        pos += size
    return out


def split_runs(traf_body, group_entries):
    """The track fragment with its one run cut into one run per sample, an
    sdtp box, and samples mapped alternately to a fragment-level seig entry
    and to none."""
    parts = children(traf_body)
    trun = next(b for k, b in parts if k == b"trun")
    flags = struct.unpack(">I", trun[8:12])[0] & 0xFFFFFF
    assert flags == 0x205, hex(flags)  # data offset, first-sample flags, sizes
    count, offset, first_flags = struct.unpack(">IiI", trun[12:24])
    sizes = struct.unpack(">%dI" % count, trun[24:24 + 4 * count])
    runs, pos = [], offset
    for i, size in enumerate(sizes):
        body = struct.pack(">Ii", 1, pos)
        if i == 0:
            runs.append(full_box(b"trun", 0, 0x205, body[:8] + struct.pack(">I", first_flags) +
                                 struct.pack(">I", size)))
        else:
            runs.append(full_box(b"trun", 0, 0x201, body + struct.pack(">I", size)))
        pos += size
    # Independent first sample, the others depending on it.
    sdtp = full_box(b"sdtp", 0, 0, bytes([0x20] + [0x10] * (count - 1)))
    sbgp = full_box(b"sbgp", 0, 0, b"seig" + struct.pack(">I", count) + b"".join(
        struct.pack(">II", 1, 0x10001 if i % 2 == 0 else 0) for i in range(count)))
    sgpd = full_box(b"sgpd", 1, 0, b"seig" + struct.pack(">II", 20, len(group_entries)) +
                    b"".join(group_entries))
    out = b""
    for kind, b in parts:
        out += b"".join(runs) + sdtp if kind == b"trun" else b
    return out + sbgp + sgpd


def rewrite_fragments(data, group_entries):
    out = b""
    for kind, b in children(data):
        if kind == b"moof":
            body = b""
            for k, child in children(b[8:]):
                body += box(b"traf", split_runs(child[8:], group_entries)) if k == b"traf" else child
            grown = 8 + len(body) - len(b)
            # Runs address their bytes from the fragment's start: move them past the growth.
            moof = bytearray(box(b"moof", body))
            pos = 8
            while pos < len(moof):
                size, k = struct.unpack(">I4s", moof[pos:pos + 8])
                if k == b"traf":
                    tpos = pos + 8
                    while tpos < pos + size:
                        tsize, tk = struct.unpack(">I4s", moof[tpos:tpos + 8])
                        if tk == b"trun":
                            o = struct.unpack(">i", moof[tpos + 16:tpos + 20])[0]
                            moof[tpos + 16:tpos + 20] = struct.pack(">i", o + grown)
                        tpos += tsize
                pos += size
            out += bytes(moof)
        else:
            out += b
    return out


def seig(encrypted, iv_size, kid_byte):
    return struct.pack(">BBBB", 0, 0, 1 if encrypted else 0, iv_size) + bytes([kid_byte] * 16)


class Bits:
    def __init__(self):
        self.bits = []

    def u(self, n, v):
        self.bits += [(v >> i) & 1 for i in range(n - 1, -1, -1)]
        return self

    def ue(self, v):
        x = v + 1
        n = x.bit_length() - 1
        return self.u(n, 0).u(n + 1, x)

    def se(self, v):
        return self.ue(2 * v - 1 if v > 0 else -2 * v)

    def nalu(self, nal_type):
        b = self.bits + [1]
        while len(b) % 8:
            b.append(0)
        out = bytearray([0, 0, 0, 1, 0x60 | nal_type])
        for i in range(0, len(b), 8):
            byte = int("".join(map(str, b[i:i + 8])), 2)
            if len(out) >= 6 and out[-1] == 0 and out[-2] == 0 and byte <= 3:
                out.append(3)
            out.append(byte)
        return bytes(out)


def sps(sps_id):
    return (Bits().u(8, 66).u(8, 0).u(8, 30).ue(sps_id).ue(0).ue(0).ue(0).ue(1).u(1, 0)
            .ue(1).ue(1).u(1, 1).u(1, 1).u(1, 0).u(1, 0).nalu(7))


def pps(pps_id, sps_id):
    return (Bits().ue(pps_id).ue(sps_id).u(1, 0).u(1, 0).ue(0).ue(0).ue(0).u(1, 0).u(2, 0)
            .se(0).se(0).se(0).u(1, 0).u(1, 0).u(1, 0).nalu(8))


def idr_slice(pps_id):
    # I slice, frame_num 0, idr_pic_id 0, poc lsb 0, no ref-pic changes, qp delta 0.
    return (Bits().ue(0).ue(7).ue(pps_id).u(4, 0).ue(0).u(4, 0).u(1, 0).u(1, 0).se(0)
            .nalu(5))


# --- camera-motion track copy ---
#
# The target builds the source file as ftyp (20 bytes), an mdat holding the
# fuzzed media bytes, then a moov whose one track has a camm sample entry
# followed by the fuzzed rest of the sample table, and the fuzzed further
# track boxes after its media box. It takes the pieces' lengths and the
# output's layout from the end of its input (libFuzzer's data provider), the
# bytes from the front.
CAMM_MEDIA_AT = 20 + 8
CAMM_MAX_MEDIA = 256
CAMM_MAX_STBL_REST = 1024


def table(kind, words, version=0):
    return full_box(kind, version, 0, b"".join(struct.pack(">I", w) for w in words))


def camm_packet(kind, *values):
    """One sample of the camera motion metadata format: a reserved 16-bit
    word, the 16-bit type, then the type's little-endian fields."""
    layouts = {0: "<3f", 1: "<ii", 2: "<3f", 3: "<3f", 4: "<3f", 5: "<3d", 7: "<3f"}
    return struct.pack("<HH", 0, kind) + struct.pack(layouts[kind], *values)


def camm_input(media, stbl_rest, extra=b"", moov_last=False, source_sound=b"",
               source_timecode=b"", output_sound=b"", output_timecode=b""):
    assert len(media) <= CAMM_MAX_MEDIA and len(stbl_rest) <= CAMM_MAX_STBL_REST
    assert len(extra) <= 1024 and len(source_sound) <= 256 and len(output_sound) <= 256
    assert len(source_timecode) <= 64
    # Read back to front: the layout, then the lengths of the media, the
    # sample-table rest, the extra track boxes, the source's sound entry and
    # timecode entry and the output's sound entry; each length is taken
    # modulo its range + 1, the timecode's from one byte, the others from
    # two. The output's timecode entry is what remains.
    tail = struct.pack("<HBHHHHB", len(output_sound), len(source_timecode), len(source_sound),
                       len(extra), len(stbl_rest), len(media), 1 if moov_last else 0)
    return (media + stbl_rest + extra + source_sound + source_timecode + output_sound +
            output_timecode + tail)


def sound_entry(version, children):
    """A sound sample entry's payload: the ISO layout (version 0), or
    QuickTime's version 1 with its 16 more bytes, then the child boxes."""
    fields = bytes(6) + struct.pack(">HHHI", 1, version, 0, 0) + struct.pack(
        ">HHHHI", 4, 16, 0, 0, 44100 << 16)
    if version == 1:
        fields += struct.pack(">IIII", 1024, 0, 0, 2)
    return fields + children


def timecode_entry(flags, frames):
    return bytes(6) + struct.pack(">HIIIIBB", 1, 0, flags, 30000, 1001, frames, 0)


def sample_tables(sizes, chunks, stsc, deltas, wide=False, constant=0):
    """stts, stsc, stsz and a chunk-offset table for samples `sizes` placed
    in chunks starting at the given offsets into the media bytes."""
    stts = [len(deltas)] + [w for count, delta in deltas for w in (count, delta)]
    runs = [len(stsc)] + [w for run in stsc for w in (run[0], run[1], 1)]
    stsz = [constant, len(sizes)] + ([] if constant else list(sizes))
    offsets = [CAMM_MEDIA_AT + c for c in chunks]
    if wide:
        co = full_box(b"co64", 0, 0, struct.pack(">I", len(offsets)) +
                      b"".join(struct.pack(">Q", o) for o in offsets))
    else:
        co = table(b"stco", [len(offsets)] + offsets)
    return table(b"stts", stts) + table(b"stsc", runs) + table(b"stsz", stsz) + co


def edit_list(version, entries):
    """edts with an elst of (duration, media time) entries at rate 1."""
    body = struct.pack(">I", len(entries))
    for duration, media_time in entries:
        body += struct.pack(">Qq" if version == 1 else ">Ii", duration, media_time)
        body += struct.pack(">hh", 1, 0)
    return box(b"edts", full_box(b"elst", version, 0, body))


def camm_seeds():
    rotations = [camm_packet(0, 0.01 * i, -0.02 * i, 0.005) for i in range(4)]
    gyro = [camm_packet(2, 0.1, 0.2, -0.3), camm_packet(3, 0.0, 9.81, 0.0)]
    gps = camm_packet(5, 37.42, -122.08, 12.5)
    exposure = camm_packet(1, 8000, 12000)

    # A phone-like track: samples of several types and sizes in one chunk.
    mixed = rotations[:2] + gyro + [gps, exposure]
    sizes = [len(p) for p in mixed]
    yield "one_chunk_mixed_types", camm_input(
        b"".join(mixed), sample_tables(sizes, [0], [(1, len(mixed))], [(len(mixed), 512)]))

    # Constant-size rotations in chunks of 2, 1 and 3 samples with a gap of
    # other bytes between the chunks, the movie box written last.
    rot = [camm_packet(0, 0.001 * i, 0.002, -0.001 * i) for i in range(6)]
    media = rot[0] + rot[1] + bytes(8) + rot[2] + bytes(4) + rot[3] + rot[4] + rot[5]
    yield "chunk_runs_constant_size", camm_input(
        media, sample_tables([16] * 6, [0, 40, 60], [(1, 2), (2, 1), (3, 3)],
                             [(3, 400), (3, 600)], constant=16),
        moov_last=True)

    # 64-bit chunk offsets and an edit list that starts the track late.
    yield "co64_edit_list", camm_input(
        b"".join(rotations), sample_tables([16] * 4, [0, 32], [(1, 2)], [(4, 512)], wide=True),
        extra=edit_list(0, [(250, -1), (1000, 0)]))

    # An edit list with 64-bit times (the copy rescales them), and a sample
    # group and user data that go along unchanged.
    yield "wide_times_user_data", camm_input(
        b"".join(rotations + gyro),
        sample_tables([16] * 6, [0, 48], [(1, 3)], [(6, 256)]) +
        full_box(b"sgpd", 1, 0, b"roll" + struct.pack(">IIh", 2, 1, -1)),
        extra=edit_list(1, [(1 << 33, 0)]) +
        box(b"udta", box(b"name", b"camera motion")),
        moov_last=True)

    # One chunk per sample, each sample size listed.
    yield "chunk_per_sample", camm_input(
        b"".join(rotations + [gps]),
        sample_tables([16] * 4 + [28], [0, 16, 32, 48, 64], [(1, 1)], [(5, 100)]))

    # A projection description in the track, which the movie-box rewrite
    # reads (and a cut-off one would make it refuse the movie).
    projection = box(b"sv3d", full_box(b"svhd", 0, 0, b"camera\0") + box(
        b"proj", full_box(b"prhd", 0, 0, struct.pack(">iii", 0, 0, 0)) +
        full_box(b"equi", 0, 0, struct.pack(">IIII", 0, 0, 1 << 30, 1 << 30))))
    yield "projection_in_track", camm_input(
        b"".join(rotations), sample_tables([16] * 4, [0], [(1, 4)], [(4, 512)]),
        extra=projection)

    # Spatial audio's SA3D beside the codec configuration, the output's
    # entry in QuickTime's layout; a drop-frame timecode whose flags the
    # output lost.
    esds = full_box(b"esds", 0, 0, bytes(27))
    sa3d = box(b"SA3D", struct.pack(">BBIBBI4I", 0, 0, 1, 0, 0, 4, 0, 1, 2, 3))
    yield "ambisonics_and_drop_frame", camm_input(
        b"".join(rotations), sample_tables([16] * 4, [0], [(1, 4)], [(4, 512)]),
        source_sound=sound_entry(0, esds + sa3d), source_timecode=timecode_entry(1, 30),
        output_sound=sound_entry(1, box(b"wave", esds) + full_box(b"chan", 0, 0, bytes(12))),
        output_timecode=timecode_entry(0, 30))

    # A reference to another track: the copy leaves such a track out.
    yield "track_reference", camm_input(
        b"".join(rotations), sample_tables([16] * 4, [0], [(1, 4)], [(4, 512)]),
        extra=box(b"tref", box(b"cdsc", struct.pack(">I", 1))))


def cut_seeds():
    """Files cut short at the places the cut-file reading tells apart: in
    the media data, between boxes, inside a track of the movie box, inside
    the tags after its tracks, and a 64-bit size past any offset."""
    ftyp = box(b"ftyp", b"isom" + struct.pack(">I", 512) + b"isomiso2avc1mp41")
    mdat = box(b"mdat", bytes(range(256)) * 4)
    trak = box(b"trak", box(b"tkhd", bytes(84)) + box(b"mdia", box(b"mdhd", bytes(24))))
    udta = box(b"udta", box(b"meta", bytes(4) + box(b"hdlr", bytes(25))))
    moov = box(b"moov", box(b"mvhd", bytes(100)) + trak + trak + udta)
    whole = ftyp + mdat + moov
    moov_at = len(ftyp) + len(mdat)
    yield "in_mdat", whole[:len(ftyp) + 300]
    yield "after_mdat", whole[:moov_at]
    yield "in_track", whole[:moov_at + 8 + 108 + len(trak) + 40]
    yield "in_tags", whole[:len(whole) - 12]
    wide = struct.pack(">I4sQ", 1, b"moov", 2 ** 64 - moov_at + 100)
    yield "wrapping_size", ftyp + mdat + wide + moov[8:]


def record_seeds():
    """Records of hidden files as the engine keeps them: in the earlier form,
    one of a temporary file whose path needs escaping and one of an earlier
    file moved aside; in the second form, one written ahead of its file (no
    inode, birth or size yet) and one of a finished file on a FUSE share; in
    the present form, a finished file with the earlier file it is copied
    over."""
    def first(kind, path, original):
        return ("DIOPTRA Lathe file record 1\nkind %s\npath %s\noriginal %s\ndevice 2049\n"
                "inode 131074\nbirth 1765800000123456789\nhost studio\n"
                "boot 0b6f3a1e-7c2d-4f7a-9a43-5e2b1c9d8e77\npid 4242\nstart 987654\nend\n"
                % (kind, path, original)).encode()
    def present(kind, path, original, device, inode, stable, size, file_system):
        return ("DIOPTRA Lathe file record 2\nkind %s\npath %s\noriginal %s\ndevice %d\n"
                "inode %d\nstable %d\nbirth 0\nsize %s\nfilesystem %d\n"
                "machine 3d1219c7c4c5404aaa1f6d2a48adfda4\nhost studio\n"
                "boot 0b6f3a1e-7c2d-4f7a-9a43-5e2b1c9d8e77\npid 4242\nstart 987654\nend\n"
                % (kind, path, original, device, inode, stable, size, file_system)).encode()
    yield "temporary", first("temporary", "/home/u/clips/.out%25 1%0A.mp4.partial-Ab12Cd.mp4", "")
    yield "aside", first("aside", "/home/u/clips/.out.mp4.aside-Xy34Zw", "/home/u/clips/out.mp4")
    yield "ahead", present("temporary", "/media/u/disk/.clip%0A2.mp4.partial-Xy34Zw.mp4", "",
                           0, 0, 1, "none", 0xEF53)
    yield "finished", present("finished", "/home/u/.cache/DIOPTRA Lathe/.out.mp4.partial-Ab12Cd.mp4",
                              "/run/user/1000/gvfs/smb-share:server=nas,share=clips/out.mp4",
                              41, 7340033, 0, "1048576", 0x65735546)
    # The third form adds the earlier file of a copy over it, as it was
    # just before the copy's first change.
    yield "finished_copy", (
        "DIOPTRA Lathe file record 3\nkind finished\n"
        "path /home/u/.cache/DIOPTRA Lathe/.out.mp4.partial-Ab12Cd.mp4\n"
        "original /media/u/disk/out.mp4\ndevice 2049\ninode 131074\nstable 1\n"
        "birth 1765800000123456789\nsize 1048576\nfilesystem 61267\n"
        "machine 3d1219c7c4c5404aaa1f6d2a48adfda4\nhost studio\n"
        "boot 0b6f3a1e-7c2d-4f7a-9a43-5e2b1c9d8e77\npid 4242\nstart 987654\n"
        "earlier-device 2065\nearlier-inode 12\nearlier-size 2097152\n"
        "earlier-mtime 1765700000000000000\nearlier-alike 32\nend\n").encode()
    # The sixth form ends in a sum of its own text (the lease's digits
    # passed over), which tells a damaged record.
    yield "summed", (
        "DIOPTRA Lathe file record 6\nkind temporary\npath /clips/.a 100%25%0Aodd.mp4.partial-Ab12Cd\n"
        "original \ndevice 2049\ninode 7\nstable 1\nbirth 1700000000123456789\nsize none\n"
        "filesystem 61267\nmachine 3d1219c7c4c5404aaa1f6d2a48adfda4\nhost studio\nboot 0b7e\npid 42\n"
        "start 9\nearlier-device 0\nearlier-inode 0\nearlier-size none\nearlier-mtime 0\n"
        "earlier-alike none\nlease 00000000000000000000\nrewrite-at 0\nrewrite-size 0\nrewrite-sum 0\n"
        "rewrite-room 0\nrewrite-end 0\nengine-pid 0\nengine-start 0\ncheck 2f6a28f47b75afc0\nend\n").encode()


def write(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        def run(*args):
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y"] + list(args), check=True)
        clear = os.path.join(tmp, "clear.mp4")
        run("-f", "lavfi", "-i", "testsrc=duration=0.4:size=32x32:rate=10", "-c:v", "libx264",
            "-g", "2", "-bf", "0", "-crf", "45", "-pix_fmt", "yuv420p", "-an", "-movflags",
            "frag_keyframe+empty_moov+default_base_moof", clear)
        encrypt = ["-c", "copy", "-encryption_scheme", "cenc-aes-ctr", "-encryption_key",
                   "0123456789abcdef0123456789abcdef", "-encryption_kid",
                   "00112233445566778899aabbccddeeff"]
        fragmented = os.path.join(tmp, "cenc_fragments.mp4")
        plain = os.path.join(tmp, "cenc_plain.mp4")
        cenc = os.path.join(tmp, "cenc.mp4")
        run("-i", clear, *encrypt, "-movflags", "frag_keyframe+empty_moov+default_base_moof",
            fragmented)
        run("-i", clear, *encrypt, plain)
        subprocess.run(["/usr/bin/python3", add_fragment_senc.__file__, fragmented, plain, cenc],
                       check=True)
        annexb = os.path.join(tmp, "clear.h264")
        run("-i", clear, "-c", "copy", "-bsf:v", "h264_mp4toannexb", "-f", "h264", annexb)

        clear_bytes = open(clear, "rb").read()
        cenc_bytes = open(cenc, "rb").read()
        # The mp4 target reads its first byte as the piece size: 0xFF feeds
        # each file whole.
        target = "mp4_stream_parser_fuzz"
        write(target, "fragments", b"\xff" + clear_bytes)
        write(target, "fragments_split_runs_groups",
              b"\xff" + rewrite_fragments(clear_bytes, [seig(False, 0, 0)]))
        write(target, "cenc_split_runs_groups",
              b"\xff" + rewrite_fragments(cenc_bytes, [seig(True, 8, 0x22), seig(False, 0, 0)]))
        write(target, "cenc_small_pieces", b"\x03" + rewrite_fragments(cenc_bytes,
                                                                      [seig(True, 8, 0x22)]))

        target = "h264_parameter_sets_fuzz"
        write(target, "stream", open(annexb, "rb").read())
        write(target, "largest_ids", sps(31) + pps(255, 31) + idr_slice(255))
        write(target, "ids_out_of_range", sps(32) + sps(0) + pps(256, 0) + pps(0, 32) +
              idr_slice(256))
        write(target, "many_ids", b"".join(sps(i) for i in (0, 5, 31)) +
              b"".join(pps(i, i % 32) for i in (0, 1, 64, 200, 255)))

    for name, data in camm_seeds():
        write("camera_motion_track_copy_fuzz", name, data)
    for name, data in cut_seeds():
        write("cut_file_fuzz", name, data)
    for name, data in record_seeds():
        write("file_record_fuzz", name, data)


if __name__ == "__main__":
    main()
