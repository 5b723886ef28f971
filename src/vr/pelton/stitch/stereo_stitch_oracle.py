#!/usr/bin/python3
"""Independent check of a stereo reprojection: a side-by-side frame of two
180 x 180 degree cropped-equirect eyes (N x N each, 4:2:0), reprojected into a
top-bottom frame of two full equirect eyes (2N x N each).

Computes, in numpy, the coordinate map from the camera formulas (output ray,
input projection, the input, output and hemisphere fades), interpolates it
per pixel and samples the input bilinearly with background taps outside,
exactly as the stitcher and its warp kernels are meant to; then compares the
engine's output with it, and with cv2.remap on the same positions as a loose
second opinion.

usage: stereo_stitch_oracle.py N step feathering studio_swing input.yuv output.yuv
Exit status 0 when every check holds; one summary line per plane either way.
"""

import sys

import numpy as np

f32 = np.float32


def feather_mask(w, h, x, y, f):
    w, h, f = f32(w), f32(h), f32(f)
    if f <= 0:
        return np.ones(np.broadcast(x, y).shape, f32)
    dx = np.minimum(np.minimum(w - x - f32(1), x) / f, f32(1))
    dy = np.minimum(np.minimum(h - y - f32(1), y) / f, f32(1))
    one = f32(1)
    return np.maximum(f32(0), one - (one - dx) * (one - dx) - (one - dy) * (one - dy)).astype(f32)


def coordinate_map(n, step, feathering):
    """Texels (map_h, map_w, 3): input x, input y, fade F."""
    out_w, out_h = 2 * n, n
    map_w, map_h = (out_w - 2) // step + 2, (out_h - 2) // step + 2
    j, i = np.meshgrid(np.arange(map_h), np.arange(map_w), indexing="ij")
    px, py = (i * step).astype(np.float64), (j * step).astype(np.float64)
    # Output: the whole panorama, modulus 2N, yaw from -180, pitch from -90.
    theta = 2 * np.pi * px / out_w + np.radians(-180.0)
    phi = np.pi * py / out_h + np.radians(-90.0)
    dx, dy, dz = np.sin(theta) * np.cos(phi), np.sin(phi), np.cos(theta) * np.cos(phi)
    covered = dz >= np.sin(-2 * np.pi / map_w)  # rays behind are dropped
    # Input: 180 x 180 degrees (modulus 2N, full height N) from yaw -90, pitch -90.
    in_mod, in_fh = 2.0 * n, float(n)
    t_in = np.arctan2(dx, dz)
    p_in = np.arctan(dy / np.sqrt(dx * dx + dz * dz))
    ux = (np.degrees(t_in) + 90.0) * in_mod / 360.0
    uy = (np.degrees(p_in) + 90.0) * in_fh / 180.0
    wrapped = np.fmod(ux, in_mod)
    wrapped = np.where(ux < 0, wrapped + in_mod, wrapped)
    ux = np.where((wrapped >= 0) & (wrapped <= n), wrapped, ux)
    ux, uy = ux.astype(f32), uy.astype(f32)
    f_in = f32(feathering * n)
    w = np.minimum(f32(1), feather_mask(n, n, ux, uy, f_in))  # input (and the other eye's: same)
    f_out = f32(feathering * min(map_w, map_h))
    # The output wraps exactly once: no fade at its left and right edges.
    w = np.minimum(w, feather_mask(map_w, map_h, np.full_like(ux, f_out), j.astype(f32), f_out))
    focal = in_mod / (2 * np.pi)
    rf = f32(f_in / (focal * np.pi / 2))
    a = (2 * np.arccos(np.minimum(1.0, dz)) / np.pi).astype(f32)
    e = (a - f32(1) + rf) / rf
    s = np.where(f32(1) - rf > a, f32(1), np.maximum(f32(0), f32(1) - e * e)).astype(f32)
    w = np.minimum(w, s)
    fade = np.sqrt(f32(1) - w).astype(f32)
    inf = f32(np.inf)
    return np.stack([np.where(covered, ux, inf), np.where(covered, uy, inf),
                     np.where(covered, fade, f32(1))], axis=-1).astype(f32)


def weight01(d, real=f32):
    return np.where(np.isnan(d), real(1), np.maximum(np.minimum(d, real(1)), real(0))).astype(real)


