'use strict';
// Clips as players show them, and previews of a clip replaced at its path.
// Clips are made here with ffmpeg:
// - an upright 160x80 picture stored turned (90, 180 and 270 degrees) with
//   the display matrix that turns it back, as a phone stores a clip. Scaled
//   by the scale processor to the size getVideoInfo gives (and to others),
//   through the job process and in the host's own process, the output must
//   play at the size asked for (ffprobe: stored size and rotation) with the
//   pixels of ffmpeg's own autorotated, scaled decoding (psnr filter);
//   previews with no processor and with the scale processor must show the
//   upright picture (against ffmpeg's autorotated frame);
// - two clips of one size, one renamed over the other after it was
//   previewed, once as a re-export would (another time) and once with the
//   same size and modification time to the nanosecond: getVideoInfo and
//   getFramePreview (no processor, reprojection) must answer the new clip.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const {spawnSync} = require('node:child_process');

const {encode, decode, loadInTempHome, run, transcodeAlone, sbsToTopBottomRequest, jobsOf} = require('./support/lathe');

const {mod, dir, file} = loadInTempHome(test, 'lathe-rotated-');
const {transcode} = jobsOf(mod);
const ffmpeg = (...args) => run('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args]);
const x264 = ['-c:v', 'libx264', '-crf', '4', '-pix_fmt', 'yuv420p'];

const probeVideo = (p) => JSON.parse(run('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_streams',
                                                    '-of', 'json', p])).streams[0];
// The size a player shows: the stored size turned by the display matrix
// (ffprobe's rotation, counter-clockwise degrees).
function playedSize(p) {
  const v = probeVideo(p);
  const matrix = (v.side_data_list || []).find((d) => d.side_data_type === 'Display Matrix');
  const rotation = matrix ? matrix.rotation : 0;
  const quarter = Math.abs(rotation) % 180 === 90;
  return {stored: [v.width, v.height], played: quarter ? [v.height, v.width] : [v.width, v.height], rotation};
}

// Luma PSNR of `a` against `b` scaled to w x h, both as ffmpeg shows them
// (autorotated, which is ffmpeg's default).
function psnrScaled(a, b, w, h) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-i', a, '-i', b, '-lavfi',
                                 `[1]scale=${w}:${h}:flags=bilinear[r];[0][r]psnr`, '-f', 'null', '-'],
                      {encoding: 'utf8'});
  const m = r.stderr.match(/PSNR y:([0-9.]+|inf)/);
  assert.ok(m, r.stderr);
  return m[1] === 'inf' ? Infinity : Number(m[1]);
}

function videoInfo(p) {
  return new Promise((resolve) => {
    mod.getVideoInfo(encode('GetVideoInfoRequest', {input_video_path: p}),
                     (bytes) => resolve(decode('GetVideoInfoResponse', bytes)));
  });
}

function preview(fields) {
  return new Promise((resolve) => {
    const queued = decode('GetFramePreviewResponse', mod.getFramePreview(
        encode('GetFramePreviewRequest', {session_id: -1, ...fields}),
        (bytes) => resolve(decode('GetFramePreviewResponse', bytes))));
    assert.ok(queued.status.success, queued.status.error_detail);
  });
}

async function previewJpeg(fields, name) {
  const answer = await preview(fields);
  assert.equal(answer.status.success, true, JSON.stringify(answer.status));
  fs.writeFileSync(file(name), Buffer.from(answer.preview.jpeg_data, 'base64'));
  return {jpeg: file(name), size: [answer.preview.width, answer.preview.height]};
}


