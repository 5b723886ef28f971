'use strict';
// addTranscodeJob with the stitch processor end to end. One textured
// equirectangular clip is made with lavfi; ffmpeg's v360 filter renders the
// two eyes of a fisheye rig from it (equidistant lenses, turned apart by a
// known yaw); the module stitches them into left-right and top-bottom stereo
// equirect with a calibration that describes those lenses, and with the
// default camera profile on eyes rendered by numpy for that profile's lens.
// Oracles: v360 reprojecting each fisheye eye back to equirect (or the
// source panorama itself), compared on the Y plane as ffmpeg decodes it
// (numpy PSNR on the part both lenses see sharply); ffprobe's side data and
// exiftool for the spherical metadata.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const {execFileSync} = require('node:child_process');

const {compareStitchedEyes, encode, decode, fisheyeView, loadInTempHome, run} = require('./support/lathe');

const {mod, file} = loadInTempHome(test, 'lathe-stitch-');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const ffmpeg = (...args) => run('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args]);
const python = (script, input) => execFileSync('/usr/bin/python3', ['-c', script],
    {input: JSON.stringify(input), encoding: 'utf8', stdio: ['pipe', 'pipe', 'pipe']});

const FRAMES = 2;
const FISHEYE = 512;       // side of each rendered fisheye eye
const FOV = 200;           // degrees across the fisheye image
const YAW = 10;            // the left lens looks YAW degrees left, the right one YAW right
const FOCAL = FISHEYE / (FOV * Math.PI / 180);  // pixels per radian

// 1024x512 equirect, FRAMES frames at 10 fps: smooth waves of several
// periods in luma and chroma, moving from frame to frame.
const source = file('source.mp4');
ffmpeg('-f', 'lavfi', '-i', `nullsrc=size=1024x512:rate=10:duration=${FRAMES / 10},` +
       "geq=lum='128+45*sin(X/9+T*4)*cos(Y/7)+35*sin((X+2*Y)/23)+20*cos(X/4.5)*sin(Y/5)':" +
       "cb='128+40*sin(X/31+Y/17)':cr='128+40*cos(Y/19-X/41)'",
       '-c:v', 'libx264', '-crf', '6', '-pix_fmt', 'yuv420p', source);

// The right eye sees the panorama with its luma inverted, so eyes that
// trade places cannot pass for each other.
const negated = file('negated.mp4');
ffmpeg('-i', source, '-vf', 'lutyuv=y=255-val', '-c:v', 'libx264', '-crf', '6', '-pix_fmt', 'yuv420p', negated);

// One eye as v360 renders it: centred equidistant fisheye covering FOV.
function renderEye(name, panorama, yaw) {
  ffmpeg('-i', panorama, '-vf', `v360=input=e:output=fisheye:h_fov=${FOV}:v_fov=${FOV}:yaw=${yaw}:` +
         `w=${FISHEYE}:h=${FISHEYE}:interp=cubic`, '-c:v', 'libx264', '-crf', '6', '-pix_fmt', 'yuv420p', file(name));
  return file(name);
}
const left = renderEye('left.mp4', source, -YAW);
const right = renderEye('right.mp4', negated, YAW);

const view = (index, yaw, size = FISHEYE) => fisheyeView(index, yaw, size, FOCAL * size / FISHEYE);
const calibration = {left_calibration: view(0, -YAW), right_calibration: view(1, YAW)};

function stitchRequest(inputs, output, stitch) {
  return {
    input_video_paths: inputs, output_video_path: output, user_flow: 'USER_FLOW_VIDEO_STITCH',
    frame_processor_options: {processor_type: 'TYPE_STITCH', stitch_frame_processor_options: stitch},
    encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264', video_quality_profile: 'CODEC_QUALITY_PROFILE_HIGH'},
  };
}

const add = (fields) => decode('AddTranscodeJobResponse', mod.addTranscodeJob(encode('AddTranscodeJobRequest', fields)));
const status = (id) => decode('GetJobStatusResponse', mod.getJobStatus(encode('GetJobStatusRequest', {job_id: id}))).job_status;

async function finish(answer) {
  assert.equal(answer.status.success, true, JSON.stringify(answer.status));
  for (;;) {
    const s = status(answer.job_status.job_id);
    if (s.job_status !== 'STATUS_QUEUED' && s.job_status !== 'STATUS_PROCESSING') return s;
    await sleep(10);
  }
}

function videoStream(p) {
  return JSON.parse(run('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-count_frames', '-show_streams',
                                    '-of', 'json', p])).streams[0];
}

