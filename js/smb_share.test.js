'use strict';
// Every write path on an SMB share: a private Samba server on loopback,
// mounted by smbnetfs as a desktop reaches one (support/smb_share.js). Such a
// mount refuses to rename or remove a file while any descriptor is open on
// it, reports no size (0 blocks), has no hard links, no fallocate and no
// renameat2 flags, and answers a listing of extended attributes with an error
// that fails every call on the mount for seconds. Conversions, both
// injections and the photo calls, through the job process and the engine's
// own process, must complete there and leave nothing beside their outputs;
// settings kept in a folder on the share must reach the next host. Each case
// runs in a Node host of its own (support/user_files_child.js); the files
// are judged on the server's own folder by ffprobe, md5 and exiftool, and
// both listings (the server's and the mount's, hidden names included).
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawn, spawnSync} = require('node:child_process');

const {conversionRoads, decode, probeVideo: probe, run, stereoPhoto, userFilesHost} = require('./support/lathe');
const {startSmbShare} = require('./support/smb_share');

const share = startSmbShare();
test.after(() => share.stop && share.stop());
const skip = share.skip || false;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-smb-test-'));
fs.chmodSync(dir, 0o755);
test.after(() => fs.rmSync(dir, {recursive: true, force: true}));
const file = (name) => path.join(dir, name);