def trunc_or_outside(v):
    ok = np.isfinite(v) & (np.abs(v) < f32(2147483648.0))
    return np.where(ok, np.trunc(np.where(ok, v, 0)), -2147483648).astype(np.int64)


def covered_box(uvmap, step, out_w, out_h):
    """The output box of covered texels, and whether frames are cropped to it
    (it is less than half the output). Inclusive bounds x0, x1, y0, y1."""
    j, i = np.nonzero(uvmap[:, :, 2] != 1)
    x0, x1 = max(int(i.min()) * step, 0), min(int(i.max()) * step, out_w - 1)
    y0, y1 = max(int(j.min()) * step, 0), min(int(j.max()) * step, out_h - 1)
    crop = (x1 - x0 + 1) * (y1 - y0 + 1) < out_w * out_h // 2
    return (x0, x1, y0, y1), crop


def warp(image, uvmap, xy_scale, uv_scale, out_w, out_h, background, box, tbox, real=f32):
    """Returns (result, value, fade, finite, sx, sy) for every output pixel
    (value: the float before truncation), in `real` arithmetic: float32 as
    the kernels, or float64 for the exact values. Only the output box is
    warped, from the map's texel box; the rest is background."""
    uvmap = uvmap.astype(real)
    b = real(background)
    with np.errstate(invalid="ignore", over="ignore"):
        my = np.arange(out_h, dtype=real) / real(xy_scale) / real(1)
        mx = np.arange(out_w, dtype=real) / real(xy_scale)
        iy, ix = trunc_or_outside(my), trunc_or_outside(mx)
        iy0, iy1 = np.clip(iy, tbox[2], tbox[3]), np.clip(iy + 1, tbox[2], tbox[3])
        ix0, ix1 = np.clip(ix, tbox[0], tbox[1]), np.clip(ix + 1, tbox[0], tbox[1])
        fy = weight01(my - iy.astype(real), real)[:, None]
        fx = weight01(mx - ix.astype(real), real)[None, :]
        one = real(1)

        def value(k):
            m = uvmap[:, :, k]
            top = m[iy1][:, ix1] * fx + m[iy1][:, ix0] * (one - fx)
            bottom = m[iy0][:, ix1] * fx + m[iy0][:, ix0] * (one - fx)
            return (top * fy + bottom * (one - fy)).astype(real)

        u, v, w = value(0), value(1), value(2)
        sx = (u + real(0.5)) * real(uv_scale) - real(0.5)
        sy = ((v + real(0.5)) * real(uv_scale)) * real(1) - real(0.5)
        jx, jy = trunc_or_outside(sx), trunc_or_outside(sy)
        gx, gy = weight01(sx - jx.astype(real), real), weight01(sy - jy.astype(real), real)
        h, wd = image.shape

        def tap(px, py):
            inside = (px >= 0) & (px < wd) & (py >= 0) & (py < h)
            val = image[np.clip(py, 0, h - 1), np.clip(px, 0, wd - 1)].astype(real)
            return np.where(inside, val, b).astype(real)

        sample = (tap(jx + 1, jy + 1) * gx + tap(jx, jy + 1) * (one - gx)) * gy + \
                 (tap(jx + 1, jy) * gx + tap(jx, jy) * (one - gx)) * (one - gy)
        ys, xs = np.meshgrid(np.arange(out_h), np.arange(out_w), indexing="ij")
        in_box = (xs >= box[0]) & (xs <= box[1]) & (ys >= box[2]) & (ys <= box[3])
        finite = np.isfinite(sx) & np.isfinite(sy) & np.isfinite(w) & in_box
        w = np.where(in_box, w, real(1))
        r = np.where(finite, (one - w * w) * (sample - b) + b, b).astype(real)
        result = (trunc_or_outside(r) & 255).astype(np.uint8)
    return result, r, w, finite, sx, sy


