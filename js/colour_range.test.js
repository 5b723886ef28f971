'use strict';
// Colour range and the pixel formats cameras write, end to end through the
// Node module: every processor (scale resizing and not, reprojection, stitch)
// in a transcode job, and the frame preview with each of them and without a
// processor. Inputs are made here with lavfi: five uniform frames stepping
// from black to white (a grey ramp over time) in each format and range that
// phones and cameras write. ffmpeg's signalstats reads YMIN/YMAX in the
// middle of each eye of every output frame, ffprobe reads the output's
// color_range, and the two together must describe the input's levels within
// 2 codes.
//
// The engine's rule: processors keep the input's range (pixels and tag
// agree); a transcode converts to limited range once, at the encoder, and
// tags it so (the range every player reads right); a preview is a full-range
// JPEG.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');

const {encode, decode, fisheyeView, loadInTempHome, run} = require('./support/lathe');

const {mod, file} = loadInTempHome(test, 'lathe-colour-range-');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const ffmpeg = (...args) => run('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args]);

const SIZE = 64;     // square input: side-by-side eyes of 180x180 degrees, or one fisheye
const FRAMES = 5;    // at 5 fps: frame k shows the level k / 4
const level = (k) => k / (FRAMES - 1);
const TOLERANCE = 2;

// What cameras and phones write. `plain` is the format the levels are drawn
// in, `range` the range they are drawn for; every clip carries a BT.709
// colour description, as camera files do.
const INPUTS = [
  {name: 'h264_yuv420p', plain: 'yuv420p', pix: 'yuv420p', range: 'tv', codec: ['-c:v', 'libx264', '-qp', '0']},
  {name: 'h264_yuvj420p', plain: 'yuv420p', pix: 'yuvj420p', range: 'pc', codec: ['-c:v', 'libx264', '-qp', '0']},
  {name: 'vp9_yuv420p_pc', plain: 'yuv420p', pix: 'yuv420p', range: 'pc',
   codec: ['-c:v', 'libvpx-vp9', '-lossless', '1', '-deadline', 'realtime', '-cpu-used', '8']},
  {name: 'h264_yuv422p', plain: 'yuv422p', pix: 'yuv422p', range: 'tv', codec: ['-c:v', 'libx264', '-qp', '0']},
  {name: 'h264_yuvj422p', plain: 'yuv422p', pix: 'yuvj422p', range: 'pc', codec: ['-c:v', 'libx264', '-qp', '0']},
  {name: 'hevc_yuv420p10le', plain: 'yuv420p10le', pix: 'yuv420p10le', range: 'tv',
   codec: ['-c:v', 'libx265', '-x265-params', 'lossless=1:log-level=error']},
  {name: 'hevc_yuv420p10le_pc', plain: 'yuv420p10le', pix: 'yuv420p10le', range: 'pc',
   codec: ['-c:v', 'libx265', '-x265-params', 'lossless=1:log-level=error']},
  {name: 'hevc_yuv422p10le_pc', plain: 'yuv422p10le', pix: 'yuv422p10le', range: 'pc',
   codec: ['-c:v', 'libx265', '-x265-params', 'lossless=1:log-level=error']},
  {name: 'prores_yuv422p10le', plain: 'yuv422p10le', pix: 'yuv422p10le', range: 'tv', codec: ['-c:v', 'prores_ks'],
   ext: 'mov'},
];

// The code of level p in an 8-bit picture of the given range.
const code8 = (p, range) => Math.round(range === 'pc' ? 255 * p : 16 + 219 * p);

function makeInput(c) {
  const depth = c.plain.includes('10le') ? 10 : 8;
  const scale = 2 ** (depth - 8);
  const lum = c.range === 'pc' ? `${2 ** depth - 1}*N/${FRAMES - 1}` : `${scale}*(16+219*N/${FRAMES - 1})`;
  const r = c.range === 'pc' ? 'full' : 'limited';
  const out = file(`${c.name}.${c.ext || 'mp4'}`);
  // The explicit scale keeps the drawn codes: left to itself ffmpeg would
  // take the drawing for limited range and stretch it into a YUVJ format.
  ffmpeg('-f', 'lavfi', '-i', `nullsrc=s=${SIZE}x${SIZE}:r=5:d=${FRAMES / 5},format=${c.plain},` +
         `geq=lum='${lum}':cb=${128 * scale}:cr=${128 * scale},scale=in_range=${r}:out_range=${r},format=${c.pix}`,
         '-g', '1', '-colorspace', 'bt709', '-color_primaries', 'bt709', '-color_trc', 'bt709',
         '-color_range', c.range, ...c.codec, '-pix_fmt', c.pix, out);
  return out;
}

function stream(p) {
  return JSON.parse(run('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_streams', '-of', 'json', p])).streams[0];
}