const ffmpeg = (args) => run('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args]);
const sleepMs = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
const md5 = (p) => crypto.createHash('md5').update(fs.readFileSync(p)).digest('hex');
// The video stream's packets, whatever boxes surround them.
const streamMd5 = (p) => run('ffmpeg', ['-nostdin', '-v', 'error', '-i', p, '-map', '0:v', '-c', 'copy', '-f', 'md5', '-']).trim();
function sideData(p) {
  const streams = JSON.parse(run('ffprobe', ['-v', 'error', '-show_streams', '-of', 'json', p])).streams;
  const video = streams.find((s) => s.codec_type === 'video');
  return Object.fromEntries((video.side_data_list || []).map((d) => [d.side_data_type, d]));
}
const exiftool = (p, tags) => JSON.parse(run('exiftool', ['-j', '-n', ...tags, p]))[0];

function clip(name, seconds, size, source) {
  ffmpeg(['-f', 'lavfi', '-i', `${source}=duration=${seconds}:size=${size}:rate=25`, '-c:v', 'libx264',
          '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', file(name)]);
  return file(name);
}
let input;
let earlierVideo;
let earlierPhoto;
let photo;
if (!skip) {
  input = clip('input.mp4', 0.5, '320x320', 'testsrc2');
  // The earlier outputs the user keeps: another picture and size, so that a
  // replacement shows.
  earlierVideo = clip('earlier.mp4', 0.2, '96x48', 'smptebars');
  ffmpeg(['-f', 'lavfi', '-i', 'smptebars=size=64x32', '-frames:v', '1', file('earlier.jpg')]);
  earlierPhoto = file('earlier.jpg');
  photo = stereoPhoto(file);
}

const convertRequest = (output) => ({
  input_video_paths: [input], output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
  frame_processor_options: {processor_type: 'TYPE_SCALE',
                            scale_frame_processor_options: {output_width: 160, output_height: 160}},
  encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264'}});
const injectStep = (from, to) => ({op: 'inject', request: {
  input_video_path: from, output_video_path: to,
  projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'}}});

function converted(p) {
  assert.deepEqual(probe(p), {width: 160, height: 160, frames: probe(input).frames}, p);
}
function injected(p) {
  assert.equal(sideData(p)['Stereo 3D']?.type, 'side by side', p);
  assert.equal(streamMd5(p), streamMd5(input), `${p}: the samples are untouched`);
}
function splitEye(p) {
  const tags = exiftool(p, ['-ImageWidth', '-ImageHeight', '-XMP-GPano:FullPanoWidthPixels']);
  assert.deepEqual([tags.ImageWidth, tags.ImageHeight, tags.FullPanoWidthPixels], [640, 320, 1280], p);
}
function convertedPhoto(p) {
  const tags = exiftool(p, ['-ImageWidth', '-ImageHeight']);
  assert.deepEqual([tags.ImageWidth, tags.ImageHeight], [1280, 1280], p);
}

// Each case: what the user has in its folder on the share before (name ->
// local file copied there through the mount), a file another program holds
// open meanwhile, the host's steps (given the folder through the mount), and
// what the folder holds after (name -> a check of the server's copy).
// Nothing else may be there.
const CASES = [
  {name: 'conversion to a new name', steps: (at) => [{op: 'transcode', request: convertRequest(at('out.mp4'))}],
   after: {'out.mp4': converted}},
  // And the next job, at once: the share must still answer.
  {name: 'conversion over an earlier output, then another', before: () => ({'out.mp4': earlierVideo}),
   steps: (at) => [{op: 'transcode', request: convertRequest(at('out.mp4'))},
                   {op: 'transcode', request: convertRequest(at('next.mp4'))}],
   after: {'out.mp4': converted, 'next.mp4': converted}},
  // The share refuses to rename over a file another program has open (a
  // player showing the earlier export): the copy through the file is left.
  {name: 'conversion over an earlier output a player holds open', before: () => ({'out.mp4': earlierVideo}),
   held: 'out.mp4', steps: (at) => [{op: 'transcode', request: convertRequest(at('out.mp4'))}],
   after: {'out.mp4': converted}},
  {name: 'injection into another file', before: () => ({'in.mp4': input}),
   steps: (at) => [injectStep(at('in.mp4'), at('out.mp4'))],
   after: {'in.mp4': (p) => assert.equal(md5(p), md5(input), 'the input is untouched'), 'out.mp4': injected}},
  {name: 'injection in place', before: () => ({'clip.mp4': input}),
   steps: (at) => [injectStep(at('clip.mp4'), at('clip.mp4'))], after: {'clip.mp4': injected}},
  {name: 'photo split', steps: (at) => [{op: 'photo', fn: 'splitStereoPhoto', fields: {
    input_file: photo, left_eye_output_file: at('left.jpg'), right_eye_output_file: at('right.jpg'),
    metadata_output_file: at('side.bin')}}],
   after: {'left.jpg': splitEye, 'right.jpg': splitEye,
           'side.bin': (p) => assert.equal(decode('MetadataFile', fs.readFileSync(p)).gpano_metadata.full_width, 1280)}},
  {name: 'photo convert to a new name',
   steps: (at) => [{op: 'photo', fn: 'convertStereoPhoto', fields: {input_file: photo, output_file: at('eye.jpg'), jpeg_quality: 80}}],
   after: {'eye.jpg': convertedPhoto}},
  {name: 'photo convert over an earlier output', before: () => ({'eye.jpg': earlierPhoto}),
   steps: (at) => [{op: 'photo', fn: 'convertStereoPhoto', fields: {input_file: photo, output_file: at('eye.jpg'), jpeg_quality: 80}}],
   after: {'eye.jpg': convertedPhoto}},
];

// What went wrong in `answers`, one line per step that did not complete: all
// of them, so that a step failing because an earlier one broke the share
// shows too.
function notCompleted(answers) {
  return answers.map((a, i) => {
    if (a.timeout) return `step ${i}: no answer within the time limit ${JSON.stringify(a)}`;
    const done = a.job_status !== undefined ? a.job_status === 'STATUS_COMPLETED' : a.status && a.status.success;
    return done ? null : `step ${i}: ${a.job_status || ''} ${a.status ? a.status.error_detail : JSON.stringify(a)}`;
  }).filter((line) => line !== null);
}

// A new folder on the share for one case: its path through the mount and on
// the server. An earlier case may have left the mount failing every call for
// a few seconds (its own assertions say so): each case starts on a share that
// answers, so that its verdict is its own.
let folders = 0;
function shareFolder(name) {
  const base = `${++folders}-${name.replace(/[^a-z0-9]+/gi, '-')}`;
  const folder = path.join(share.folder, base);
  for (const start = Date.now(); ;) {
    try {
      fs.mkdirSync(folder);
      break;
    } catch (e) {
      if (e.code !== 'EIO' || Date.now() - start > 15000) throw e;
      sleepMs(200);
    }
  }
  return {folder, server: path.join(share.serverFolder, base)};
}
// Another program holding `p` open for reading (a shell that opens it and
// stays as sleep): a child to kill.
function holdOpen(p) {
  const holder = spawn('/bin/sh', ['-c', 'exec sleep 120 < "$0"', p], {stdio: 'ignore'});
  for (const start = Date.now(); Date.now() - start < 10000; sleepMs(20)) {
    try {
      if (fs.readlinkSync(`/proc/${holder.pid}/fd/0`) === p) return holder;
    } catch {}
  }
  holder.kill('SIGKILL');
  assert.fail(`nothing could hold ${p} open`);
}
// Both listings hold exactly `names`: nothing hidden, partial or moved aside
// stays beside them.
function holdsOnly({folder, server}, names, what) {
  const want = [...names].sort();
  assert.deepEqual(fs.readdirSync(server).sort(), want, `${what}: the server's folder`);
  assert.deepEqual(fs.readdirSync(folder).sort(), want, `${what}: the folder through the mount`);
}

for (const road of skip ? [] : conversionRoads(dir)) {
  test(`${road.name}: every write on an SMB share completes and leaves nothing beside the output`, async (t) => {
    for (const c of CASES) {
      await t.test(c.name, () => {
        const where = shareFolder(`${road.fallback ? 'engine' : 'job'}-${c.name}`);
        const at = (name) => path.join(where.folder, name);
        // Not fs.copyFileSync: its ftruncate through a write-only descriptor
        // fails on this mount (the client answers EIO though it truncated).
        for (const [name, from] of Object.entries(c.before ? c.before() : {})) fs.writeFileSync(at(name), fs.readFileSync(from));
        const steps = c.steps(at);
        const holder = c.held && holdOpen(at(c.held));
        let result;
        try {
          result = userFilesHost(dir, road, steps);
        } finally {
          if (holder) holder.kill('SIGKILL');
        }
        const {answers, log} = result;
        assert.equal(answers.length, steps.length, `${c.name}: the host answered every step\n${log}`);
        assert.deepEqual(notCompleted(answers), [], `${c.name}\n--- the host's log:\n${log.slice(-3000)}`);
        for (const [name, check] of Object.entries(c.after)) check(path.join(where.server, name));
        holdsOnly(where, Object.keys(c.after), c.name);
      });
    }
  });
}
if (skip) test('every write on an SMB share completes and leaves nothing beside the output', {skip}, () => {});

// The settings live in the desktop's configuration folder, which may be on a
// share (a network home): a change reaches the next host whether it was
// written while the host ran or as it exited right after the change.
test('settings in a folder on an SMB share reach the next host', {skip}, async (t) => {
  const cases = [
    {scenario: 'debounce', read: (ui) => ui.directory_config?.last_split_output, want: '/videos/split'},
    {scenario: 'quick', read: (ui) => ui.transcode_config?.codec, want: 'VIDEO_CODEC_ID_DNXHR'},
  ];
  for (const c of cases) {
    await t.test(`written ${c.scenario === 'quick' ? 'as the host exits' : 'while the host runs'}`, () => {
      const where = shareFolder(`settings-${c.scenario}`);
      const host = (scenario) => {
        const home = fs.mkdtempSync(path.join(dir, 'home-'));
        const child = spawnSync(process.execPath, [path.join(__dirname, 'support', 'settings_child.js'), scenario],
                                {env: {...process.env, HOME: home, XDG_CONFIG_HOME: where.folder}, encoding: 'utf8',
                                 stdio: ['ignore', 'pipe', 'pipe'], timeout: 60000});
        assert.equal(child.status, 0, `${scenario}: ${child.stderr}`);
        return {...JSON.parse(child.stdout.trim().split('\n').pop()), log: child.stderr};
      };
      const written = host(c.scenario);
      const {get, getMs} = host('read');
      assert.equal(c.read(get.ui_config ?? {}), c.want,
                   `${JSON.stringify(get)} after ${getMs} ms\n--- the writer's log:\n${written.log}`);
      holdsOnly(where, ['DIOPTRA Lathe'], 'the configuration folder');
      holdsOnly({folder: path.join(where.folder, 'DIOPTRA Lathe'), server: path.join(where.server, 'DIOPTRA Lathe')},
                ['lathe.config'], 'the settings folder');
    });
  }
});
