'use strict';
// A queued call runs in the working folder it was called from, which it
// holds from the call: moved meanwhile (`mv a a-moved`), the folder still
// gets the call's outputs, made from its own input; removed, the call fails
// naming the input as given and the folder; and a new folder made at the
// old path, with another `in.mp4`, is never read or written. An injection
// and a conversion are queued behind a conversion that holds the queue,
// then the folder is changed under them; on both roads (a job process, and
// the host itself where the job program is missing). Judged by md5 of the
// injection against the same call made with absolute paths, ffprobe of the
// conversion (the other clip has another size and length), and listings.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawnSync} = require('node:child_process');

const {conversionRoads, probeVideo, run, stereoPhoto} = require('./support/lathe');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-caller-folder-'));
fs.chmodSync(dir, 0o755);
test.after(() => fs.rmSync(dir, {recursive: true, force: true}));
const file = (name) => path.join(dir, name);
const md5 = (p) => require('node:crypto').createHash('md5').update(fs.readFileSync(p)).digest('hex');
const listing = (folder) => fs.readdirSync(folder).sort();

const clip = (name, seconds, size) => {
  run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc=duration=${seconds}:size=${size}:rate=24`,
                 '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', file(name)]);
  return file(name);
};
const chosen = clip('chosen.mp4', 0.5, '320x160');
const other = clip('other.mp4', 1, '240x240');
const longClip = clip('long.mp4', 6, '320x160');
const photo = stereoPhoto(file);
const roads = conversionRoads(dir);

const scale = (input, output) => ({
  input_video_paths: [input], output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
  frame_processor_options: {processor_type: 'TYPE_SCALE', scale_frame_processor_options: {output_width: 160, output_height: 160}},
  encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264', video_quality_profile: 'CODEC_QUALITY_PROFILE_LOW'}});
const inject = (input, output) => ({
  input_video_path: input, output_video_path: output,
  projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'}});

// A host of its own (support/context_child.js): its answers and its log.
function host(road, steps) {
  const home = fs.mkdtempSync(path.join(dir, 'home-'));
  const r = spawnSync(process.execPath, [path.join(__dirname, 'support', 'context_child.js'),
                                         JSON.stringify({module: road.module, steps})],
                      {encoding: 'utf8', cwd: dir, env: {...process.env, HOME: home}, timeout: 180000});
  assert.equal(r.status, 0, `the host ended ${r.status} ${r.signal}: ${r.stderr}`);
  return {answers: r.stdout.trim().split('\n').map((l) => JSON.parse(l)), log: r.stderr};
}

// The chosen clip injected with absolute paths: the md5 a call made in the
// chosen folder must give.
let injected;
test.before(() => {
  const {answers, log} = host(roads[0], [{op: 'inject', request: inject(chosen, file('reference.mp4'))}, {op: 'finish'}]);
  assert.equal(answers[1].statuses[0].job_status, 'STATUS_COMPLETED', log);
  injected = md5(file('reference.mp4'));
});

// What becomes of the caller's folder `a` while its calls wait in the queue
// (`moved`: where it is then, if anywhere), and whether a new folder with
// another in.mp4 is made at its old path.
const CHANGES = [
  {name: 'moved', moved: true, replaced: false},
  {name: 'moved, a new folder of its name made', moved: true, replaced: true},
  {name: 'removed', moved: false, replaced: false},
  {name: 'removed, a new folder of its name made', moved: false, replaced: true},
];

let cases = 0;
for (const road of roads) {
  for (const change of CHANGES) {
    test(`queued calls, their folder ${change.name}, ${road.name}`, () => {
      const a = file(`a-${++cases}`);
      const moved = `${a}-moved`;
      fs.mkdirSync(a);
      fs.copyFileSync(chosen, path.join(a, 'in.mp4'));
      const meanwhile = change.moved
        ? [{op: 'fs', call: 'renameSync', args: [a, moved]}]
        : [{op: 'fs', call: 'rmSync', args: [a, {recursive: true}]}];
      if (change.replaced) {
        meanwhile.push({op: 'fs', call: 'mkdirSync', args: [a]}, {op: 'fs', call: 'copyFileSync', args: [other, path.join(a, 'in.mp4')]});
      }
      const {answers, log} = host(road, [
        {op: 'transcode', request: scale(longClip, file(`hold-${cases}.mp4`))},
        {op: 'chdir', to: a},
        {op: 'inject', request: inject('in.mp4', 'vr.mp4')},
        {op: 'transcode', request: scale('in.mp4', 'scaled.mp4')},
        {op: 'chdir', to: dir},
        ...meanwhile,
        {op: 'finish'}]);
      const [hold, injection, conversion] = answers[answers.length - 1].statuses;
      assert.equal(hold.job_status, 'STATUS_COMPLETED', `${JSON.stringify(hold)}\n${log}`);
      if (change.moved) {
        for (const s of [injection, conversion]) assert.equal(s.job_status, 'STATUS_COMPLETED', `${JSON.stringify(s)}\n${log}`);
        assert.deepEqual(listing(moved), ['in.mp4', 'scaled.mp4', 'vr.mp4'], 'the moved folder holds the outputs');
        assert.equal(md5(path.join(moved, 'vr.mp4')), injected, 'the chosen clip injected');
        assert.deepEqual(probeVideo(path.join(moved, 'scaled.mp4')), {width: 160, height: 80, frames: 12}, 'the chosen clip converted');
      } else {
        for (const s of [injection, conversion]) {
          assert.equal(s.job_status, 'STATUS_FAILED', `${JSON.stringify(s)}\n${log}`);
          assert.equal(s.status.error_code, 'FILE_READ_ERROR', JSON.stringify(s));
          assert.equal(s.status.error_detail, `Cannot read in.mp4: the working folder ${a} no longer exists`);
        }
      }
      if (change.replaced) {
        assert.deepEqual(listing(a), ['in.mp4'], 'the new folder is left alone');
        assert.equal(md5(path.join(a, 'in.mp4')), md5(other));
      } else {
        assert.equal(fs.existsSync(a), false);
      }
    });
  }
}

// A photo call made from a folder removed before the call: refused naming
// its input and the folder; one whose paths are all absolute is served.
for (const road of roads) {
  test(`photo calls from a removed working folder, ${road.name}`, () => {
    const a = file(`gone-${++cases}`);
    fs.mkdirSync(a);
    fs.copyFileSync(photo, path.join(a, 'in.jpg'));
    const absolute = file(`absolute-${cases}.jpg`);
    const {answers, log} = host(road, [
      {op: 'chdir', to: a},
      {op: 'fs', call: 'rmSync', args: [a, {recursive: true}]},
      {op: 'photo', fn: 'convertStereoPhoto', fields: {input_file: 'in.jpg', output_file: 'out.jpg', jpeg_quality: 80}},
      {op: 'photo', fn: 'convertStereoPhoto', fields: {input_file: photo, output_file: 'out.jpg', jpeg_quality: 80}},
      {op: 'photo', fn: 'convertStereoPhoto', fields: {input_file: photo, output_file: absolute, jpeg_quality: 80}}]);
    const [, , relative, relativeOut, whole] = answers;
    assert.equal(relative.success, false, log);
    assert.equal(relative.error_code, 'FILE_READ_ERROR');
    assert.equal(relative.error_detail, `Cannot read in.jpg: the working folder ${a} no longer exists`);
    assert.equal(relativeOut.error_code, 'FILE_WRITE_ERROR');
    assert.equal(relativeOut.error_detail, `Cannot write out.jpg: the working folder ${a} no longer exists`);
    assert.ok(whole.success, `${whole.error_detail}\n${log}`);
    assert.equal(spawnSync('exiftool', ['-s3', '-FileType', absolute], {encoding: 'utf8'}).stdout.trim(), 'JPEG');
  });
}

// What an injection answers where it cannot write: the output as the user
// gave it and the cause in the user's words, never the engine's writer nor
// a hidden name; a file that can be read but not written is refused as a
// write. Each case is a host of its own in a folder of its own (`how`: the
// host's user, or a limit on the size of the files it writes).
const NOBODY = 65534;
const longName = `${'n'.repeat(300)}.mp4`;
const MESSAGES = [
  {name: 'a name too long for the folder', input: 'in.mp4', output: longName,
   code: 'FILE_WRITE_ERROR', detail: () => `Cannot write video file: ${longName}: File name too long`},
  {name: 'a copy beyond the size limit of the writer', input: 'in.mp4', output: 'vr.mp4',
   how: {fsize: Math.floor(fs.statSync(chosen).size / 2)},
   code: 'FILE_WRITE_ERROR', detail: () => 'Cannot write video file: vr.mp4: File too large'},
  {name: 'in place, a file the user may read but not write', input: 'in.mp4', output: 'in.mp4', how: {uid: NOBODY},
   code: 'FILE_WRITE_ERROR', detail: () => 'Cannot write video file: in.mp4: Permission denied'},
  {name: 'the working folder removed, the input given whole', input: () => chosen, output: 'vr.mp4', removed: true,
   code: 'FILE_WRITE_ERROR', detail: (a) => `Cannot write vr.mp4: the working folder ${a} no longer exists`},
];

for (const c of MESSAGES) {
  test(`injection answers: ${c.name}`, (t) => {
    if (c.how && c.how.uid !== undefined && process.getuid() !== 0) return t.skip('needs root to run a host as another user');
    const a = file(`messages-${++cases}`);
    fs.mkdirSync(a);
    fs.chmodSync(a, 0o755);
    fs.copyFileSync(chosen, path.join(a, 'in.mp4'));
    const before = md5(path.join(a, 'in.mp4'));
    const home = fs.mkdtempSync(path.join(dir, 'home-'));
    fs.chmodSync(home, 0o755);
    if (c.how && c.how.uid !== undefined) fs.chownSync(home, c.how.uid, c.how.uid);
    const input = typeof c.input === 'function' ? c.input() : c.input;
    const steps = [{op: 'chdir', to: a}, {op: 'inject', request: inject(input, c.output)},
                   ...(c.removed ? [{op: 'chdir', to: dir}, {op: 'fs', call: 'rmSync', args: [a, {recursive: true}]}] : []),
                   {op: 'finish'}];
    const child = [path.join(__dirname, 'support', 'context_child.js'), JSON.stringify({module: roads[0].module, steps})];
    const limit = c.how && c.how.fsize ? ['prlimit', [`--fsize=${c.how.fsize}`, process.execPath, ...child]] : [process.execPath, child];
    const r = spawnSync(limit[0], limit[1], {encoding: 'utf8', cwd: dir, timeout: 180000, env: {...process.env, HOME: home},
                                             ...(c.how && c.how.uid !== undefined ? {uid: c.how.uid, gid: c.how.uid} : {})});
    assert.equal(r.status, 0, `the host ended ${r.status} ${r.signal}: ${r.stderr}`);
    const answers = r.stdout.trim().split('\n').map((l) => JSON.parse(l));
    const [status] = answers[answers.length - 1].statuses;
    assert.equal(status.job_status, 'STATUS_FAILED', `${JSON.stringify(status)}\n${r.stderr}`);
    assert.equal(status.status.error_code, c.code, JSON.stringify(status));
    assert.equal(status.status.error_detail, c.detail(a));
    if (!c.removed) {
      const left = fs.readdirSync(a).sort();
      assert.deepEqual(left, ['in.mp4'], 'nothing written, no hidden file left');
      assert.equal(md5(path.join(a, 'in.mp4')), before, 'the input as it was');
    }
  });
}