const backToEquirect = (yaw) => `v360=input=fisheye:ih_fov=${FOV}:iv_fov=${FOV}:output=e:yaw=${yaw}:w={w}:h={h}:interp=cubic`;

function sideData(p) {
  const v = videoStream(p);
  const get = (type) => (v.side_data_list || []).find((d) => d.side_data_type === type) || {};
  return {stereo: get('Stereo 3D').type, projection: get('Spherical Mapping').projection, mapping: get('Spherical Mapping')};
}

test('a calibrated rig stitches into left-right and top-bottom equirect that agree with v360', async () => {
  const cases = [
    // Optimal size: the lens's central density, 90 * FOCAL * pi / 180 pixels per 90 degrees.
    {name: 'lr360.mp4', stitch: {output_stereo_mode: 'STEREO_MODE_LEFT_RIGHT', output_crop_mode: 'CROP_MODE_360'},
     layout: 'lr', crop180: false, stereo: 'side by side', projection: 'equirectangular',
     size: [8 * Math.round(90 * FOCAL * Math.PI / 180), 2 * Math.round(90 * FOCAL * Math.PI / 180)]},
    {name: 'tb180.mp4', stitch: {output_stereo_mode: 'STEREO_MODE_TOP_BOTTOM', output_crop_mode: 'CROP_MODE_180',
                                 output_width: 1024, output_height: 1024},
     layout: 'tb', crop180: true, stereo: 'top and bottom', projection: 'tiled equirectangular', size: [512, 1024]},
  ];
  for (const c of cases) {
    const job = await finish(add(stitchRequest([left, right], file(c.name), {calibration, ...c.stitch})));
    assert.equal(job.job_status, 'STATUS_COMPLETED', `${c.name}: ${JSON.stringify(job.status)}`);
    const v = videoStream(file(c.name));
    assert.deepEqual([v.width, v.height], c.size, c.name);
    assert.equal(v.nb_read_frames, String(FRAMES));
    const side = sideData(file(c.name));
    assert.equal(side.stereo, c.stereo, c.name);
    assert.equal(side.projection, c.projection, c.name);
    const [tags] = JSON.parse(run('exiftool', ['-j', '-G1', '-a', '-n', file(c.name)]));
    // st3d: 1 top-bottom, 2 left-right; the crop as fractions of the panorama.
    assert.equal(tags['Track1:Stereoscopic3D'], c.layout === 'lr' ? 2 : 1, c.name);
    const cut = c.crop180 ? 0.25 : 0;
    assert.deepEqual(['Top', 'Bottom', 'Left', 'Right'].map((k) => tags[`Track1:ProjectionBounds${k}`]),
                     [0, 0, cut, cut], c.name);
    assert.equal(tags['XMP-GSpherical:StereoMode'], c.layout === 'lr' ? 'left-right' : 'top-bottom', c.name);
    assert.equal(tags['XMP-GSpherical:ProjectionType'], 'equirectangular', c.name);

    const {psnr} = compareStitchedEyes({
      output: file(c.name), width: c.size[0], height: c.size[1], layout: c.layout, crop180: c.crop180,
      frames: FRAMES, axes: [-YAW, YAW], cone: 60,
      oracles: [{path: left, vf: backToEquirect(YAW)}, {path: right, vf: backToEquirect(-YAW)}],
    });
    for (const p of psnr) assert.ok(p >= 30, `${c.name}: eye PSNR ${psnr}`);
  }
});

