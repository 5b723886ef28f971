# Per eye of a stitched stereo equirect file: Y-plane PSNR against an oracle
# over the directions within `cone` degrees of every lens axis (away from the
# fades at the lens edges), for the first frames. Oracles are ffmpeg filter
# chains (v360 on a fisheye eye, or a scale of the source panorama) rendered
# at the eye's full panorama size; "{w}" and "{h}" in a chain stand for it.
#
#   python3 stitch_compare.py < request.json
#
# request: {"output": path, "width", "height", "layout": "lr" | "tb",
#           "crop180": bool, "frames", "axes": [yaw degrees of each lens axis],
#           "cone": degrees, "oracles": [{"path", "vf"} per eye]}
# Prints {"psnr": [dB per eye], "frames": [frames compared per eye],
#         "masked": pixels compared per eye frame}.
import json
import subprocess
import sys

import numpy as np

a = json.load(sys.stdin)


def y_planes(path, w, h, vf=None):
    cmd = ['ffmpeg', '-nostdin', '-v', 'error', '-i', path]
    if vf:
        cmd += ['-vf', vf]
    cmd += ['-frames:v', str(a['frames']), '-pix_fmt', 'yuv420p', '-f', 'rawvideo', '-']
    raw = np.frombuffer(subprocess.run(cmd, check=True, capture_output=True).stdout, np.uint8)
    n = w * h * 3 // 2
    return np.stack([raw[k * n:k * n + w * h].reshape(h, w)
                     for k in range(len(raw) // n)]).astype(np.float64)


W, H = a['width'], a['height']
out = y_planes(a['output'], W, H)
lr = a['layout'] == 'lr'
ew, eh = (W // 2, H) if lr else (W, H // 2)
fw, fh = (2 * ew if a['crop180'] else ew), eh
x0 = fw // 4 if a['crop180'] else 0
yaw = np.radians((-90.0 if a['crop180'] else -180.0) + (np.arange(ew) + 0.5) * 360.0 / fw)
pitch = np.radians(-90.0 + (np.arange(eh) + 0.5) * 180.0 / fh)
P, Yw = np.meshgrid(pitch, yaw, indexing='ij')
d = np.stack([np.cos(P) * np.sin(Yw), np.sin(P), np.cos(P) * np.cos(Yw)])
mask = np.ones((eh, ew), bool)
for axis_yaw in a['axes']:
    ax = np.radians(axis_yaw)
    mask &= np.degrees(np.arccos(np.clip(d[0] * np.sin(ax) + d[2] * np.cos(ax), -1, 1))) < a['cone']
result, frames = [], []
for e, oracle in enumerate(a['oracles']):
    eye = out[:, :, e * ew:(e + 1) * ew] if lr else out[:, e * eh:(e + 1) * eh, :]
    ref = y_planes(oracle['path'], fw, fh, oracle['vf'].format(w=fw, h=fh))[:, :, x0:x0 + ew]
    n = min(len(eye), len(ref))
    mse = np.mean((eye[:n][:, mask] - ref[:n][:, mask]) ** 2)
    frames.append(int(n))
    result.append(10 * np.log10(255.0 ** 2 / max(mse, 1e-9)))
print(json.dumps({'psnr': result, 'frames': frames, 'masked': int(mask.sum())}))