// YMIN and YMAX of every frame of `p` inside each rectangle, by signalstats,
// in one run: [rectangle][frame] = [min, max].
function lumaRanges(p, boxes) {
  const chains = boxes.map(([x, y, w, h], i) => `[in${i}]crop=${w}:${h}:${x}:${y},signalstats[out${i}]`);
  const out = run('ffprobe', ['-v', 'error', '-f', 'lavfi',
                              `movie=${p},split=${boxes.length}${boxes.map((b, i) => `[in${i}]`).join('')};${chains.join(';')}`,
                              '-show_entries', 'frame=stream_index:frame_tags=lavfi.signalstats.YMIN,lavfi.signalstats.YMAX',
                              '-of', 'csv=p=0']);
  const ranges = boxes.map(() => []);
  for (const line of out.trim().split('\n')) {
    const [index, min, max] = line.split(',').map(Number);
    ranges[index].push([min, max]);
  }
  return ranges;
}

// The middle quarter (in width and height) of each eye of a width x height
// picture: away from seams, poles, lens edges and what the input does not
// cover.
function eyeMiddles(width, height, layout) {
  const eyes = layout === 'tb' ? [[0, 0, width, height / 2], [0, height / 2, width, height / 2]] :
      layout === 'lr' ? [[0, 0, width / 2, height], [width / 2, 0, width / 2, height]] : [[0, 0, width, height]];
  return eyes.map(([x, y, w, h]) => [x + 3 * w / 8, y + 3 * h / 8, w / 4, h / 4].map(Math.round));
}

// The four processors as the shell asks for them, with the layout of their
// output; the stitch runs the same clip as both lenses.
const PROCESSORS = [
  {name: 'scale_resized', layout: 'mono', inputs: 1,
   options: {processor_type: 'TYPE_SCALE', scale_frame_processor_options: {output_width: SIZE / 2, output_height: SIZE / 2}}},
  {name: 'scale_same_size', layout: 'mono', inputs: 1,
   options: {processor_type: 'TYPE_SCALE', scale_frame_processor_options: {output_width: SIZE, output_height: SIZE}}},
  {name: 'reprojection', layout: 'tb', inputs: 1,
   options: {processor_type: 'TYPE_DIOPTRA', dioptra_frame_processor_options: {
     projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'},
     output_width: SIZE, output_height: SIZE, output_stereo_mode: 'STEREO_MODE_TOP_BOTTOM',
     output_projection_type: 'PROJECTION_TYPE_EQUIRECT', crop_mode: 'CROP_MODE_360'}}},
  {name: 'stitch', layout: 'lr', inputs: 2,
   options: {processor_type: 'TYPE_STITCH', stitch_frame_processor_options: {
     camera_profile: 'CAMERA_PROFILE_ZCAM_K1PRO_30FPS', output_width: 2 * SIZE, output_height: SIZE,
     output_stereo_mode: 'STEREO_MODE_LEFT_RIGHT', output_crop_mode: 'CROP_MODE_180'}}},
];

const status = (id) => decode('GetJobStatusResponse', mod.getJobStatus(encode('GetJobStatusRequest', {job_id: id}))).job_status;

