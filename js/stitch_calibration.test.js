'use strict';
// getStitchCalibration end to end. One animated, richly textured equirect
// panorama (ffmpeg's life source, scaled and blurred into blobs that DoG-SIFT
// finds) is rendered by ffmpeg's v360 filter into two 2880x2880 equidistant
// fisheye videos, the size and lens of the Z CAM K1 Pro profile, with the
// eyes 2 degrees of yaw apart. The calibration must find that rotation and
// the renderer's focal length; the renderer's own parameters are the oracle.
// The answer then drives a stitch job, whose eyes must agree with v360
// reprojecting each fisheye back to equirect (numpy PSNR on the Y plane).
// Bad requests and files answer errors through the callback.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');

const {compareStitchedEyes, encode, decode, loadInTempHome, run} = require('./support/lathe');

const {mod, file} = loadInTempHome(test, 'lathe-calibration-');

const SIZE = 2880;
const FOV_DEGREES = 196.44;                                // v360 h_fov = v_fov
const FOCAL = SIZE / (FOV_DEGREES * Math.PI / 180);         // equidistant: r = f * angle
const YAW = {left: -1, right: 1};                           // v360 yaw of each eye, degrees
const TIME_LIMIT_MS = 300000;

// The stitched 180-degree eyes are compared where the calibrated lens model
// and v360's undistorted one agree within a fraction of an output pixel, at a
// size that keeps both resamplers away from aliasing the sharp life cells.
const STITCHED_EYE = 1024;   // side of each eye of the stitched output
const STITCHED_CONE = 20;    // degrees around each lens axis
const STITCHED_FRAMES = 2;   // stitched frames compared with the oracle

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const add = (fields) => decode('AddTranscodeJobResponse', mod.addTranscodeJob(encode('AddTranscodeJobRequest', fields)));

async function finish(answer) {
  assert.equal(answer.status.success, true, JSON.stringify(answer.status));
  for (;;) {
    const {job_status: s} = decode('GetJobStatusResponse',
        mod.getJobStatus(encode('GetJobStatusRequest', {job_id: answer.job_status.job_id})));
    if (s.job_status !== 'STATUS_QUEUED' && s.job_status !== 'STATUS_PROCESSING') return s;
    await sleep(10);
  }
}

function calibrate(fields) {
  return new Promise((resolve) => {
    mod.getStitchCalibration(encode('GetStitchCalibrationRequest', fields),
                             (bytes) => resolve(decode('GetStitchCalibrationResponse', bytes)));
  });
}

