'use strict';
// getVideoInfo through the Node module on clips made here with ffmpeg's
// lavfi sources, spherical metadata written by the module's own injection
// job and camera motion added by the test tool; every answer is compared
// with what ffprobe reads of the same file.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {execFileSync} = require('node:child_process');

const {modulePath, encode, decode, addCammTrackTool} = require('./support/lathe');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-videoinfo-'));
process.env.HOME = dir;
delete process.env.XDG_CONFIG_HOME;
delete process.env.DIOPTRA_LATHE_USAGE_LOG_SERVER;
delete process.env.DIOPTRA_LATHE_VERSION_SERVER;
const mod = require(modulePath);
test.after(() => fs.rmSync(dir, {recursive: true, force: true}));

const run = (cmd, args) => execFileSync(cmd, args, {encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore']});
const file = (name) => path.join(dir, name);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function ffmpeg(name, args) {
  run('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args, file(name)]);
  return file(name);
}

function getVideoInfo(p) {
  return new Promise((resolve) => {
    const immediate = mod.getVideoInfo(encode('GetVideoInfoRequest', {input_video_path: p}),
                                       (bytes) => resolve(decode('GetVideoInfoResponse', bytes)));
    assert.equal(immediate, undefined);
  });
}

async function inject(input, output, stereo, fovX, fovY) {
  const answer = decode('AddInjectMetadataJobResponse', mod.addInjectMetadataJob(encode('AddInjectMetadataJobRequest', {
    input_video_path: input, output_video_path: output,
    projection_parameters: {equirect_fov: {fov_x: fovX, fov_y: fovY}, stereo_mode: stereo}})));
  assert.ok(answer.status.success, answer.status.error_detail);
  for (;;) {
    const s = decode('GetJobStatusResponse', mod.getJobStatus(
        encode('GetJobStatusRequest', {job_id: answer.job_status.job_id}))).job_status;
    if (s.job_status !== 'STATUS_QUEUED' && s.job_status !== 'STATUS_PROCESSING') {
      assert.equal(s.job_status, 'STATUS_COMPLETED', JSON.stringify(s));
      return output;
    }
    await sleep(10);
  }
}

function probe(p) {
  const {streams} = JSON.parse(run('ffprobe', ['-v', 'error', '-show_streams', '-of', 'json', p]));
  const video = streams.find((s) => s.codec_type === 'video');
  const side = Object.fromEntries((video.side_data_list || []).map((d) => [d.side_data_type, d]));
  return {video, side, camm: streams.some((s) => s.codec_tag_string === 'camm')};
}

// The full-panorama size at the density of one eye, from ffprobe's reading
// of the frame size, the stereo packing and the projection bounds.
function expectedOptimal({video, side}) {
  const mapping = side['Spherical Mapping'];
  if (!mapping) return [0, 0];
  const packing = (side['Stereo 3D'] || {}).type;
  const eyeW = packing === 'side by side' ? Math.floor(video.width / 2) : video.width;
  const eyeH = packing === 'top and bottom' ? Math.floor(video.height / 2) : video.height;
  // ffprobe gives the bounds as pixels of the panorama around this frame.
  const b = (k) => mapping[k] || 0;  // absent for an uncropped panorama
  const x = video.width / (video.width + b('bound_left') + b('bound_right'));
  const y = video.height / (video.height + b('bound_top') + b('bound_bottom'));
  const ppd = Math.max(eyeH / (y * 180), eyeW / (x * 360));
  const r = Math.round(ppd * 90);
  return [4 * r, 2 * r];
}

const STEREO = {'side by side': 'STEREO_MODE_LEFT_RIGHT', 'top and bottom': 'STEREO_MODE_TOP_BOTTOM', '2D': 'STEREO_MODE_MONO'};

test('getVideoInfo equals ffprobe for a table of inputs', async () => {
  const x264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-movflags', '+faststart'];
  const sbs = ffmpeg('sbs.mp4', ['-f', 'lavfi', '-i', 'testsrc=duration=0.5:size=256x128:rate=25', ...x264]);
  const tb = ffmpeg('tb_big.mp4', ['-f', 'lavfi', '-i', 'testsrc=duration=0.04:size=3840x1920:rate=25', ...x264]);
  const moving = ffmpeg('camm.mp4', ['-f', 'lavfi', '-i', 'testsrc=duration=0.4:size=128x64:rate=25', ...x264]);
  run(addCammTrackTool, [moving, '10']);
  const clips = [
    {name: 'flat 29.97', p: ffmpeg('flat.mp4', ['-f', 'lavfi', '-i', 'testsrc=duration=1:size=96x48:rate=30000/1001',
                                                 '-c:v', 'libx264', '-pix_fmt', 'yuv420p'])},
    {name: 'prores', p: ffmpeg('prores.mov', ['-f', 'lavfi', '-i', 'testsrc=duration=0.4:size=80x40:rate=10',
                                              '-c:v', 'prores_ks'])},
    {name: 'side-by-side 180', p: await inject(sbs, file('sbs_180.mp4'), 'STEREO_MODE_LEFT_RIGHT', 180, 180)},
    // Each eye 3840x960 over 180x180 degrees: 7680x3840.
    {name: 'top-bottom 180, 4K', p: await inject(tb, file('tb_180.mp4'), 'STEREO_MODE_TOP_BOTTOM', 180, 180),
     optimal: [7680, 3840]},
    {name: 'camera motion', p: moving},
    {name: 'camera motion, 360', p: await inject(moving, file('camm_360.mp4'), 'STEREO_MODE_TOP_BOTTOM', 360, 180)},
  ];
  for (const {name, p, optimal} of clips) {
    const answer = await getVideoInfo(p);
    assert.ok(answer.status.success, `${name}: ${answer.status.error_detail}`);
    const info = answer.video_info;
    const seen = probe(p);
    const {video, side} = seen;
    assert.equal(info.file_path, p, name);
    assert.equal(info.width, video.width, name);
    assert.equal(info.height, video.height, name);
    const [num, den] = video.r_frame_rate.split('/').map(Number);
    assert.ok(Math.abs(info.framerate - num / den) < 1e-9, `${name}: ${info.framerate} vs ${video.r_frame_rate}`);
    assert.ok(Math.abs(info.duration_ms - Number(video.duration) * 1000) <= 1, `${name}: ${info.duration_ms} vs ${video.duration}`);
    assert.equal(info.video_bitrate, Number(video.bit_rate || 0), name);
    const mapping = side['Spherical Mapping'];
    assert.equal(info.projection_type, mapping ? 'PROJECTION_TYPE_EQUIRECT' : 'PROJECTION_TYPE_UNSPECIFIED', name);
    assert.equal(info.stereo_mode, mapping ? STEREO[(side['Stereo 3D'] || {type: '2D'}).type] : 'STEREO_MODE_UNSPECIFIED', name);
    assert.deepEqual([info.optimal_equirect_width, info.optimal_equirect_height], expectedOptimal(seen), name);
    if (optimal) assert.deepEqual([info.optimal_equirect_width, info.optimal_equirect_height], optimal, name);
    assert.equal(seen.camm, name.startsWith('camera motion'), `${name}: the track as ffprobe sees it`);
    assert.equal(info.has_motion_metadata, seen.camm, name);
  }
});

test('getVideoInfo answers a failure through the callback, and sees a rewritten file', async () => {
  for (const p of [file('missing.mp4'), dir]) {
    const answer = await getVideoInfo(p);
    assert.equal(answer.status.success, false, p);
    assert.ok(answer.status.error_detail.length > 0);
    assert.equal(answer.video_info, null, p);
  }
  const p = ffmpeg('rewritten.mp4', ['-f', 'lavfi', '-i', 'testsrc=duration=0.2:size=64x32:rate=10', '-c:v', 'libx264']);
  assert.equal((await getVideoInfo(p)).video_info.width, 64);
  const {mtime} = fs.statSync(p);
  ffmpeg('rewritten.mp4', ['-f', 'lavfi', '-i', 'testsrc=duration=0.2:size=96x32:rate=10', '-c:v', 'libx264']);
  // The same modification time to the second: only the size and the
  // sub-second part tell the versions apart.
  fs.utimesSync(p, mtime, new Date(Math.floor(mtime.getTime() / 1000) * 1000 + 1));
  assert.equal((await getVideoInfo(p)).video_info.width, 96);
});