const scaleRequest = (input, output, [w, h]) => ({
  input_video_paths: [input], output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
  frame_processor_options: {processor_type: 'TYPE_SCALE', scale_frame_processor_options: {output_width: w, output_height: h}},
  encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264', video_quality_profile: 'CODEC_QUALITY_PROFILE_HIGH'}});

// ---------------------------------------------------------------------------
// Rotated clips.

// testsrc2 is told apart from itself turned or mirrored.
const upright = file('upright.mp4');
ffmpeg('-f', 'lavfi', '-i', 'testsrc2=s=160x80:r=10:d=0.3', ...x264, upright);

// ffmpeg 5.1 writes "rotate" as the matrix that turns the stored picture
// back upright; ffprobe reads it as `rotation`.
const turns = [
  {degrees: 90, store: 'transpose=clock', stored: [80, 160]},
  {degrees: 180, store: 'hflip,vflip', stored: [160, 80]},
  {degrees: 270, store: 'transpose=cclock', stored: [80, 160]},
];
for (const t of turns) {
  const sideways = file(`stored${t.degrees}.mp4`);
  ffmpeg('-i', upright, '-vf', t.store, ...x264, sideways);
  t.clip = file(`phone${t.degrees}.mp4`);
  ffmpeg('-i', sideways, '-c', 'copy', '-metadata:s:v', `rotate=${t.degrees}`, t.clip);
}

test('the fixtures: stored turned, played upright by ffmpeg', () => {
  for (const t of turns) {
    const {stored, played, rotation} = playedSize(t.clip);
    assert.deepEqual(stored, t.stored, `${t.degrees}`);
    assert.notEqual(rotation, 0, `${t.degrees}: a display matrix`);
    assert.deepEqual(played, [160, 80], `${t.degrees}`);
    assert.ok(psnrScaled(t.clip, upright, 160, 80) > 40, `${t.degrees}: ffmpeg autorotates it upright`);
    // The oracle tells a sideways or upside-down picture from the upright one.
    const wrong = psnrScaled(file(`stored${t.degrees}.mp4`), upright, ...t.stored);
    assert.ok(wrong < 20, `${t.degrees}: the stored picture differs (${wrong} dB)`);
  }
});

test('a rotated clip scaled to the size getVideoInfo gives plays at that size, upright', async () => {
  for (const t of turns) {
    const info = await videoInfo(t.clip);
    assert.equal(info.status.success, true, JSON.stringify(info.status));
    const shown = [info.video_info.width, info.video_info.height];
    assert.deepEqual(shown, [160, 80], `${t.degrees}: getVideoInfo gives the played size`);
    // The played size, a smaller one, and odd requests: the kept aspect
    // evens the side it adjusts (81x40 plays 80x40) and keeps the other
    // (81x41 is 81x40, which the encoder refuses).
    const sizes = [{ask: shown, plays: shown}, {ask: [80, 40], plays: [80, 40]}, {ask: [81, 40], plays: [80, 40]},
                   {ask: [81, 41], plays: [81, 40]}];
    for (const {ask, plays} of sizes) {
      for (const where of ['job process', 'host']) {
        const name = `${t.degrees}_${ask.join('x')}_${where === 'host' ? 'host' : 'job'}`;
        const output = file(`scaled${name}.mp4`);
        const request = scaleRequest(t.clip, output, ask);
        const job = where === 'host' ? transcodeAlone(dir, request) : await transcode(request);
        if (where === 'host') assert.match(job.log, /the conversion runs in the engine's own process/, name);
        if (plays.some((side) => side % 2 === 1)) {
          // An odd side stays what it was asked for; H.264 4:2:0 refuses it,
          // whichever way the pixels are stored.
          assert.equal(job.job_status, 'STATUS_FAILED', `${name}: ${JSON.stringify(job)}`);
          assert.match(job.status.error_detail, /not divisible by 2/, name);
          assert.equal(fs.existsSync(output), false, name);
          continue;
        }
        assert.equal(job.job_status, 'STATUS_COMPLETED', `${name}: ${JSON.stringify(job.status)}`);
        const {stored, played, rotation} = playedSize(output);
        assert.deepEqual(played, plays, `${name}: plays at the size asked for`);
        assert.deepEqual(stored, t.degrees === 180 ? plays : [plays[1], plays[0]], `${name}: stored as the input is`);
        assert.equal(rotation, playedSize(t.clip).rotation, `${name}: the display matrix is kept`);
        const psnr = psnrScaled(output, t.clip, ...plays);
        assert.ok(psnr > 30, `${name}: ffmpeg's autorotated scaling differs, luma PSNR ${psnr} dB`);
      }
    }
  }
});

test('previews of a rotated clip are upright, with no processor and with the scale processor', async () => {
  for (const t of turns) {
    const cases = [
      {name: 'none', fields: {}, size: [160, 80]},
      {name: 'scale', fields: {max_output_width: 120, max_output_height: 120,
                               frame_processor_options: {processor_type: 'TYPE_SCALE'}}, size: [120, 60]},
    ];
    for (const c of cases) {
      const {jpeg, size} = await previewJpeg({input_video_paths: [t.clip], position: 0, ...c.fields},
                                             `preview${t.degrees}_${c.name}.jpg`);
      assert.deepEqual(size, c.size, `${t.degrees} ${c.name}: the played aspect`);
      const probed = probeVideo(jpeg);
      assert.deepEqual([probed.width, probed.height], c.size, `${t.degrees} ${c.name}`);
      const reference = file(`reference${t.degrees}_${c.name}.png`);
      ffmpeg('-i', t.clip, '-frames:v', '1', '-vf', `scale=${c.size.join(':')}:flags=bilinear`, reference);
      const psnr = psnrScaled(jpeg, reference, ...c.size);
      assert.ok(psnr > 30, `${t.degrees} ${c.name}: not ffmpeg's autorotated frame, luma PSNR ${psnr} dB`);
    }
  }
});

// ---------------------------------------------------------------------------
// A clip replaced at its path.

// Three uncompressed frames, so that both clips have one size to the byte;
// the second is the first's negative at half the frame rate.
function rawClip(name, rate, filter) {
  ffmpeg('-f', 'lavfi', '-i', `testsrc2=s=160x80:r=${rate}:d=${3 / rate}${filter}`, '-c:v', 'rawvideo',
         '-pix_fmt', 'uyvy422', file(name));
  return file(name);
}

test('a preview of a file replaced at the same path shows the new file', async () => {
  const reproject = sbsToTopBottomRequest('', '', 160).frame_processor_options;
  const cases = [
    {name: 'a re-export', keepTime: false},
    {name: 'the same size and modification time', keepTime: true},
  ];
  for (const [index, c] of cases.entries()) {
    const session = 20 + index;
    const shown = rawClip(`shown${index}.mov`, 10, '');
    const replacement = rawClip(`replacement${index}.mov`, 5, ',negate');
    // A fresh path holding the new clip from the start: the previews it gets
    // are what the replaced path must answer.
    const fresh = file(`fresh${index}.mov`);
    fs.copyFileSync(replacement, fresh);

    const processors = [{name: 'none', fields: {}},
                        {name: 'reprojection', fields: {max_output_width: 160, max_output_height: 160,
                                                        frame_processor_options: reproject}}];
    const before = {};
    for (const p of processors) {
      before[p.name] = await previewJpeg({session_id: session, input_video_paths: [shown], position: 0, ...p.fields},
                                         `before${index}_${p.name}.jpg`);
    }
    const first = await videoInfo(shown);
    assert.equal(first.status.success, true, JSON.stringify(first.status));
    assert.equal(first.video_info.framerate, 10);

    const old = fs.statSync(shown, {bigint: true});
    if (c.keepTime) run('touch', ['-r', shown, replacement]);
    fs.renameSync(replacement, shown);
    const now = fs.statSync(shown, {bigint: true});
    assert.notEqual(now.ino, old.ino, c.name);
    assert.equal(now.size, old.size, c.name);
    if (c.keepTime) assert.equal(now.mtimeNs, old.mtimeNs, `${c.name}: the time to the nanosecond`);

    const info = await videoInfo(shown);
    assert.equal(info.status.success, true, JSON.stringify(info.status));
    assert.deepEqual([info.video_info.width, info.video_info.height], [160, 80]);
    assert.equal(info.video_info.framerate, 5, `${c.name}: the new clip's frame rate, as ffprobe reads it`);
    assert.equal(probeVideo(shown).r_frame_rate, '5/1');

    // ffmpeg's frame of the new clip at that position.
    const newFrame = file(`new${index}.png`);
    ffmpeg('-i', fresh, '-frames:v', '1', newFrame);
    for (const p of processors) {
      const fields = {session_id: session, input_video_paths: [shown], position: 0, ...p.fields};
      const after = await previewJpeg(fields, `after${index}_${p.name}.jpg`);
      const reference = await previewJpeg({...fields, session_id: 30 + index, input_video_paths: [fresh]},
                                          `fresh${index}_${p.name}.jpg`);
      const same = psnrScaled(after.jpeg, reference.jpeg, ...reference.size);
      const stale = psnrScaled(after.jpeg, before[p.name].jpeg, ...before[p.name].size);
      assert.ok(same > 40, `${c.name}, ${p.name}: the new clip's preview, luma PSNR ${same} dB`);
      assert.ok(stale < 20, `${c.name}, ${p.name}: still the old clip's picture (${stale} dB)`);
      if (p.name === 'none') {
        const psnr = psnrScaled(after.jpeg, newFrame, 160, 80);
        assert.ok(psnr > 30, `${c.name}: ffmpeg's frame of the new clip, luma PSNR ${psnr} dB`);
      }
    }
  }
});