const ffmpeg = (args) => run('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args]);

function renderRig() {
  ffmpeg(['-f', 'lavfi', '-i',
          'life=s=480x240:mold=10:rate=30:ratio=0.45:death_color=#203060:life_color=#ffd070:' +
          'mold_color=#40a050,scale=2880x1440:flags=bicubic,gblur=sigma=2',
          '-frames:v', '6', '-c:v', 'ffv1', file('pano.mkv')]);
  for (const eye of ['left', 'right']) {
    ffmpeg(['-i', file('pano.mkv'), '-vf',
            `v360=input=e:output=fisheye:h_fov=${FOV_DEGREES}:v_fov=${FOV_DEGREES}:` +
            `yaw=${YAW[eye]}:w=${SIZE}:h=${SIZE}`,
            '-c:v', 'libx264', '-preset', 'ultrafast', '-crf', '16', '-g', '1',
            '-pix_fmt', 'yuv420p', file(`${eye}.mp4`)]);
  }
}

// Rotation matrix (rows) of an angle-axis vector.
function rotation([x, y, z]) {
  const angle = Math.hypot(x, y, z);
  if (angle === 0) return [[1, 0, 0], [0, 1, 0], [0, 0, 1]];
  const [u, v, w] = [x / angle, y / angle, z / angle];
  const c = Math.cos(angle), s = Math.sin(angle), t = 1 - c;
  return [[t * u * u + c, t * u * v - s * w, t * u * w + s * v],
          [t * u * v + s * w, t * v * v + c, t * v * w - s * u],
          [t * u * w - s * v, t * v * w + s * u, t * w * w + c]];
}

// The world direction a camera looks along (world-to-camera rotation R:
// R^T z), and its yaw, positive to the right.
function yawDegrees(orientation) {
  const r = rotation(orientation);
  return Math.atan2(r[2][0], r[2][2]) * 180 / Math.PI;
}

// Yaw and pitch (degrees) of the world direction that a calibrated fisheye
// camera sees at the centre of its image, where v360 puts the lens axis.
function lensCentreLook(camera) {
  const [k1, k2] = camera.radial_distortion;
  const dx = camera.size_x / 2 - camera.principal_point[0];
  const dy = camera.size_y / 2 - camera.principal_point[1];
  const rd = Math.hypot(dx, dy) / camera.focal_length;
  let t = rd;
  for (let i = 0; i < 20; i++) {  // Newton on t (1 + k1 t^2 + k2 t^4) = rd
    t -= (t * (1 + k1 * t * t + k2 * t ** 4) - rd) / (1 + 3 * k1 * t * t + 5 * k2 * t ** 4);
  }
  const phi = Math.atan2(dy, dx);
  const ray = [Math.sin(t) * Math.cos(phi), Math.sin(t) * Math.sin(phi), Math.cos(t)];
  const r = rotation(camera.orientation);
  const world = [0, 1, 2].map((j) => r[0][j] * ray[0] + r[1][j] * ray[1] + r[2][j] * ray[2]);
  return {yaw: Math.atan2(world[0], world[2]) * 180 / Math.PI, pitch: Math.asin(world[1]) * 180 / Math.PI};
}

function angleBetweenDegrees(a, b) {
  const ra = rotation(a), rb = rotation(b);
  let trace = 0;  // trace(Rb * Ra^T)
  for (let i = 0; i < 3; i++) for (let k = 0; k < 3; k++) trace += rb[i][k] * ra[i][k];
  return Math.acos(Math.min(1, Math.max(-1, (trace - 1) / 2))) * 180 / Math.PI;
}

test('two rendered fisheye videos calibrate to the rendered rotation and lens', async () => {
  renderRig();
  const started = Date.now();
  const answer = await calibrate({
    video_file_pairs: [{left_video_file: file('left.mp4'), right_video_file: file('right.mp4')}],
    camera_profile: 'CAMERA_PROFILE_ZCAM_K1PRO_30FPS', num_frames_to_sample: 3,
    target_sample_pixels: 2073600});
  const elapsed = Date.now() - started;
  assert.ok(elapsed < TIME_LIMIT_MS, `calibration took ${elapsed} ms`);
  assert.equal(answer.status.success, true, answer.status.error_detail);

  const {left_calibration: left, right_calibration: right} = answer.calibration;
  assert.equal(left.name, 'view-0');
  assert.equal(right.name, 'view-1');
  for (const view of [left, right]) {
    assert.equal(view.is_estimated, true);
    assert.equal(view.camera.projection_type, 'FISHEYE');
    assert.deepEqual([view.camera.size_x, view.camera.size_y], [SIZE, SIZE]);
    assert.equal(view.features.length, 0, 'no tracks travel with the cameras');
    const error = Math.abs(view.camera.focal_length - FOCAL) / FOCAL;
    assert.ok(error < 0.03, `${view.name} focal ${view.camera.focal_length} against ${FOCAL}`);
  }
  // Principal point and rotation trade off (a pixel of offset is a 1/f
  // radian turn), and the solver puts a varying share of the turn into the
  // principal points: about 1.5 to 1.7 of the 2 degrees are seen in the
  // rotation alone, depending on the threads that found the features. The
  // rotation alone is held to a turn of the right way and about the right
  // size; what is checked closely is where each calibrated lens centre
  // looks, the rotation and the principal point together.
  const rendered = YAW.right - YAW.left;
  const relative = angleBetweenDegrees(left.camera.orientation, right.camera.orientation);
  assert.ok(Math.abs(relative - rendered) < 1, `relative rotation ${relative} degrees against ${rendered}`);
  const yaw = yawDegrees(right.camera.orientation) - yawDegrees(left.camera.orientation);
  assert.ok(Math.abs(yaw - rendered) < 1, `the right eye's rotation turns it ${yaw} degrees right of the left`);
  const looks = {left: lensCentreLook(left.camera), right: lensCentreLook(right.camera)};
  console.log(`lens centres look at ${JSON.stringify(looks)} (yaw, pitch in degrees); rotations alone ` +
              `${yawDegrees(left.camera.orientation)}, ${yawDegrees(right.camera.orientation)}`);
  for (const eye of ['left', 'right']) {
    assert.ok(Math.abs(looks[eye].pitch) < 0.05, `${eye} lens centre pitched ${looks[eye].pitch} degrees`);
    assert.ok(Math.abs(looks[eye].yaw - YAW[eye]) < 0.5, `${eye} lens centre at yaw ${looks[eye].yaw}`);
  }
  const apart = looks.right.yaw - looks.left.yaw;
  assert.ok(Math.abs(apart - rendered) < 0.25, `the lens centres look ${apart} degrees apart against ${rendered}`);

  // The answer, handed unchanged to a stitch job, must put each eye where
  // v360 puts that fisheye when it reprojects it back to equirect, turned to
  // where the calibration says the lens looks.
  const output = file('stitched.mp4');
  const job = await finish(add({
    input_video_paths: [file('left.mp4'), file('right.mp4')], output_video_path: output,
    user_flow: 'USER_FLOW_VIDEO_STITCH',
    frame_processor_options: {processor_type: 'TYPE_STITCH', stitch_frame_processor_options: {
      calibration: answer.calibration, output_stereo_mode: 'STEREO_MODE_LEFT_RIGHT',
      output_crop_mode: 'CROP_MODE_180', output_width: 2 * STITCHED_EYE * 2, output_height: STITCHED_EYE}},
    encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264', video_quality_profile: 'CODEC_QUALITY_PROFILE_HIGH'},
  }));
  assert.equal(job.job_status, 'STATUS_COMPLETED', JSON.stringify(job.status));
  const stream = JSON.parse(run('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_streams', '-of', 'json',
                                            output])).streams[0];
  assert.deepEqual([stream.width, stream.height], [2 * STITCHED_EYE, STITCHED_EYE]);
  const backToEquirect = (eye) => `v360=input=fisheye:ih_fov=${FOV_DEGREES}:iv_fov=${FOV_DEGREES}:output=e:` +
      `yaw=${-looks[eye].yaw}:w={w}:h={h}:interp=cubic`;
  const {psnr, frames} = compareStitchedEyes({
    output, width: 2 * STITCHED_EYE, height: STITCHED_EYE, layout: 'lr', crop180: true, frames: STITCHED_FRAMES,
    axes: [looks.left.yaw, looks.right.yaw], cone: STITCHED_CONE,
    oracles: [{path: file('left.mp4'), vf: backToEquirect('left')}, {path: file('right.mp4'), vf: backToEquirect('right')}],
  });
  console.log(`stitched eye PSNR ${psnr} dB`);
  assert.deepEqual(frames, [STITCHED_FRAMES, STITCHED_FRAMES]);
  for (const p of psnr) assert.ok(p >= 30, `stitched eye PSNR ${psnr} dB`);
});

