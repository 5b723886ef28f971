'use strict';
// addTranscodeJob and getFramePreview with the reprojection processor, end
// to end through the Node module on clips made here with ffmpeg's lavfi
// sources; spherical metadata is written by the module's own injection job
// and camera motion by the test tool. Pixels are compared with ffmpeg's v360
// filter by numpy (js/support/yuv_compare.py), metadata read by ffprobe and
// exiftool.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {spawnSync} = require('node:child_process');

const {encode, decode, loadInTempHome, run, addCammTrackTool, psnrY} = require('./support/lathe');

const {mod, file} = loadInTempHome(test, 'lathe-reprojection-');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const compareTool = path.join(__dirname, 'support', 'yuv_compare.py');

// Input: side-by-side, each eye 256x256 pixels over 180x180 degrees.
const IN_W = 512;
const IN_H = 256;
// Output: top-bottom full panoramas at the input's density.
const OUT_W = 512;
const OUT_H = 512;
const FRAMES = 6;

function ffmpeg(name, args) {
  run('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args, file(name)]);
  return file(name);
}

// Smooth, detailed content; every frame a key frame, so previews seek exactly.
function makeSbs(name) {
  return ffmpeg(name, ['-f', 'lavfi', '-i', `testsrc2=duration=${FRAMES / 25}:size=${IN_W}x${IN_H}:rate=25`,
                       '-c:v', 'libx264', '-preset', 'ultrafast', '-qp', '0', '-g', '1', '-pix_fmt', 'yuv420p',
                       '-movflags', '+faststart']);
}

async function finish(id) {
  for (;;) {
    const s = decode('GetJobStatusResponse', mod.getJobStatus(encode('GetJobStatusRequest', {job_id: id}))).job_status;
    if (s.job_status !== 'STATUS_QUEUED' && s.job_status !== 'STATUS_PROCESSING') return s;
    await sleep(10);
  }
}

async function inject(input, output, fields = {}) {
  const answer = decode('AddInjectMetadataJobResponse', mod.addInjectMetadataJob(encode('AddInjectMetadataJobRequest', {
    input_video_path: input, output_video_path: output,
    projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'},
    ...fields})));
  assert.ok(answer.status.success, answer.status.error_detail);
  const s = await finish(answer.job_status.job_id);
  assert.equal(s.job_status, 'STATUS_COMPLETED', JSON.stringify(s));
  return output;
}

function reprojection(fields) {
  return {processor_type: 'TYPE_DIOPTRA', dioptra_frame_processor_options: {
    output_width: OUT_W, output_height: OUT_H, output_stereo_mode: 'STEREO_MODE_TOP_BOTTOM',
    output_projection_type: 'PROJECTION_TYPE_EQUIRECT', crop_mode: 'CROP_MODE_360', ...fields}};
}

const fovInput = {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'};

async function transcode(input, output, processor) {
  const answer = decode('AddTranscodeJobResponse', mod.addTranscodeJob(encode('AddTranscodeJobRequest', {
    input_video_paths: [input], output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
    frame_processor_options: processor,
    encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264', video_quality_profile: 'CODEC_QUALITY_PROFILE_HIGH'}})));
  assert.ok(answer.status.success, answer.status.error_detail);
  return finish(answer.job_status.job_id);
}

// Every frame of a file as raw yuv420p.
function rawFrames(input, name, vf) {
  return ffmpeg(name, ['-i', input, ...(vf ? ['-vf', vf] : []), '-fps_mode', 'passthrough', '-f', 'rawvideo',
                       '-pix_fmt', 'yuv420p']);
}

const v360 = (extra = '') => `v360=input=hequirect:output=e:in_stereo=sbs:out_stereo=tb:interp=linear:` +
    `w=${OUT_W}:h=${OUT_H / 2}${extra}`;

// Per frame: luma PSNR of `ours` against `reference` within 60 degrees of
// the front (the covered interior: the outer band of each eye is feathered
// into the background), and the values ours holds behind 110 degrees of
// longitude, which no input pixel reaches even with the stabilisation's
// turns, at least a macroblock away from any picture for the encoder.
function compare(ours, reference, w = OUT_W, h = OUT_H, layout = 'tb') {
  return run('/usr/bin/python3', [compareTool, ours, reference, `${w}`, `${h}`, layout, '60', '110'])
      .trim().split('\n').map((line) => JSON.parse(line));
}

// The back of the sphere is the stitcher's background: studio-swing black.
const BACKGROUND = [['U', 128], ['V', 128], ['Y', 16]];

function probe(p) {
  const {streams} = JSON.parse(run('ffprobe', ['-v', 'error', '-show_streams', '-of', 'json', p]));
  const video = streams.find((s) => s.codec_type === 'video');
  const side = Object.fromEntries((video.side_data_list || []).map((d) => [d.side_data_type, d]));
  return {video, side, camm: streams.some((s) => s.codec_tag_string === 'camm')};
}

const exif = (p) => JSON.parse(run('exiftool', ['-j', '-G', '-a', '-api', 'LargeFileSupport=1', p]))[0];

test('side-by-side half equirect to top-bottom full equirect matches v360', async () => {
  const input = makeSbs('sbs.mp4');
  const out = file('tb.mp4');
  const job = await transcode(input, out, reprojection({projection_parameters: fovInput}));
  assert.equal(job.job_status, 'STATUS_COMPLETED', JSON.stringify(job.status));
  const results = compare(rawFrames(out, 'tb.yuv'), rawFrames(input, 'v360.yuv', v360()));
  assert.equal(results.length, FRAMES);
  for (const [i, r] of results.entries()) {
    assert.ok(r.psnr >= 35, `frame ${i}: luma PSNR ${r.psnr} dB`);
    assert.deepEqual(r.outside, BACKGROUND, `frame ${i}: uncovered pixels`);
  }
  const {video, side} = probe(out);
  assert.deepEqual([video.width, video.height, video.nb_frames], [OUT_W, OUT_H, `${FRAMES}`]);
  assert.equal(side['Spherical Mapping'].projection, 'equirectangular');
  assert.equal(side['Stereo 3D'].type, 'top and bottom');
});

test('the 180-degree crop of a side-by-side 180 clip gives back each eye', async () => {
  const input = makeSbs('crop_in.mp4');
  const out = file('crop180.mp4');
  const job = await transcode(input, out, reprojection({projection_parameters: fovInput, output_width: 2 * IN_W,
    output_height: IN_H, output_stereo_mode: 'STEREO_MODE_LEFT_RIGHT', crop_mode: 'CROP_MODE_180'}));
  assert.equal(job.job_status, 'STATUS_COMPLETED', JSON.stringify(job.status));
  const {video, side} = probe(out);
  // Each eye of the 2x wide full panorama keeps its front half.
  assert.deepEqual([video.width, video.height], [IN_W, IN_H]);
  assert.equal(side['Spherical Mapping'].projection, 'tiled equirectangular');
  assert.equal(side['Stereo 3D'].type, 'side by side');
  assert.equal(exif(out)['XMP:StereoMode'], 'left-right');
  // The window holds the central 60 of each eye's 180 degrees, 120 degrees high.
  for (const [i, r] of compare(rawFrames(out, 'crop180.yuv'), rawFrames(input, 'crop_in.yuv'), IN_W, IN_H, 'sbs')
      .entries()) {
    assert.ok(r.psnr >= 35, `frame ${i}: luma PSNR ${r.psnr} dB`);
  }
});

// The version-1 box alone: the version-2 boxes of an injected file renamed
// to free space, which every reader skips.
function keepOnlyVersion1(input, output) {
  const bytes = fs.readFileSync(input);
  for (const type of ['sv3d', 'st3d']) {
    const at = bytes.indexOf(type, 0, 'latin1');
    assert.ok(at > 4, `${type} in ${input}`);
    bytes.write('free', at, 'latin1');
    assert.equal(bytes.indexOf(type, 0, 'latin1'), -1);
  }
  fs.writeFileSync(output, bytes);
  return output;
}

test('inputs described by version-2 (equirect or mesh) and version-1 metadata', async () => {
  const plain = makeSbs('plain.mp4');
  const v2 = await inject(plain, file('v2.mp4'));
  const mesh = await inject(plain, file('v2_mesh.mp4'), {inject_equirect_as_mesh: true});
  const v1 = keepOnlyVersion1(v2, file('v1.mp4'));
  // What each input carries, as the independent readers see it.
  // A 180-degree crop: ffprobe names an equirect with bounds "tiled".
  assert.equal(probe(v2).side['Spherical Mapping'].projection, 'tiled equirectangular');
  // ffprobe knows no mesh projection and says so.
  assert.match(spawnSync('ffprobe', ['-v', 'warning', '-show_streams', mesh], {encoding: 'utf8'}).stderr,
               /Unknown projection type: mshp/);
  assert.equal(probe(mesh).side['Stereo 3D'].type, 'side by side');
  // ffprobe reads the version-1 XML as a whole equirect.
  assert.equal(probe(v1).side['Spherical Mapping'].projection, 'equirectangular');
  assert.equal(exif(v1)['XMP:StereoMode'], 'left-right');

  const reference = rawFrames(plain, 'v360_meta.yuv', v360());
  for (const [name, input] of [['v2', v2], ['mesh', mesh], ['v1', v1]]) {
    const out = file(`${name}_tb.mp4`);
    const job = await transcode(input, out, reprojection({projection_parameters: {input_source_path: input}}));
    assert.equal(job.job_status, 'STATUS_COMPLETED', `${name}: ${JSON.stringify(job.status)}`);
    for (const [i, r] of compare(rawFrames(out, `${name}_tb.yuv`), reference).entries()) {
      assert.ok(r.psnr >= 35, `${name} frame ${i}: luma PSNR ${r.psnr} dB`);
      assert.deepEqual(r.outside, BACKGROUND, `${name} frame ${i}: uncovered pixels`);
    }
    const {side} = probe(out);
    assert.equal(side['Spherical Mapping'].projection, 'equirectangular', name);
    assert.equal(side['Stereo 3D'].type, 'top and bottom', name);
    const tags = exif(out);
    assert.equal(tags['XMP:ProjectionType'], 'equirectangular', name);
    assert.equal(tags['XMP:StereoMode'], 'top-bottom', name);
    assert.equal(tags['QuickTime:Stereoscopic3D'], 'Stereoscopic Top-Bottom', name);
  }

  // A file without any projection metadata names the cause.
  const job = await transcode(plain, file('none.mp4'), reprojection({projection_parameters: {input_source_path: plain}}));
  assert.equal(job.job_status, 'STATUS_FAILED');
  assert.equal(job.status.error_code, 'FILE_FORMAT_ERROR');
  assert.equal(job.status.error_detail, 'File does not contain DIOPTRA metadata');
});

test('a perspective output completes without spherical metadata', async () => {
  const input = makeSbs('persp_in.mp4');
  const out = file('persp.mp4');
  const job = await transcode(input, out, {processor_type: 'TYPE_DIOPTRA', dioptra_frame_processor_options: {
    projection_parameters: fovInput, output_width: 320, output_height: 240, output_stereo_mode: 'STEREO_MODE_MONO',
    output_projection_type: 'PROJECTION_TYPE_PERSPECTIVE'}});
  assert.equal(job.job_status, 'STATUS_COMPLETED', JSON.stringify(job.status));
  const {video, side} = probe(out);
  assert.deepEqual([video.width, video.height], [320, 240]);
  assert.equal(side['Spherical Mapping'], undefined);
  assert.equal(exif(out)['XMP:ProjectionType'], undefined);
  // The left eye seen through a 100-degree-wide pinhole of the output's
  // aspect: 2·atan(tan(50°)·3/4) = 83.58 degrees high.
  const vfov = 2 * Math.atan(Math.tan(50 * Math.PI / 180) * 0.75) * 180 / Math.PI;
  const reference = rawFrames(input, 'persp_ref.yuv', `v360=input=hequirect:output=flat:in_stereo=sbs:out_stereo=2d:` +
      `interp=linear:h_fov=100:v_fov=${vfov}:w=320:h=240`);
  // The whole view is covered; "outside" (beyond 100 degrees) is empty.
  for (const [i, r] of compare(rawFrames(out, 'persp.yuv'), reference, 320, 240, 'mono').entries()) {
    assert.ok(r.psnr >= 35, `frame ${i}: luma PSNR ${r.psnr} dB`);
  }
});

// The yaw that the stabilisation leaves in frame i of a track whose sample
// i turns by yaw[i] radians at i/25 s, as the high-pass filter of the
// filtered-yaw modes computes it (cut-off 0.5 Hz, corrections clamped to
// `maxOffset`): the slow part f of the yaw stays in the picture.
function highpassKeptYaw(yaw, maxOffset) {
  const rc = 1 / (2 * Math.PI * 0.5);
  const kept = [];
  let p = 0;
  for (let i = 0; i < yaw.length; ++i) {
    const dt = 0.04;
    const a = i === 0 ? 0 : 1 - dt / (rc + dt);
    const phi = yaw[i];
    let f = Math.atan2(a * Math.sin(p) + (1 - a) * Math.sin(phi), a * Math.cos(p) + (1 - a) * Math.cos(phi));
    const d = f - phi;
    if (d < -maxOffset) f = phi - maxOffset;
    if (d > maxOffset) f = phi + maxOffset;
    p = f;
    kept.push(f);
  }
  return kept;
}

test('a clip stabilised by its camera-motion track turns each frame by the filtered track', async () => {
  const input = makeSbs('camm_in.mp4');
  run(addCammTrackTool, [input, `${FRAMES}`]);
  // The tool's track: sample i turns 0.01·i radians about the vertical axis.
  const yaw = Array.from({length: FRAMES}, (_, i) => 0.01 * i);
  const fyaw = highpassKeptYaw(yaw, 0.262);
  const modes = [
    // The whole recorded rotation is cancelled.
    {mode: 'MOTION_MODE_APPLY_YAW_TILT_ROLL', cancelled: yaw},
    // Yaw filtered with no correction allowed: the recording's yaw stays.
    {mode: 'MOTION_MODE_APPLY_TILT_ROLL', cancelled: yaw.map(() => 0)},
    // Only the fast part of the yaw is cancelled.
    {mode: 'MOTION_MODE_APPLY_FYAW_TILT_ROLL', cancelled: yaw.map((y, i) => y - fyaw[i])},
    // Motion ignored.
    {mode: 'MOTION_MODE_UNSPECIFIED', ignore: true, cancelled: yaw.map(() => 0)},
  ];
  const checked = [3, 5];
  const still = rawFrames(input, 'camm_still.yuv', v360());
  for (const {mode, ignore, cancelled} of modes) {
    const out = file(`camm_${mode}.mp4`);
    const job = await transcode(input, out, reprojection({projection_parameters: fovInput,
      motion_parameters: {input_source_path: input, motion_mode: mode, ignore_motion: !!ignore}}));
    assert.equal(job.job_status, 'STATUS_COMPLETED', `${mode}: ${JSON.stringify(job.status)}`);
    const ours = rawFrames(out, `camm_${mode}.yuv`);
    const frameSize = OUT_W * OUT_H * 3 / 2;
    for (const i of checked) {
      // v360 turns the view by the same angle on that frame alone; its yaw
      // turns the view the other way round.
      const degrees = cancelled[i] * 180 / Math.PI;
      const reference = rawFrames(input, `camm_ref_${mode}_${i}.yuv`, `select=eq(n\\,${i}),${v360(`:yaw=${-degrees}`)}`);
      const one = file(`camm_ours_${i}.yuv`);
      fs.writeFileSync(one, fs.readFileSync(ours).subarray(i * frameSize, (i + 1) * frameSize));
      const [r] = compare(one, reference);
      assert.ok(r.psnr >= 35, `${mode} frame ${i}: luma PSNR ${r.psnr} dB against a turn of ${degrees} degrees`);
      assert.deepEqual(r.outside, BACKGROUND, `${mode} frame ${i}`);
    }
    if (mode === 'MOTION_MODE_APPLY_YAW_TILT_ROLL') {
      // The comparison sees a turn: the last frame does not match the unturned view.
      const [r] = compare(ours, still).slice(-1);
      assert.ok(r.psnr < 30, `unturned last frame matches at ${r.psnr} dB`);
    }
    const {side, camm} = probe(out);
    assert.equal(camm, true, `${mode}: the camera-motion track is kept`);
    assert.equal(side['Spherical Mapping'].projection, 'equirectangular', mode);
    if (mode === modes[0].mode) assert.equal(exif(out)['XMP:StereoMode'], 'top-bottom', mode);
  }
});

test('a reprojected preview is the frame the job writes', async () => {
  const input = makeSbs('preview_in.mp4');
  const processor = reprojection({projection_parameters: fovInput});
  const out = file('preview_job.mp4');
  const job = await transcode(input, out, processor);
  assert.equal(job.job_status, 'STATUS_COMPLETED', JSON.stringify(job.status));

  // Half way through the 6 frames: frame 3, at 0.12 s.
  const answer = await new Promise((resolve) => {
    const queued = decode('GetFramePreviewResponse', mod.getFramePreview(encode('GetFramePreviewRequest', {
      input_video_paths: [input], position: 0.5, max_output_width: 256, max_output_height: 300,
      frame_processor_options: processor}), (bytes) => resolve(decode('GetFramePreviewResponse', bytes))));
    assert.ok(queued.status.success, queued.status.error_detail);
  });
  assert.ok(answer.status.success, answer.status.error_detail);
  // Brought to the 1:1 aspect of a top-bottom full panorama.
  assert.deepEqual([answer.preview.width, answer.preview.height], [256, 256]);
  const jpeg = file('preview.jpg');
  fs.writeFileSync(jpeg, Buffer.from(answer.preview.jpeg_data, 'base64'));
  const [probed] = JSON.parse(run('ffprobe', ['-v', 'error', '-show_streams', '-of', 'json', jpeg])).streams;
  assert.equal(probed.codec_name, 'mjpeg');
  assert.deepEqual([probed.width, probed.height], [256, 256]);

  const reference = ffmpeg('preview_ref.png', ['-i', out, '-vf', 'select=eq(n\\,3),scale=256:256:flags=bilinear',
                                               '-frames:v', '1']);
  const psnr = psnrY(jpeg, reference);
  assert.ok(psnr >= 30, `luma PSNR ${psnr} dB`);
});