async function transcode(inputs, output, processor) {
  const answer = decode('AddTranscodeJobResponse', mod.addTranscodeJob(encode('AddTranscodeJobRequest', {
    input_video_paths: inputs, output_video_path: output,
    user_flow: inputs.length === 2 ? 'USER_FLOW_VIDEO_STITCH' : 'USER_FLOW_VIDEO_CONVERT',
    frame_processor_options: processor,
    encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264', video_quality_profile: 'CODEC_QUALITY_PROFILE_HIGH'}})));
  assert.ok(answer.status.success, answer.status.error_detail);
  for (;;) {
    const s = status(answer.job_status.job_id);
    if (s.job_status !== 'STATUS_QUEUED' && s.job_status !== 'STATUS_PROCESSING') return s;
    await sleep(5);
  }
}

function preview(inputs, processor, position) {
  return new Promise((resolve) => {
    const queued = decode('GetFramePreviewResponse', mod.getFramePreview(encode('GetFramePreviewRequest', {
      input_video_paths: inputs, position, max_output_width: SIZE, max_output_height: SIZE,
      ...(processor ? {frame_processor_options: processor} : {})}), (bytes) => resolve(decode('GetFramePreviewResponse', bytes))));
    assert.ok(queued.status.success, queued.status.error_detail);
  });
}

const inputs = INPUTS.map((c) => ({...c, path: makeInput(c)}));

test('the input clips are what they claim (ffprobe)', () => {
  for (const c of inputs) {
    const s = stream(c.path);
    assert.deepEqual([s.pix_fmt, s.color_range], [c.pix, c.range], c.name);
  }
});

test('every processor keeps white, black and the greys of every format and range (signalstats)', async () => {
  for (const p of PROCESSORS) {
    for (const c of inputs) {
      const what = `${p.name} of ${c.name}`;
      const out = file(`${p.name}_${c.name}.mp4`);
      const job = await transcode(Array(p.inputs).fill(c.path), out, p.options);
      assert.equal(job.job_status, 'STATUS_COMPLETED', `${what}: ${JSON.stringify(job.status)}`);
      const s = stream(out);
      // Converted once, at the encoder, into the range players read right.
      // An H.264 stream without a colour description leaves its range
      // unsignalled, which the standard defines as limited.
      assert.ok([undefined, 'tv', 'unknown'].includes(s.color_range), `${what}: ${s.color_range}`);
      const boxes = eyeMiddles(s.width, s.height, p.layout);
      lumaRanges(out, boxes).forEach((frames, eye) => {
        const box = boxes[eye];
        assert.equal(frames.length, FRAMES, what);
        frames.forEach(([min, max], k) => {
          const want = code8(level(k), 'tv');
          assert.ok(Math.abs(min - want) <= TOLERANCE && Math.abs(max - want) <= TOLERANCE,
                    `${what}, frame ${k} in ${box}: Y ${min}..${max}, want ${want} (${s.color_range})`);
        });
      });
      fs.rmSync(out);
    }
  }
});

test('previews are full-range JPEGs of the same picture, with and without a processor (signalstats)', async () => {
  const kinds = [{name: 'no processor', layout: 'mono', inputs: 1, options: null}, ...PROCESSORS.filter((p) => p.name !== 'scale_same_size')];
  for (const p of kinds) {
    for (const c of inputs) {
      // Every frame is a key frame: the middle of frame k's time shows frame
      // k. The ends of the ramp show a wrong range best.
      for (const k of [0, FRAMES - 1]) {
        const what = `${p.name} preview of ${c.name}, frame ${k}`;
        const answer = await preview(Array(p.inputs).fill(c.path), p.options, (k + 0.5) / FRAMES);
        assert.ok(answer.status.success, `${what}: ${answer.status.error_detail}`);
        const jpeg = file('preview.jpg');
        fs.writeFileSync(jpeg, Buffer.from(answer.preview.jpeg_data, 'base64'));
        const boxes = eyeMiddles(answer.preview.width, answer.preview.height, p.layout);
        // One encoder writes every preview: its range is read once.
        if (c === inputs[0] && k === 0) assert.equal(stream(jpeg).color_range, 'pc', what);
        lumaRanges(jpeg, boxes).forEach(([[min, max]], eye) => {
          const want = code8(level(k), 'pc');
          assert.ok(Math.abs(min - want) <= TOLERANCE && Math.abs(max - want) <= TOLERANCE,
                    `${what} in ${boxes[eye]}: Y ${min}..${max}, want ${want}`);
        });
      }
    }
  }
});

// Smooth detailed colour content in the formats cameras write, each processor's
// output against ffmpeg's own conversion of the same input: its scale filter
// at the same size, its v360 filter for the reprojection (compared in the
// middle of the top eye, where both sample the input alike), the stitch's
// lenses each turned back into its eye by v360. Y, U and V PSNR by ffmpeg's
// psnr filter.
const CAMERA = [
  {name: 'h264_yuv422p', pix: 'yuv422p', codec: ['-c:v', 'libx264', '-qp', '0']},
  {name: 'h264_yuvj422p', pix: 'yuvj422p', codec: ['-c:v', 'libx264', '-qp', '0']},
  {name: 'hevc_yuv420p10le', pix: 'yuv420p10le', codec: ['-c:v', 'libx265', '-x265-params', 'lossless=1:log-level=error']},
  {name: 'prores_yuv422p10le', pix: 'yuv422p10le', codec: ['-c:v', 'prores_ks'], ext: 'mov'},
];
const DETAIL = 128;
const LENS_FOV = 200;  // degrees across each fisheye image
const LENS_FOCAL = DETAIL / (LENS_FOV * Math.PI / 180);  // its pixels per radian

// Y, U and V PSNR of `ours` (through the filter `crop`) against `input`
// through the filter chain `reference`.
function psnr(ours, crop, input, reference) {
  const r = require('node:child_process').spawnSync('ffmpeg', [
    '-nostdin', '-i', ours, '-i', input, '-lavfi', `[0]${crop}[o];[1]${reference}[r];[o][r]psnr`, '-f', 'null', '-'],
  {encoding: 'utf8'});
  const m = r.stderr.match(/PSNR y:([0-9.]+|inf) u:([0-9.]+|inf) v:([0-9.]+|inf)/);
  assert.ok(m, r.stderr);
  return m.slice(1, 4).map((v) => (v === 'inf' ? Infinity : Number(v)));
}

test('camera formats convert as ffmpeg converts them (Y/U/V PSNR)', async () => {
  // Side-by-side eyes of DETAIL x DETAIL over 180 degrees; the top-bottom
  // panorama keeps their density, so that neither side resamples more
  // coarsely than the other.
  const [w, h] = [2 * DETAIL, DETAIL];
  const topEyeMiddle = `crop=${w / 4}:${h / 4}:${3 * w / 8}:${3 * h / 8}`;
  const cases = [
    {name: 'scale_resized', crop: 'null', min: 42,
     processor: {processor_type: 'TYPE_SCALE', scale_frame_processor_options: {output_width: w / 2, output_height: h / 2}},
     reference: `scale=${w / 2}:${h / 2}:flags=bilinear:out_range=tv,format=yuv420p`},
    {name: 'scale_same_size', crop: 'null', min: 42,
     processor: {processor_type: 'TYPE_SCALE', scale_frame_processor_options: {output_width: w, output_height: h}},
     reference: 'scale=out_range=tv,format=yuv420p'},
    // v360 places subsampled chroma a little differently.
    {name: 'reprojection', crop: topEyeMiddle, min: 36,
     processor: {processor_type: 'TYPE_DIOPTRA', dioptra_frame_processor_options: {
       ...PROCESSORS[2].options.dioptra_frame_processor_options, output_width: w, output_height: 2 * h}},
     reference: 'scale=out_range=tv,format=yuv420p,' +
         `v360=input=hequirect:output=e:in_stereo=sbs:out_stereo=tb:interp=linear:w=${w}:h=${h},` + topEyeMiddle},
    // Both lenses see the same fisheye clip; the left eye's middle against
    // v360 turning the lens back into a panorama (its 180 degrees in front
    // are the middle half).
    {name: 'stitch', clip: 'fisheye', crop: `crop=${h / 4}:${h / 4}:${3 * h / 8}:${3 * h / 8}`, min: 32,
     processor: {processor_type: 'TYPE_STITCH', stitch_frame_processor_options: {
       calibration: {left_calibration: fisheyeView(0, 0, h, LENS_FOCAL), right_calibration: fisheyeView(1, 0, h, LENS_FOCAL)},
       output_width: 4 * h, output_height: h, output_stereo_mode: 'STEREO_MODE_LEFT_RIGHT', output_crop_mode: 'CROP_MODE_180'}},
     reference: 'scale=out_range=tv,format=yuv420p,' +
         `v360=input=fisheye:ih_fov=${LENS_FOV}:iv_fov=${LENS_FOV}:output=e:w=${2 * h}:h=${h}:interp=linear,` +
         `crop=${h / 4}:${h / 4}:${h / 2 + 3 * h / 8}:${3 * h / 8}`},
  ];
  const smooth = "geq=lum='128+60*sin(X/7+T*3)*cos(Y/5)+30*sin((X+2*Y)/13)':cb='128+50*sin(X/11+Y/17)':" +
      "cr='128+50*cos(Y/9-X/13+T)'";
  for (const c of CAMERA) {
    const clips = {
      sbs: file(`detail_${c.name}.${c.ext || 'mp4'}`),
      fisheye: file(`detail_fisheye_${c.name}.${c.ext || 'mp4'}`),
    };
    ffmpeg('-f', 'lavfi', '-i', `nullsrc=size=${w}x${h}:rate=5:duration=0.6,format=yuv444p,${smooth}`,
           '-g', '1', ...c.codec, '-pix_fmt', c.pix, clips.sbs);
    ffmpeg('-f', 'lavfi', '-i', `nullsrc=size=${4 * h}x${2 * h}:rate=5:duration=0.6,format=yuv444p,${smooth},` +
           `v360=input=e:output=fisheye:h_fov=${LENS_FOV}:v_fov=${LENS_FOV}:w=${h}:h=${h}:interp=cubic`,
           '-g', '1', ...c.codec, '-pix_fmt', c.pix, clips.fisheye);
    const input = clips.sbs;
    for (const p of cases) {
      const what = `${p.name} of ${c.name}`;
      const out = file(`detail_${p.name}_${c.name}.mp4`);
      const source = clips[p.clip || 'sbs'];
      const job = await transcode(Array(p.clip ? 2 : 1).fill(source), out, p.processor);
      assert.equal(job.job_status, 'STATUS_COMPLETED', `${what}: ${JSON.stringify(job.status)}`);
      const db = psnr(out, p.crop, source, p.reference);
      assert.ok(db.every((v) => v >= p.min), `${what}: Y/U/V PSNR ${db} dB`);
      fs.rmSync(out);
    }
    const answer = await preview([input], cases[0].processor, 0.5);
    assert.ok(answer.status.success, answer.status.error_detail);
    const jpeg = file('detail_preview.jpg');
    fs.writeFileSync(jpeg, Buffer.from(answer.preview.jpeg_data, 'base64'));
    const db = psnr(jpeg, 'null', input, `select=eq(n\\,1),scale=${w / 4}:${h / 4}:flags=bilinear:out_range=pc,format=yuvj420p`);
    // A JPEG of quality 80 keeps less of the chroma.
    assert.ok(db.every((v) => v >= 30), `preview of ${c.name}: Y/U/V PSNR ${db} dB`);
  }
});