test('bad requests and files answer errors through the callback', async () => {
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=s=320x320:d=0.4', '-pix_fmt', 'yuv420p', file('a.mp4')]);
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=s=320x240:d=0.4', '-pix_fmt', 'yuv420p', file('b.mp4')]);
  ffmpeg(['-f', 'lavfi', '-i', 'color=c=gray:s=320x320:d=0.4', '-pix_fmt', 'yuv420p',
          file('flat.mp4')]);
  fs.writeFileSync(file('notes.txt'), 'not a video\n'.repeat(100));
  const pair = (l, r) => [{left_video_file: file(l), right_video_file: file(r)}];
  const base = {camera_profile: 'CAMERA_PROFILE_ZCAM_K1PRO_30FPS', num_frames_to_sample: 3};
  const cases = [
    {name: 'no video pair', req: {...base}, detail: /^At least one video file pair must be specified$/},
    {name: 'no frames to sample', req: {...base, num_frames_to_sample: 0, video_file_pairs: pair('a.mp4', 'a.mp4')},
     detail: /^Number of frames to sample must be greater than 0$/},
    {name: 'videos of different formats', req: {...base, video_file_pairs: pair('a.mp4', 'b.mp4')},
     detail: /VideoInfos do not match/},
    {name: 'a missing file', req: {...base, video_file_pairs: pair('a.mp4', 'missing.mp4')},
     detail: /^Unable to open file: .*missing\.mp4: No such file or directory$/},
    // ffmpeg reads text as an ANSI-art video: the text may decode, but it
    // never makes a calibration.
    {name: 'a text file', req: {...base, video_file_pairs: pair('notes.txt', 'notes.txt')}, detail: /./},
    {name: 'a text file and a video', req: {...base, video_file_pairs: pair('notes.txt', 'a.mp4')},
     detail: /VideoInfos do not match/},
    {name: 'one camera only', req: {...base, video_file_pairs: [{left_video_file: file('a.mp4')}]},
     detail: /input_filename must not be empty/},
    {name: 'unspecified camera profile',
     req: {...base, camera_profile: 'CAMERA_PROFILE_UNSPECIFIED', video_file_pairs: pair('a.mp4', 'a.mp4')},
     detail: /^Camera profile unspecified$/},
    {name: 'unknown camera profile',
     req: {...base, camera_profile: 99, video_file_pairs: pair('a.mp4', 'a.mp4')},
     detail: /^Invalid camera profile$/},
    {name: 'frames without features', req: {...base, video_file_pairs: pair('flat.mp4', 'flat.mp4')},
     detail: /^Model estimation failed$/},
  ];
  for (const c of cases) {
    const answer = await calibrate(c.req);
    assert.equal(answer.status.success, false, c.name);
    assert.match(answer.status.error_detail, c.detail, c.name);
    assert.equal(answer.calibration, null, `${c.name}: status only`);
  }
});