// The default lens of camera profile 1 (the rig's priors at 2880 pixels,
// scaled to the video): an equidistant fisheye with the pixel radius
// f * t * (1 + K1 t^2 + K2 t^4) at angle t from the axis, centred, both
// cameras looking straight ahead. numpy renders it from the panorama.
const PROFILE_SIDE = 576;
const PROFILE_FOCAL = 840 * PROFILE_SIDE / 2880;
const RENDER_PROFILE_EYE = String.raw`
import json, subprocess, sys
import numpy as np, cv2
a = json.load(sys.stdin)
S, f, k1, k2 = a['side'], a['focal'], a['k1'], a['k2']
W, H = 1024, 512
raw = subprocess.run(['ffmpeg', '-nostdin', '-v', 'error', '-i', a['panorama'], '-pix_fmt', 'yuv444p',
                      '-f', 'rawvideo', '-'], check=True, capture_output=True).stdout
frames = np.frombuffer(raw, np.uint8).reshape(-1, 3, H, W)
ys, xs = np.mgrid[0:S, 0:S].astype(np.float64)
dx, dy = xs - S / 2, ys - S / 2
rd = np.hypot(dx, dy) / f
t = rd.copy()
for _ in range(30):  # Newton on t (1 + k1 t^2 + k2 t^4) = rd
    g = t * (1 + k1 * t**2 + k2 * t**4) - rd
    t -= g / (1 + 3 * k1 * t**2 + 5 * k2 * t**4)
phi = np.arctan2(dy, dx)
x, y, z = np.sin(t) * np.cos(phi), np.sin(t) * np.sin(phi), np.cos(t)
mx = ((np.arctan2(x, z) / (2 * np.pi) + 0.5) * W - 0.5).astype(np.float32)
my = ((np.arcsin(np.clip(y, -1, 1)) / np.pi + 0.5) * H - 0.5).astype(np.float32)
seen = t < np.radians(95)
out = bytearray()
for fr in frames:
    for p, fill in zip(fr, (16, 128, 128)):
        plane = cv2.remap(p, mx, my, cv2.INTER_CUBIC, borderMode=cv2.BORDER_WRAP)
        plane[~seen] = fill
        out += plane.tobytes()
subprocess.run(['ffmpeg', '-nostdin', '-v', 'error', '-y', '-f', 'rawvideo', '-pix_fmt', 'yuv444p',
                '-s', f'{S}x{S}', '-r', '10', '-i', '-', '-c:v', 'libx264', '-crf', '6', '-pix_fmt', 'yuv420p',
                a['output']], input=bytes(out), check=True)
`;

test('the default camera profile stitches numpy-rendered eyes of its lens into the panorama', async () => {
  const eyes = [['profile_left.mp4', source], ['profile_right.mp4', negated]].map(([name, panorama]) => {
    python(RENDER_PROFILE_EYE, {side: PROFILE_SIDE, focal: PROFILE_FOCAL, k1: 0.04, k2: -0.02, panorama,
                                output: file(name)});
    return file(name);
  });
  const output = file('profile_lr180.mp4');
  const job = await finish(add(stitchRequest(eyes, output, {
    camera_profile: 'CAMERA_PROFILE_ZCAM_K1PRO_30FPS', output_stereo_mode: 'STEREO_MODE_LEFT_RIGHT',
    output_crop_mode: 'CROP_MODE_180'})));
  assert.equal(job.job_status, 'STATUS_COMPLETED', JSON.stringify(job.status));
  // The lens's central density sets the size: each eye 2r x 2r for 180 x 180 degrees.
  const r = Math.round(90 * PROFILE_FOCAL * Math.PI / 180);
  const v = videoStream(output);
  assert.deepEqual([v.width, v.height], [4 * r, 2 * r]);
  const side = sideData(output);
  assert.equal(side.stereo, 'side by side');
  assert.equal(side.projection, 'tiled equirectangular');
  // Each eye against the panorama it was rendered from.
  const {psnr} = compareStitchedEyes({
    output, width: 4 * r, height: 2 * r, layout: 'lr', crop180: true, frames: FRAMES, axes: [0], cone: 60,
    oracles: [{path: source, vf: 'scale={w}:{h}:flags=bicubic'}, {path: negated, vf: 'scale={w}:{h}:flags=bicubic'}],
  });
  for (const p of psnr) assert.ok(p >= 30, `eye PSNR ${psnr}`);
});

