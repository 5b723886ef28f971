# Independent measurements for the reprojection tests, on raw yuv420p files
# that ffmpeg decoded: luma PSNR inside a window of longitudes and latitudes
# of each equirectangular eye, and the values found outside another window.
#
#   python3 yuv_compare.py A.yuv B.yuv WIDTH HEIGHT LAYOUT PSNR_DEG OUTSIDE_DEG
#
# LAYOUT is "tb", "sbs" or "mono"; each eye covers 360x180 degrees. Prints
# one JSON line per frame: {"psnr": dB of A against B where |longitude| and
# |latitude| are both below PSNR_DEG, "outside": sorted distinct (Y, U, V)
# of A where |longitude| exceeds OUTSIDE_DEG, at most 8 of them}.
import json
import sys

import numpy as np


def eyes(plane, layout):
    h, w = plane.shape
    if layout == "tb":
        return [plane[: h // 2], plane[h // 2:]]
    if layout == "sbs":
        return [plane[:, : w // 2], plane[:, w // 2:]]
    return [plane]


def angles(shape):
    h, w = shape
    lon = (np.arange(w) + 0.5) / w * 360.0 - 180.0
    lat = 90.0 - (np.arange(h) + 0.5) / h * 180.0
    return np.meshgrid(lon, lat)


def main():
    a_path, b_path, w, h, layout, psnr_deg, outside_deg = sys.argv[1:8]
    w, h, psnr_deg, outside_deg = int(w), int(h), float(psnr_deg), float(outside_deg)
    size = w * h * 3 // 2
    a = np.fromfile(a_path, np.uint8)
    b = np.fromfile(b_path, np.uint8) if b_path != "-" else None
    for f in range(a.size // size):
        fa = a[f * size:(f + 1) * size]
        ya = fa[: w * h].reshape(h, w).astype(np.float64)
        ua = fa[w * h: w * h + (w // 2) * (h // 2)].reshape(h // 2, w // 2)
        va = fa[w * h + (w // 2) * (h // 2):].reshape(h // 2, w // 2)
        out = {}
        if b is not None:
            yb = b[f * size:f * size + w * h].reshape(h, w).astype(np.float64)
            se, n = 0.0, 0
            for ea, eb in zip(eyes(ya, layout), eyes(yb, layout)):
                lon, lat = angles(ea.shape)
                m = (np.abs(lon) < psnr_deg) & (np.abs(lat) < psnr_deg)
                se += float(((ea[m] - eb[m]) ** 2).sum())
                n += int(m.sum())
            mse = se / max(n, 1)
            out["psnr"] = 99.0 if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)
        found = set()
        for ey, eu, ev in zip(eyes(ya, layout), eyes(ua, layout), eyes(va, layout)):
            lon, _ = angles(ey.shape)
            m = np.abs(lon) > outside_deg
            lon_c, _ = angles(eu.shape)
            mc = np.abs(lon_c) > outside_deg
            found |= {("Y", int(v)) for v in np.unique(ey[m])}
            found |= {("U", int(v)) for v in np.unique(eu[mc])}
            found |= {("V", int(v)) for v in np.unique(ev[mc])}
        out["outside"] = sorted(found)[:8]
        print(json.dumps(out))


main()