def planes(buf, w, h):
    y = buf[: w * h].reshape(h, w)
    u = buf[w * h: w * h * 5 // 4].reshape(h // 2, w // 2)
    v = buf[w * h * 5 // 4: w * h * 3 // 2].reshape(h // 2, w // 2)
    return y, u, v


def main():
    n, step = int(sys.argv[1]), int(sys.argv[2])
    feathering, studio = float(sys.argv[3]), sys.argv[4] == "1"
    src = np.fromfile(sys.argv[5], np.uint8)
    dst = np.fromfile(sys.argv[6], np.uint8)
    in_planes = planes(src, 2 * n, n)            # side by side: 2N x N
    out_planes = planes(dst, 2 * n, 2 * n)       # top-bottom: 2N x 2N
    uvmap = coordinate_map(n, step, feathering)
    box, crop = covered_box(uvmap, step, 2 * n, n)
    if not crop:
        box = (0, 2 * n - 1, 0, n - 1)
    tbox = tuple(v // step for v in box) if crop else (0, uvmap.shape[1] - 1, 0, uvmap.shape[0] - 1)
    try:
        import cv2
    except ImportError:
        cv2 = None

    ok = True
    for p, name in enumerate(["Y", "U", "V"]):
        sub = 1 if p == 0 else 2
        background = (16 if studio else 0) if p == 0 else 128
        in_plane, out_plane = in_planes[p], out_planes[p]
        eye_in_w = n // sub
        eye_out_h = n // sub
        worst_inside = worst_fade = cv_worst = 0
        differ = inside_count = uncovered = uncovered_bad = off_boundary = 0
        cv_sum = 0.0
        for eye in range(2):
            image = np.ascontiguousarray(in_plane[:, eye * eye_in_w:(eye + 1) * eye_in_w])
            got = out_plane[eye * eye_out_h:(eye + 1) * eye_out_h, :].astype(np.int32)
            pbox = tuple(v // sub for v in box)
            want, value, fade, finite, sx, sy = warp(image, uvmap, step / sub, 1.0 / sub,
                                              got.shape[1], got.shape[0], background, pbox, tbox)
            exact, exact_value = warp(image, uvmap, step / sub, 1.0 / sub, got.shape[1],
                                      got.shape[0], background, pbox, tbox, np.float64)[:2]
            want = want.astype(np.int32)
            inside = finite & (fade == 0)
            diff = np.abs(got - want)
            # A byte is the float32 model's or the exact value's truncation
            # (they part where the exact value is a whole level and float32
            # rounding lands below it, a third of this map's samples), or
            # differs only where the exact value lies within rounding of an
            # integer, so that truncation can go either way: float rounding,
            # or a fixed-point blend's (steps of 1/64 of a level, within
            # 0.02 of one).
            neither = (diff != 0) & (got != exact.astype(np.int32))
            near_integer = ((np.abs(value - np.round(value)) < 2e-3) |
                            (np.abs(exact_value - np.round(exact_value)) < 0.02))
            off_boundary += int((neither & ~near_integer).sum())
            inside_count += int(inside.sum())
            if inside.any():
                worst_inside = max(worst_inside, int(diff[inside].max()))
                differ += int(neither[inside].sum())
            fading = finite & (fade != 0)
            if fading.any():
                worst_fade = max(worst_fade, int(diff[fading].max()))
            # Pure background: fade 1 or no position at all.
            bg = (~finite) | (fade == 1)
            uncovered += int(bg.sum())
            uncovered_bad += int((got[bg] != background).sum())
            if cv2 is not None and inside.any():
                remapped = cv2.remap(image, np.nan_to_num(sx, nan=-1e4, posinf=-1e4, neginf=-1e4),
                                     np.nan_to_num(sy, nan=-1e4, posinf=-1e4, neginf=-1e4),
                                     cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT,
                                     borderValue=background).astype(np.int32)
                cd = np.abs(remapped - got)[inside]
                cv_worst = max(cv_worst, int(cd.max()))
                cv_sum += float(cd.sum())
        cv_mean = cv_sum / max(inside_count, 1)
        # The fastest kernels may fuse multiply-adds, reorder the bilinear
        # sums or blend in fixed point: a byte may then move by 1 where the
        # value is an integer up to rounding, nowhere else.
        plane_ok = (inside_count > 0 and worst_inside <= 1 and off_boundary == 0
                    and differ <= inside_count // 10 and worst_fade <= 1 and uncovered > 0 and uncovered_bad == 0
                    and (cv2 is None or (cv_worst <= 3 and cv_mean < 0.75)))
        ok = ok and plane_ok
        print(f"{name}: {'ok' if plane_ok else 'MISMATCH'} inside={inside_count} "
              f"max_diff={worst_inside} differing={differ} off_boundary={off_boundary} "
              f"fade_max_diff={worst_fade} "
              f"uncovered={uncovered} not_background={uncovered_bad} "
              f"cv2_max={cv_worst} cv2_mean={cv_mean:.3f}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