test('bad stitch requests end the job FAILED with their cause, never a crash', async () => {
  const small = file('small.mp4');
  ffmpeg('-i', left, '-vf', 'scale=256:256', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', small);
  fs.writeFileSync(file('notes.txt'), 'not a video\n');
  const oneCamera = {left_calibration: calibration.left_calibration};
  const perspective = {...calibration, right_calibration: {...calibration.right_calibration,
      camera: {...calibration.right_calibration.camera, projection_type: 'PERSPECTIVE'}}};
  const sameName = {...calibration, right_calibration: {...calibration.right_calibration, name: 'view-0'}};
  const sameId = {...calibration, right_calibration: {...calibration.right_calibration,
      id: calibration.left_calibration.id}};
  const lr = {output_stereo_mode: 'STEREO_MODE_LEFT_RIGHT', output_crop_mode: 'CROP_MODE_360'};
  const cases = [
    ['videos of different formats', [left, small], {calibration, ...lr}, 'input_video_infos do not match'],
    ['a missing file', [left, file('missing.mp4')], {calibration, ...lr}, 'Unable to open file'],
    ['a text file', [file('notes.txt'), right], {calibration, ...lr}, null],
    ['one video', [left], {calibration, ...lr}, 'StitchFrameProcessor operates on 2 input video streams. 1 specified.'],
    ['a calibration with one camera', [left, right], {calibration: oneCamera, ...lr}, 'Missing left or right calibration.'],
    ['a perspective camera', [left, right], {calibration: perspective, ...lr}, 'Model camera(s) are not fisheye.'],
    ['two calibrations of one name', [left, right], {calibration: sameName, ...lr},
     'Views 0 and 1 share the name "view-0".'],
    ['two calibrations of one id', [left, right], {calibration: sameId, ...lr},
     'Views "view-0" and "view-1" share the id 0.'],
    ['a calibration of other videos', [small, small], {calibration, ...lr},
     'Calibration of view-0 is for images of 512x512, the videos are 256x256'],
    ['a width not a multiple of 4', [left, right], {calibration, ...lr, output_width: 1026, output_height: 512},
     'Output_width and output_height must be multiples of 4, not 1026x512'],
    ['no cameras', [left, right], lr, 'Either calibration or camera profile must be specified.'],
  ];
  for (const [name, inputs, stitch, detail] of cases) {
    const job = await finish(add(stitchRequest(inputs, file('bad.mp4'), stitch)));
    assert.equal(job.job_status, 'STATUS_FAILED', name);
    assert.equal(job.status.success, false, name);
    if (detail) assert.ok(job.status.error_detail.includes(detail), `${name}: ${job.status.error_detail}`);
    else assert.ok(job.status.error_detail.length > 0, name);
  }
});

test('getFramePreview stitches through the same processor and reports its errors in the callback', async () => {
  function preview(stitch) {
    return new Promise((resolve) => {
      const fields = {session_id: -1, input_video_paths: [left, right], position: 0, max_output_width: 512,
                      max_output_height: 512,
                      frame_processor_options: {processor_type: 'TYPE_STITCH', stitch_frame_processor_options: stitch}};
      mod.getFramePreview(encode('GetFramePreviewRequest', fields),
                          (bytes) => resolve(decode('GetFramePreviewResponse', bytes)));
    });
  }
  const good = await preview({calibration, output_stereo_mode: 'STEREO_MODE_TOP_BOTTOM', output_crop_mode: 'CROP_MODE_180'});
  assert.equal(good.status.success, true, JSON.stringify(good.status));
  // 512 pixels across 180 degrees is a 1024-pixel panorama per eye, fitted to
  // the top-bottom layout (1024 x 1024) and then cut to its front half.
  assert.deepEqual([good.preview.width, good.preview.height], [256, 512]);
  const jpeg = file('preview.jpg');
  fs.writeFileSync(jpeg, Buffer.from(good.preview.jpeg_data, 'base64'));
  const v = videoStream(jpeg);
  assert.deepEqual([v.width, v.height], [256, 512]);
  const {psnr} = compareStitchedEyes({
    output: jpeg, width: 256, height: 512, layout: 'tb', crop180: true, frames: 1, axes: [-YAW, YAW], cone: 60,
    oracles: [{path: left, vf: backToEquirect(YAW)}, {path: right, vf: backToEquirect(-YAW)}],
  });
  for (const p of psnr) assert.ok(p >= 30, `preview eye PSNR ${psnr}`);

  const bad = await preview({calibration: {left_calibration: calibration.left_calibration},
                             output_stereo_mode: 'STEREO_MODE_TOP_BOTTOM', output_crop_mode: 'CROP_MODE_180'});
  assert.equal(bad.status.success, false);
  assert.ok(bad.status.error_detail.includes('Missing left or right calibration.'), bad.status.error_detail);
});
