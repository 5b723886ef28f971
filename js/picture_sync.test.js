'use strict';
// The picture a conversion works on is the one players show, and the two
// eyes of a stitch stay in step. Clips are made here with ffmpeg:
// - a side-by-side clip stored upside down (or turned a quarter) with a
//   display matrix that turns it back, against the same frames turned in
//   their pixels: both must reproject (and preview) alike, and so must a
//   stitch whose right camera was mounted upside down. Oracles: ffmpeg's own
//   autorotation of the fixtures, ffmpeg's psnr filter on the outputs,
//   ffprobe for the dropped matrix;
// - a file whose first video track is disabled: ffmpeg's own stream choice
//   and ffprobe say which track a player shows;
// - fisheye eyes whose centre carries its frame number as a flat luma level
//   (16 + 2 * frame): the centre of each output eye, read from ffmpeg's
//   decoding, says which input frames were paired;
// - eyes of other frame rates and sizes, and previews too small to hold a
//   picture, for the refusals.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const {spawnSync, execFileSync} = require('node:child_process');

const {encode, decode, fisheyeView, loadInTempHome, run, sbsToTopBottomRequest, psnrY} = require('./support/lathe');

const {mod, file} = loadInTempHome(test, 'lathe-picture-sync-');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const ffmpeg = (...args) => run('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args]);
const x264 = ['-c:v', 'libx264', '-crf', '4', '-pix_fmt', 'yuv420p'];

const add = (fields) => decode('AddTranscodeJobResponse', mod.addTranscodeJob(encode('AddTranscodeJobRequest', fields)));
const jobStatus = (id) => decode('GetJobStatusResponse', mod.getJobStatus(encode('GetJobStatusRequest', {job_id: id}))).job_status;

async function convert(request) {
  const answer = add(request);
  assert.equal(answer.status.success, true, JSON.stringify(answer.status));
  for (;;) {
    const s = jobStatus(answer.job_status.job_id);
    if (s.job_status !== 'STATUS_QUEUED' && s.job_status !== 'STATUS_PROCESSING') return s;
    await sleep(10);
  }
}

function preview(fields) {
  return new Promise((resolve) => {
    mod.getFramePreview(encode('GetFramePreviewRequest', {session_id: -1, ...fields}),
                        (bytes) => resolve(decode('GetFramePreviewResponse', bytes)));
  });
}

async function previewJpeg(fields, name) {
  const answer = await preview(fields);
  assert.equal(answer.status.success, true, JSON.stringify(answer.status));
  fs.writeFileSync(file(name), Buffer.from(answer.preview.jpeg_data, 'base64'));
  return file(name);
}

function videoInfo(p) {
  return new Promise((resolve) => {
    mod.getVideoInfo(encode('GetVideoInfoRequest', {input_video_path: p}),
                     (bytes) => resolve(decode('GetVideoInfoResponse', bytes)));
  });
}

// Side-by-side 180 x 180 degree metadata, written by the module's own
// injection job into a copy of `input`.
async function inject(input, output) {
  const answer = decode('AddInjectMetadataJobResponse', mod.addInjectMetadataJob(encode('AddInjectMetadataJobRequest', {
    input_video_path: input, output_video_path: output,
    projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'}})));
  assert.ok(answer.status.success, answer.status.error_detail);
  for (;;) {
    const s = jobStatus(answer.job_status.job_id);
    if (s.job_status !== 'STATUS_QUEUED' && s.job_status !== 'STATUS_PROCESSING') {
      assert.equal(s.job_status, 'STATUS_COMPLETED', JSON.stringify(s));
      return output;
    }
    await sleep(10);
  }
}

const probe = (p) => JSON.parse(run('ffprobe', ['-v', 'error', '-show_streams', '-of', 'json', p])).streams;

// ---------------------------------------------------------------------------
// 1. Display rotation.

// 256x128 side by side: testsrc2 on the left, its negative on the right, so
// eyes that trade places or turn over cannot pass for each other.
const shown = file('shown.mp4');
ffmpeg('-f', 'lavfi', '-i', 'testsrc2=s=128x128:r=10:d=0.3', '-filter_complex',
       '[0]split[a][b];[b]negate[n];[a][n]hstack', ...x264, shown);

// `stored`: the frames as a camera mounted otherwise stores them; `tagged`:
// those frames unchanged (-c copy) with the display matrix that turns them
// back; `turned`: the same frames turned in their pixels, no matrix.
// ffmpeg 5.1's mov muxer writes "rotate" as a matrix; ffprobe reads it back
// as the rotation below (counter-clockwise degrees).
const turns = [
  {name: '180', store: 'hflip,vflip', rotate: '180', back: 'hflip,vflip', probed: [-180, 180], size: [256, 128]},
  {name: '90', store: 'transpose=clock', rotate: '90', back: 'transpose=cclock', probed: [90], size: [128, 256]},
];
for (const t of turns) {
  t.stored = file(`stored${t.name}.mp4`);
  ffmpeg('-i', shown, '-vf', t.store, ...x264, t.stored);
  t.tagged = file(`tagged${t.name}.mp4`);
  ffmpeg('-i', t.stored, '-c', 'copy', '-metadata:s:v', `rotate=${t.rotate}`, t.tagged);
  t.turned = file(`turned${t.name}.mp4`);
  ffmpeg('-i', t.stored, '-vf', t.back, ...x264, t.turned);
}

const matrixOf = (p) => (probe(p)[0].side_data_list || []).find((d) => d.side_data_type === 'Display Matrix');

test('the fixtures: a display matrix that ffmpeg shows as the turned clip', () => {
  for (const t of turns) {
    const [v] = probe(t.tagged);
    assert.deepEqual([v.width, v.height], t.size, t.name);
    assert.ok(t.probed.includes(matrixOf(t.tagged).rotation), JSON.stringify(matrixOf(t.tagged)));
    // ffmpeg autorotates the tagged clip into the picture of the turned one.
    assert.ok(psnrY(t.turned, t.tagged) > 40, t.name);
    assert.ok(psnrY(shown, t.tagged) > 40, t.name);
  }
});

test('a clip turned by its display matrix reprojects, previews and reports as players show it', async () => {
  const dioptra = sbsToTopBottomRequest('', '', 256).frame_processor_options;
  for (const t of turns) {
    const outputs = {};
    for (const [kind, input] of [['tagged', t.tagged], ['turned', t.turned]]) {
      const output = file(`${kind}${t.name}_tb.mp4`);
      const job = await convert(sbsToTopBottomRequest(input, output, 256));
      assert.equal(job.job_status, 'STATUS_COMPLETED', `${t.name} ${kind}: ${JSON.stringify(job.status)}`);
      outputs[kind] = output;
    }
    const [out] = probe(outputs.tagged);
    assert.deepEqual([out.width, out.height], [256, 256], t.name);
    assert.equal(matrixOf(outputs.tagged), undefined, 'the equirect output carries no matrix');
    const psnr = psnrY(outputs.tagged, outputs.turned);
    assert.ok(psnr > 35, `${t.name}: the reprojections differ, luma PSNR ${psnr} dB`);

    const jpegs = {};
    for (const [kind, input] of [['tagged', t.tagged], ['turned', t.turned]]) {
      jpegs[kind] = await previewJpeg({input_video_paths: [input], position: 0, max_output_width: 256,
                                       max_output_height: 256, frame_processor_options: dioptra},
                                      `${kind}${t.name}.jpg`);
    }
    const previewPsnr = psnrY(jpegs.tagged, jpegs.turned);
    assert.ok(previewPsnr > 35, `${t.name}: the previews differ, luma PSNR ${previewPsnr} dB`);

    // With spherical metadata in the file (side by side, 180 x 180 degrees
    // for the picture as shown): the size a player shows, the optimal output
    // that follows from it, and a conversion that reads the metadata.
    const meta = {};
    for (const [kind, input] of [['tagged', t.tagged], ['turned', t.turned]]) {
      meta[kind] = await inject(input, file(`${kind}${t.name}_meta.mp4`));
    }
    assert.ok(t.probed.includes(matrixOf(meta.tagged).rotation), 'the injection keeps the matrix');
    const info = await videoInfo(meta.tagged);
    const same = await videoInfo(meta.turned);
    assert.equal(info.status.success, true, JSON.stringify(info.status));
    assert.deepEqual([info.video_info.width, info.video_info.height], [256, 128], t.name);
    assert.ok(same.video_info.optimal_equirect_width > 0, JSON.stringify(same.video_info));
    assert.deepEqual([info.video_info.optimal_equirect_width, info.video_info.optimal_equirect_height],
                     [same.video_info.optimal_equirect_width, same.video_info.optimal_equirect_height], t.name);
    for (const kind of ['tagged', 'turned']) {
      const request = sbsToTopBottomRequest(meta[kind], file(`${kind}${t.name}_meta_tb.mp4`), 256);
      request.frame_processor_options.dioptra_frame_processor_options.projection_parameters =
          {input_source_path: meta[kind]};
      const job = await convert(request);
      assert.equal(job.job_status, 'STATUS_COMPLETED', `${t.name} ${kind}: ${JSON.stringify(job.status)}`);
    }
    const metaPsnr = psnrY(file(`tagged${t.name}_meta_tb.mp4`), file(`turned${t.name}_meta_tb.mp4`));
    assert.ok(metaPsnr > 35, `${t.name}: the reprojections from metadata differ, luma PSNR ${metaPsnr} dB`);
  }
});

test('a scale conversion keeps the display matrix and the stored picture', async () => {
  const t = turns[0];
  const output = file('scaled180.mp4');
  const job = await convert({
    input_video_paths: [t.tagged], output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
    frame_processor_options: {processor_type: 'TYPE_SCALE', scale_frame_processor_options: {}},
    encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264', video_quality_profile: 'CODEC_QUALITY_PROFILE_HIGH'}});
  assert.equal(job.job_status, 'STATUS_COMPLETED', JSON.stringify(job.status));
  assert.ok(t.probed.includes(matrixOf(output).rotation));
  assert.ok(psnrY(t.turned, output) > 35, 'played turned, like the input');
});

test('a mirroring display matrix is refused, naming it', async () => {
  // The track header's matrix of the tagged 180-degree clip, made a mirror:
  // a = -1, d = +1 (16.16 fixed point).
  const bytes = fs.readFileSync(turns[0].tagged);
  const at = bytes.indexOf(Buffer.from('tkhd'));
  const matrix = at + 4 + (bytes[at + 4] === 1 ? 52 : 40);
  bytes.writeInt32BE(-65536, matrix);
  bytes.writeInt32BE(65536, matrix + 16);
  const mirrored = file('mirrored.mp4');
  fs.writeFileSync(mirrored, bytes);
  assert.ok(matrixOf(mirrored), 'ffprobe reads a display matrix');

  const job = await convert(sbsToTopBottomRequest(mirrored, file('mirrored_tb.mp4'), 256));
  assert.equal(job.job_status, 'STATUS_FAILED');
  assert.match(job.status.error_detail, /display matrix of .*mirrored\.mp4 \[-65536 0 0 0 65536 0 .*\] mirrors the picture/);
  const answer = await preview({input_video_paths: [mirrored], position: 0, max_output_width: 256, max_output_height: 256,
                                frame_processor_options: sbsToTopBottomRequest('', '', 256).frame_processor_options});
  assert.equal(answer.status.success, false);
  assert.match(answer.status.error_detail, /mirrors the picture/);
});

// ---------------------------------------------------------------------------
// 2. The track players show.

test('a file whose first video track is disabled is read from the enabled one', async () => {
  const two = file('two_tracks.mp4');
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=s=160x96:r=10:d=0.5', '-f', 'lavfi', '-i', 'testsrc=s=128x64:r=10:d=0.5',
         '-map', '0', '-map', '1', ...x264, '-disposition:v:0', '0', '-disposition:v:1', 'default', two);
  const streams = probe(two);
  assert.deepEqual(streams.map((s) => s.disposition.default), [0, 1]);
  // ffmpeg's own choice: the enabled 128x64 track.
  const picture = execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-i', two, '-frames:v', '1', '-f', 'rawvideo',
                                          '-pix_fmt', 'gray', '-']);
  assert.equal(picture.length, 128 * 64);

  const info = await videoInfo(two);
  assert.deepEqual([info.video_info.width, info.video_info.height], [128, 64]);

  const jpeg = await previewJpeg({input_video_paths: [two], position: 0}, 'two_tracks.jpg');
  assert.deepEqual([probe(jpeg)[0].width, probe(jpeg)[0].height], [128, 64]);

  const output = file('two_tracks_scaled.mp4');
  const job = await convert({
    input_video_paths: [two], output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
    frame_processor_options: {processor_type: 'TYPE_SCALE', scale_frame_processor_options: {}},
    encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264', video_quality_profile: 'CODEC_QUALITY_PROFILE_HIGH'}});
  assert.equal(job.job_status, 'STATUS_COMPLETED', JSON.stringify(job.status));
  const converted = probe(output).filter((s) => s.codec_type === 'video');
  const index = converted.findIndex((s) => s.width === 128 && s.height === 64);
  assert.ok(index >= 0, JSON.stringify(converted.map((s) => [s.width, s.height])));
  // Its pictures are the enabled track's.
  const r = spawnSync('ffmpeg', ['-nostdin', '-i', output, '-i', two, '-lavfi', `[0:v:${index}][1:v:1]psnr`, '-f', 'null', '-'],
                      {encoding: 'utf8'});
  const m = r.stderr.match(/PSNR y:([0-9.]+|inf)/);
  assert.ok(m && (m[1] === 'inf' || Number(m[1]) > 35), r.stderr);
});

// ---------------------------------------------------------------------------
// 3 and 4. Two eyes in step.

const EYE = 192;
const FOV = 200;
const FOCAL = EYE / (FOV * Math.PI / 180);
const calibration = {left_calibration: fisheyeView(0, 0, EYE, FOCAL), right_calibration: fisheyeView(1, 0, EYE, FOCAL)};

// A fisheye eye of `seconds` at `rate` whose centre square is 16 + 2 * frame
// and whose rest is noise (so that each picture is large, as a camera's is:
// about 8 kB at H.264's CRF 18).
function countingEye(name, seconds, extra = [], size = EYE, rate = '30') {
  const half = size / 2;
  ffmpeg('-f', 'lavfi', '-i', `nullsrc=s=${size}x${size}:r=${rate}:d=${seconds},` +
         `geq=lum='if(lt(abs(X-${half}),${size * 0.19})*lt(abs(Y-${half}),${size * 0.19}),16+2*N,100+random(1)*30)':cb=128:cr=128`,
         '-c:v', 'libx264', '-crf', '18', '-pix_fmt', 'yuv420p', ...extra, file(name));
  return file(name);
}

// The frame number at the centre of each eye of a left-right picture (a
// video's frames or one JPEG), from ffmpeg's decoding of its luma plane.
function frameNumbers(p, width, height) {
  const raw = execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-i', p, '-f', 'rawvideo', '-pix_fmt', 'yuv420p', '-'],
                           {maxBuffer: 1 << 28});
  const size = width * height * 3 / 2;
  const numbers = [];
  for (let f = 0; f * size < raw.length; ++f) {
    const eyes = [width / 4, 3 * width / 4].map((cx) => {
      let sum = 0;
      let n = 0;
      for (let y = height / 2 - 8; y < height / 2 + 8; ++y) {
        for (let x = cx - 8; x < cx + 8; ++x, ++n) sum += raw[f * size + y * width + x];
      }
      return Math.round((sum / n - 16) / 2);
    });
    numbers.push(eyes);
  }
  return numbers;
}

function stitchRequest(inputs, output) {
  return {
    input_video_paths: inputs, output_video_path: output, user_flow: 'USER_FLOW_VIDEO_STITCH',
    frame_processor_options: {processor_type: 'TYPE_STITCH', stitch_frame_processor_options: {
      calibration, output_stereo_mode: 'STEREO_MODE_LEFT_RIGHT', output_crop_mode: 'CROP_MODE_180',
      output_width: 512, output_height: 128}},
    encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264', video_quality_profile: 'CODEC_QUALITY_PROFILE_HIGH'}};
}

test('each eye of a stitch is turned by its own display matrix, in the output and the preview', async () => {
  const eye = countingEye('turn_eye.mp4', 0.3);
  // The right camera mounted upside down: its pictures stored turned over,
  // with the matrix that turns them back (near-lossless, so that only the
  // turn can make a difference).
  const stored = file('turn_eye_stored.mp4');
  ffmpeg('-i', eye, '-vf', 'hflip,vflip', ...x264, stored);
  const upsideDown = file('turn_eye_upside_down.mp4');
  ffmpeg('-i', stored, '-c', 'copy', '-metadata:s:v', 'rotate=180', upsideDown);
  assert.ok(matrixOf(upsideDown));

  const outputs = [];
  for (const [name, right] of [['plain', eye], ['turned', upsideDown]]) {
    const output = file(`turn_stitch_${name}.mp4`);
    const job = await convert(stitchRequest([eye, right], output));
    assert.equal(job.job_status, 'STATUS_COMPLETED', `${name}: ${JSON.stringify(job.status)}`);
    assert.equal(matrixOf(output), undefined);
    const fields = {input_video_paths: [eye, right], position: 0, max_output_width: 256, max_output_height: 256,
                    frame_processor_options: stitchRequest([], '').frame_processor_options};
    outputs.push({output, jpeg: await previewJpeg(fields, `turn_stitch_${name}.jpg`)});
  }
  const psnr = psnrY(outputs[1].output, outputs[0].output);
  // Noise seen turned over gives about 32 dB here: the bar is above it.
  assert.ok(psnr > 40, `the stitch of the turned eye differs, luma PSNR ${psnr} dB`);
  const previewPsnr = psnrY(outputs[1].jpeg, outputs[0].jpeg);
  assert.ok(previewPsnr > 40, `the preview of the turned eye differs, luma PSNR ${previewPsnr} dB`);
});

test('a stitch whose right eye lost pictures stays in step with the left', async () => {
  const left = countingEye('count_left.mp4', 3);
  // The same pictures with 8000 bytes of noise in the middle of the file: the
  // decoder conceals some pictures and loses others.
  const bytes = fs.readFileSync(left);
  let seed = 7;
  for (let i = 0; i < 8000; ++i) {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    bytes[(bytes.length >> 1) + i] = seed >> 16;
  }
  const damaged = file('count_right_damaged.mp4');
  fs.writeFileSync(damaged, bytes);
  // Frames 40 and 41 left out, the others keeping their times.
  const gapped = file('count_right_gapped.mp4');
  ffmpeg('-i', left, '-vf', "select='not(between(n\\,40\\,41))'", '-fps_mode', 'passthrough',
         '-c:v', 'libx264', '-crf', '18', '-pix_fmt', 'yuv420p', gapped);
  assert.equal(probe(gapped)[0].r_frame_rate, '30/1');

  const cases = [
    // Where a picture is lost the right eye shows its last one; a concealed
    // picture shows whatever the decoder made of it.
    {right: damaged, within: 4, exact: null},
    {right: gapped, within: 2, exact: [[40, 39], [41, 39]]},
  ];
  for (const c of cases) {
    const output = file('count_stitched.mp4');
    const job = await convert(stitchRequest([left, c.right], output));
    assert.equal(job.job_status, 'STATUS_COMPLETED', JSON.stringify(job.status));
    const numbers = frameNumbers(output, 256, 128);
    assert.equal(numbers.length, 90, `${c.right}: as many pictures as the intact eye has`);
    numbers.forEach(([l], i) => assert.equal(l, i, `left eye of output frame ${i}`));
    const apart = numbers.map(([l, r], i) => [i, r]).filter(([i, r]) => r !== i);
    assert.ok(apart.length > 0 && apart.length <= c.within, `${c.right}: ${JSON.stringify(apart)}`);
    for (const [i, r] of apart) assert.ok(Math.abs(r - i) <= 4, `output frame ${i}: right ${r}`);
    if (c.exact) assert.deepEqual(apart, c.exact);
    // In step again right after the damage, to the end.
    assert.deepEqual(numbers.slice(apart[apart.length - 1][0] + 1).filter(([l, r]) => l !== r), [], c.right);
  }
});

test('a stitch preview of eyes of unequal length shows one instant in both', async () => {
  // Every picture a key frame: a seek lands on the very frame of its time.
  const long = countingEye('count_3s.mp4', 3, ['-g', '1']);
  const short = countingEye('count_2s.mp4', 2, ['-g', '1']);
  const fields = (inputs, position) => ({
    input_video_paths: inputs, position, max_output_width: 256, max_output_height: 256,
    frame_processor_options: stitchRequest(inputs, '').frame_processor_options});
  for (const [inputs, position, frame] of [[[long, short], 0.5, 30], [[short, long], 0.5, 30], [[long, short], 1, 59]]) {
    const jpeg = await previewJpeg(fields(inputs, position), 'pair.jpg');
    assert.deepEqual([probe(jpeg)[0].width, probe(jpeg)[0].height], [256, 128]);
    const [[l, r]] = frameNumbers(jpeg, 256, 128);
    assert.equal(l, r, `position ${position}: left frame ${l} beside right frame ${r}`);
    assert.ok(Math.abs(l - frame) <= 1, `position ${position} of the shorter eye shows frame ${l}, not about ${frame}`);
  }
});

// ---------------------------------------------------------------------------
// 5. Refusals that name their cause.

test('refusals name what differs or what is too small', async () => {
  const left = countingEye('ref_left.mp4', 0.2);
  const ntsc = countingEye('ref_ntsc.mp4', 0.2, [], EYE, '30000/1001');
  const small = countingEye('ref_small.mp4', 0.2, [], 160);
  const cases = [
    [[left, ntsc], 'input_video_infos do not match: frame rate 30/1 (left eye) and 30000/1001 (right eye)'],
    [[left, small], 'input_video_infos do not match: size 192x192 (left eye) and 160x160 (right eye)'],
  ];
  for (const [inputs, detail] of cases) {
    const job = await convert(stitchRequest(inputs, file('refused.mp4')));
    assert.equal(job.job_status, 'STATUS_FAILED');
    assert.equal(job.status.error_detail, detail);
    const answer = await preview({input_video_paths: inputs, position: 0, max_output_width: 256, max_output_height: 256,
                                  frame_processor_options: stitchRequest(inputs, '').frame_processor_options});
    assert.equal(answer.status.success, false);
    const [what] = detail.match(/(frame rate|size) [^ ]+/);
    assert.ok(answer.status.error_detail.includes(what), answer.status.error_detail);
  }

  const tiny = [
    [[left, left], stitchRequest([left, left], '').frame_processor_options],
    [[turns[0].turned], sbsToTopBottomRequest('', '', 256).frame_processor_options],
  ];
  for (const [inputs, options] of tiny) {
    const answer = await preview({input_video_paths: inputs, position: 0, max_output_width: 1, max_output_height: 1,
                                  frame_processor_options: options});
    assert.equal(answer.status.success, false);
    assert.match(answer.status.error_detail, /^The maximum preview size 1x1 is too small/);
    assert.ok(!answer.status.error_detail.includes('Only one of'), answer.status.error_detail);
  }
});
