'use strict';
// getFramePreview through the Node module on a clip made here: the JPEG it
// answers is compared with the same frame as ffmpeg decodes and scales it,
// and a burst of requests in one session answers the superseded ones BUSY.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {execFileSync, spawnSync} = require('node:child_process');

const {modulePath, encode, decode} = require('./support/lathe');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-preview-'));
process.env.HOME = dir;
delete process.env.XDG_CONFIG_HOME;
delete process.env.DIOPTRA_LATHE_USAGE_LOG_SERVER;
delete process.env.DIOPTRA_LATHE_VERSION_SERVER;
const mod = require(modulePath);
test.after(() => fs.rmSync(dir, {recursive: true, force: true}));

const file = (name) => path.join(dir, name);
const clip = file('clip.mp4');
// Every frame a key frame, so a seek lands on the frame asked for.
execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=duration=1:size=320x160:rate=10',
                        '-c:v', 'libx264', '-g', '1', '-pix_fmt', 'yuv420p', clip]);

function preview(fields, onAnswer) {
  const immediate = decode('GetFramePreviewResponse', mod.getFramePreview(encode('GetFramePreviewRequest', fields),
      (bytes) => onAnswer(decode('GetFramePreviewResponse', bytes))));
  return immediate;
}

const scaled = (position, extra = {}) => ({
  input_video_paths: [clip], position, max_output_width: 160, max_output_height: 160,
  frame_processor_options: {processor_type: 'TYPE_SCALE'}, ...extra,
});

// Luma PSNR of two pictures as ffmpeg's psnr filter measures it.
function psnrY(a, b) {
  const run = spawnSync('ffmpeg', ['-nostdin', '-i', a, '-i', b, '-lavfi', '[0][1]psnr', '-f', 'null', '-'],
                        {encoding: 'utf8'});
  const m = run.stderr.match(/PSNR y:([0-9.]+|inf)/);
  assert.ok(m, run.stderr);
  return m[1] === 'inf' ? Infinity : Number(m[1]);
}

test('a scaled preview is the frame ffmpeg decodes at that position', async () => {
  for (const [position, seconds] of [[0.5, '0.5'], [0, '0']]) {
    const answer = await new Promise((resolve) => preview(scaled(position), resolve));
    assert.ok(answer.status.success, answer.status.error_detail);
    assert.deepEqual([answer.preview.width, answer.preview.height], [160, 80], 'the clip\'s aspect kept');
    const jpeg = file(`preview_${position}.jpg`);
    fs.writeFileSync(jpeg, Buffer.from(answer.preview.jpeg_data, 'base64'));
    const probed = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_streams', '-of', 'json', jpeg],
                                           {encoding: 'utf8'})).streams[0];
    assert.equal(probed.codec_name, 'mjpeg');
    assert.deepEqual([probed.width, probed.height], [160, 80]);
    const reference = file(`reference_${position}.png`);
    execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-ss', seconds, '-i', clip, '-frames:v', '1',
                            '-vf', 'scale=160:80:flags=bilinear', reference]);
    const psnr = psnrY(jpeg, reference);
    assert.ok(psnr >= 30, `luma PSNR ${psnr} dB at ${position}`);
  }
});

test('a burst in one session answers the superseded requests BUSY and renders the last', async () => {
  const answers = [];
  const done = [];
  for (let i = 0; i <= 10; ++i) {
    done.push(new Promise((resolve) => {
      const queued = preview(scaled(i / 10, {session_id: 7}), (a) => { answers[i] = a; resolve(); });
      assert.ok(queued.status.success, queued.status.error_detail);
    }));
  }
  await Promise.all(done);
  const last = answers[10];
  assert.ok(last.status.success, last.status.error_detail);
  assert.equal(last.preview.width, 160);
  for (const a of answers.slice(0, 10)) {
    if (!a.status.success) assert.equal(a.status.error_code, 'BUSY_ERROR');
  }
  assert.ok(answers.slice(0, 10).some((a) => a.status.error_code === 'BUSY_ERROR'), 'some were superseded');
});

test('refused and failing previews', async () => {
  for (const position of [NaN, Infinity, -0.1]) {
    const immediate = preview(scaled(position), () => assert.fail('never answered'));
    assert.equal(immediate.status.success, false);
    assert.match(immediate.status.error_detail, /invalid position/);
  }
  const cases = [
    [{input_video_paths: [file('missing.mp4')], position: 0.5}, /^Failed to create decoder for FramePreview: /],
    [scaled(0.5, {max_output_width: 161}), /must be even for ScaleFrameProcessor/],
    [scaled(0.5, {frame_processor_options: {processor_type: 'TYPE_DIOPTRA',
      dioptra_frame_processor_options: {output_projection_type: 'PROJECTION_TYPE_EQUIRECT', crop_mode: 'CROP_MODE_180',
                                        output_stereo_mode: 'STEREO_MODE_LEFT_RIGHT'}}}),
     /^projection_parameters must be specified; Failed to initialize FrameProcessor for FramePreview$/],
  ];
  for (const [fields, detail] of cases) {
    const answer = await new Promise((resolve) => preview(fields, resolve));
    assert.equal(answer.status.success, false);
    assert.match(answer.status.error_detail, detail);
    assert.equal(answer.preview, null);
  }
});
