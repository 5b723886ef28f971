'use strict';
// Every call runs in the working folder and with the file-creation mask its
// caller had when it made the call, whichever process serves it: a job
// process started ahead at the module's load, one reused after an earlier
// call (started in another folder, under another mask), a conversion's
// process started when the queue reaches the job, or the host itself where
// the job program is missing. A host makes a call in folder A under umask
// 022, moves to folder B, sets umask 077 and makes it again, then replaces
// an output of its own in B: each output is in the folder of its call (md5
// of the same call made with absolute paths), with the mode its mask gives,
// a replaced one keeps its mode, and the same-named files waiting in A are
// untouched (md5). Conversions and injections are queued behind a
// conversion that holds the queue, so that they run after the host moved
// on. After a burst of calls, the idle job processes go back to two.
//
// A queued call holds the folder it was called from: moved meanwhile (`mv a
// a-moved`), the folder still gets the call's outputs, made from its own
// input; removed, the call fails naming the input as given and the folder;
// and a new folder made at the old path, with another `in.mp4`, is never
// read or written. Judged by md5 of the injection against the same call
// made with absolute paths, ffprobe of the conversion (the other clip has
// another size and length), and listings.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawnSync} = require('node:child_process');

const {conversionRoads, encode, decode, modulePath, probeVideo, run, stereoPhoto} = require('./support/lathe');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-call-context-'));
fs.chmodSync(dir, 0o755);
test.after(() => fs.rmSync(dir, {recursive: true, force: true}));
const file = (name) => path.join(dir, name);
const md5 = (p) => require('node:crypto').createHash('md5').update(fs.readFileSync(p)).digest('hex');
const modeOf = (p) => fs.statSync(p).mode & 0o777;
let folders = 0;
const newFolder = (name) => {
  const folder = file(`${name}-${++folders}`);
  fs.mkdirSync(folder);
  fs.chmodSync(folder, 0o755);
  return folder;
};

const photo = stereoPhoto(file);
const clip = (name, seconds, size = '320x160') => {
  run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc=duration=${seconds}:size=${size}:rate=24`,
                 '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', file(name)]);
  return file(name);
};
const shortClip = clip('short.mp4', 0.5);
const longClip = clip('long.mp4', 6);
// Another clip, of another size and length, in a new folder at the old path.
const other = clip('other.mp4', 1, '240x240');
const roads = conversionRoads(dir);
const eyes = {left: file('eyes/left.jpg'), right: file('eyes/right.jpg'), side: file('eyes/side.bin')};

const scale = (input, output) => ({
  input_video_paths: [input], output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
  frame_processor_options: {processor_type: 'TYPE_SCALE', scale_frame_processor_options: {output_width: 160, output_height: 160}},
  encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264', video_quality_profile: 'CODEC_QUALITY_PROFILE_LOW'}});
const inject = (input, output) => ({
  input_video_path: input, output_video_path: output,
  projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'}});

// Each call as a host step writing `out(name)` for each of its outputs and
// reading `at(name)` for its input (the test puts it there); how an
// output is judged (md5 against the call made with absolute paths, or
// ffprobe for a conversion, whose encode is not byte-stable); `queued`: a
// job, run by the queue after the host moved on.
const CALLS = [
  {name: 'photo conversion', input: ['in.jpg', photo], outputs: ['conv.jpg'],
   step: (out, at) => ({op: 'photo', fn: 'convertStereoPhoto', fields: {input_file: at('in.jpg'), output_file: out('conv.jpg'), jpeg_quality: 80}})},
  {name: 'photo split', input: ['in.jpg', photo], outputs: ['left.jpg', 'right.jpg'],
   step: (out, at) => ({op: 'photo', fn: 'splitStereoPhoto',
                    fields: {input_file: at('in.jpg'), left_eye_output_file: out('left.jpg'), right_eye_output_file: out('right.jpg')}})},
  {name: 'photo merge', input: ['left-in.jpg', eyes.left], outputs: ['merged.jpg'],
   step: (out, at) => ({op: 'photo', fn: 'mergeStereoPhoto',
                    fields: {left_eye_input_file: at('left-in.jpg'), right_eye_input_file: eyes.right,
                             metadata_input_file: eyes.side, output_file: out('merged.jpg')}})},
  {name: 'metadata injection', input: ['in.mp4', shortClip], outputs: ['vr.mp4'], queued: true,
   step: (out, at) => ({op: 'inject', request: inject(at('in.mp4'), out('vr.mp4'))})},
  {name: 'conversion', input: ['in.mp4', shortClip], outputs: ['scaled.mp4'], queued: true, probe: true,
   step: (out, at) => ({op: 'transcode', request: scale(at('in.mp4'), out('scaled.mp4'))})},
];

// A host of its own on `road` running `steps` (support/context_child.js):
// the answers, one per step, and its log.
// `as`: the host's user (`uid`), or a limit on the size of the files it
// writes (`fsize`).
function host(road, steps, as = {}) {
  const home = fs.mkdtempSync(path.join(dir, 'home-'));
  fs.chmodSync(home, 0o755);
  if (as.uid !== undefined) fs.chownSync(home, as.uid, as.uid);
  const child = [path.join(__dirname, 'support', 'context_child.js'), JSON.stringify({module: road.module, steps})];
  const [command, args] = as.fsize ? ['prlimit', [`--fsize=${as.fsize}`, process.execPath, ...child]] : [process.execPath, child];
  const r = spawnSync(command, args, {encoding: 'utf8', cwd: dir, env: {...process.env, HOME: home}, timeout: 180000,
                                      ...(as.uid !== undefined ? {uid: as.uid, gid: as.uid} : {})});
  assert.equal(r.status, 0, `the host ended ${r.status} ${r.signal}: ${r.stderr}`);
  return {answers: r.stdout.trim().split('\n').map((l) => JSON.parse(l)), log: r.stderr};
}

// Each call made once with absolute paths: the md5 of each output.
const reference = {};
test.before(() => {
  fs.mkdirSync(path.dirname(eyes.left), {recursive: true});
  const folder = newFolder('reference');
  const where = (name) => path.join(folder, name);
  const [split] = host(roads[0], [{op: 'photo', fn: 'splitStereoPhoto', fields: {
    input_file: photo, left_eye_output_file: eyes.left, right_eye_output_file: eyes.right, metadata_output_file: eyes.side}}]).answers;
  assert.ok(split.success, split.error_detail);
  const steps = [];
  for (const call of CALLS) {
    fs.copyFileSync(call.input[1], where(call.input[0]));
    steps.push(call.step(where, where));
  }
  steps.push({op: 'finish'});
  const {answers} = host(roads[0], steps);
  for (const a of answers) {
    if (a.success !== undefined) assert.ok(a.success, a.error_detail);
    for (const s of a.statuses || []) assert.equal(s.job_status, 'STATUS_COMPLETED', JSON.stringify(s));
  }
  for (const call of CALLS) {
    reference[call.name] = Object.fromEntries(call.outputs.map((n) => [n, md5(where(n))]));
  }
  assert.deepEqual(probeVideo(where('vr.mp4')), {width: 320, height: 160, frames: 12});
  assert.deepEqual(probeVideo(where('scaled.mp4')), {width: 160, height: 80, frames: 12});
  const tags = JSON.parse(spawnSync('exiftool', ['-j', '-XMP-GPano:ProjectionType', where('left.jpg')], {encoding: 'utf8'}).stdout)[0];
  assert.equal(tags.ProjectionType, 'equirectangular', 'the split eye carries its panorama');
});

const firstName = (name) => `first-${name}`;
const secondName = (name) => `second-${name}`;
const keptName = (name) => `kept-${name}`;
const listing = (folder) => fs.readdirSync(folder).sort();

for (const road of roads) {
  for (const call of CALLS) {
    test(`${call.name}, ${road.name}: each call in its caller's folder and mask at the call`, () => {
      const a = newFolder('a');
      const b = newFolder('b');
      fs.copyFileSync(call.input[1], path.join(a, call.input[0]));
      fs.copyFileSync(call.input[1], path.join(b, call.input[0]));
      // A's same-named files, which a call made in B must leave alone; and
      // B's outputs of the third call, whose mode the replacement keeps.
      const decoy = {};
      for (const name of call.outputs) {
        fs.writeFileSync(path.join(a, secondName(name)), `the user's own ${name}\n`, {mode: 0o644});
        decoy[name] = md5(path.join(a, secondName(name)));
        fs.writeFileSync(path.join(b, keptName(name)), 'to be replaced\n');
        fs.chmodSync(path.join(b, keptName(name)), 0o640);
      }
      const bare = (name) => name;
      const inA = [{op: 'chdir', to: a}, {op: 'umask', mask: 0o022}, call.step(firstName, bare)];
      const inB = [{op: 'chdir', to: b}, {op: 'umask', mask: 0o077}, call.step(secondName, bare), call.step(keptName, bare)];
      const steps = call.queued
        // A conversion of its own holds the queue: the calls below run once
        // the host has moved on to B.
        ? [{op: 'transcode', request: scale(longClip, path.join(dir, `hold-${folders}.mp4`))}, ...inA, ...inB, {op: 'finish'}]
        // The first call finds the process started at the load waiting
        // (or, without the job program, none), the others the one reused.
        : [{op: 'job_processes', at_least: road.fallback ? 0 : 1, within_ms: 30000}, ...inA,
           {op: 'job_processes', at_least: 0, within_ms: 0}, ...inB, {op: 'job_processes', at_least: 0, within_ms: 0}];
      const {answers, log} = host(road, steps);
      if (call.queued) {
        const {statuses} = answers[answers.length - 1];
        for (const s of statuses) assert.equal(s.job_status, 'STATUS_COMPLETED', `${JSON.stringify(s)}\n${log}`);
      } else {
        for (const a of answers.filter((x) => x.success !== undefined)) assert.ok(a.success, `${a.error_detail}\n${log}`);
        const [ahead, afterA, afterB] = answers.filter((x) => x.pids).map((x) => x.pids);
        if (road.fallback) {
          assert.deepEqual([ahead, afterA, afterB], [[], [], []], 'no job process without the job program');
        } else {
          assert.equal(ahead.length, 1, 'one job process started at the load');
          assert.deepEqual(afterA, ahead, 'the process started ahead served the first call and waits');
          assert.deepEqual(afterB, ahead, 'the same process served the calls in B');
        }
      }
      if (road.fallback) assert.match(log, /runs in the engine's own process/);

      assert.deepEqual(listing(a), [call.input[0], ...call.outputs.flatMap((n) => [firstName(n), secondName(n)])].sort(),
                       'A holds its call\'s outputs and its own files alone');
      assert.deepEqual(listing(b), [call.input[0], ...call.outputs.flatMap((n) => [secondName(n), keptName(n)])].sort(),
                       'B holds its calls\' outputs and its own files alone');
      for (const name of call.outputs) {
        assert.equal(md5(path.join(a, secondName(name))), decoy[name], `A's own ${secondName(name)} is untouched`);
        assert.equal(modeOf(path.join(a, firstName(name))), 0o644, `${firstName(name)}: mode under umask 022`);
        assert.equal(modeOf(path.join(b, secondName(name))), 0o600, `${secondName(name)}: mode under umask 077`);
        assert.equal(modeOf(path.join(b, keptName(name))), 0o640, `${keptName(name)}: a replaced file keeps its mode`);
        for (const written of [path.join(a, firstName(name)), path.join(b, secondName(name)), path.join(b, keptName(name))]) {
          if (call.probe) {
            assert.deepEqual(probeVideo(written), {width: 160, height: 80, frames: 12}, written);
          } else {
            assert.equal(md5(written), reference[call.name][name], `${written} is the call's whole output`);
          }
        }
      }
    });
  }
}

// 24 photo conversions at once need as many processes; once they are over,
// those beyond the two used last end after a few seconds idle. Judged by the
// host's job processes, polled for up to a minute.
test('after a burst of photo calls the idle job processes go back to two', () => {
  const out = newFolder('burst');
  const fields = Array.from({length: 24}, (_, i) => ({input_file: photo, output_file: path.join(out, `${i}.jpg`), jpeg_quality: 80}));
  const {answers, log} = host(roads[0], [
    {op: 'job_processes', at_least: 1, within_ms: 30000},
    {op: 'burst', fn: 'convertStereoPhoto', fields},
    {op: 'job_processes', at_least: 0, within_ms: 0},
    {op: 'job_processes', at_most: 2, within_ms: 60000},
  ]);
  const [, burst, after, settled] = answers;
  for (const a of burst.answers) assert.ok(a.success, `${a.error_detail}\n${log}`);
  for (let i = 0; i < 24; ++i) assert.equal(md5(path.join(out, `${i}.jpg`)), md5(path.join(out, '0.jpg')));
  // The calls overlapped, each in a process of its own, as many at once as
  // the cores hold: on two cores or fewer the burst never needs more than
  // the two kept, and the pool's cap is what there is to see.
  if (os.availableParallelism() > 2) {
    assert.ok(after.pids.length > 2, `the burst left ${after.pids.length} idle processes`);
  } else {
    assert.ok(after.pids.length <= 2, `the burst started ${after.pids.length} processes on ${os.availableParallelism()} cores`);
  }
  assert.ok(settled.pids.length >= 1 && settled.pids.length <= 2,
            `${settled.pids.length} job processes ${settled.ms} ms after the burst`);
  assert.ok(settled.pids.every((p) => after.pids.includes(p)), 'the ones kept are of those the burst used');
});

let cases = 0;

// What becomes of the caller's folder `a` while its calls wait in the queue
// (`moved`: where it is then, if anywhere), and whether a new folder with
// another in.mp4 is made at its old path.
const CHANGES = [
  {name: 'moved', moved: true, replaced: false},
  {name: 'moved, a new folder of its name made', moved: true, replaced: true},
  {name: 'removed', moved: false, replaced: false},
  {name: 'removed, a new folder of its name made', moved: false, replaced: true},
];

for (const road of roads) {
  for (const change of CHANGES) {
    test(`queued calls, their folder ${change.name}, ${road.name}`, () => {
      const a = file(`called-${++cases}`);
      const moved = `${a}-moved`;
      fs.mkdirSync(a);
      fs.copyFileSync(shortClip, path.join(a, 'in.mp4'));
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
        assert.equal(md5(path.join(moved, 'vr.mp4')), reference['metadata injection']['vr.mp4'], 'the chosen clip injected');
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

// What a photo call answers where an input it names is missing: the file
// as the user gave it and the cause, for each input of each call; its
// outputs' names keep what they held (md5), and nothing is left beside them.
const PHOTO_MISSING = [
  {name: 'a conversion, its photo', fn: 'convertStereoPhoto',
   fields: {input_file: 'missing.jpg', output_file: 'out.jpg', jpeg_quality: 80},
   detail: 'Cannot read input file: missing.jpg: No such file or directory'},
  {name: 'a split, its photo', fn: 'splitStereoPhoto',
   fields: {input_file: 'missing.jpg', left_eye_output_file: 'out.jpg', right_eye_output_file: 'right.jpg'},
   detail: 'Cannot read input file: missing.jpg: No such file or directory'},
  {name: 'a merge, its left eye', fn: 'mergeStereoPhoto',
   fields: {left_eye_input_file: 'missing.jpg', right_eye_input_file: 'right-in.jpg', metadata_input_file: 'side.bin',
            output_file: 'out.jpg'},
   detail: 'Cannot open input file: missing.jpg: No such file or directory'},
  {name: 'a merge, its side file', fn: 'mergeStereoPhoto',
   fields: {left_eye_input_file: 'left-in.jpg', right_eye_input_file: 'right-in.jpg', metadata_input_file: 'missing.bin',
            output_file: 'out.jpg'},
   detail: 'Cannot open metadata input file: missing.bin: No such file or directory'},
  {name: 'the information of a photo', fn: 'getPhotoInfo', fields: {input_photo_path: 'missing.jpg'},
   detail: 'Cannot open input file: missing.jpg: No such file or directory'},
];

for (const road of roads) {
  test(`photo calls whose input is missing, ${road.name}: named as given, with the cause`, () => {
    const a = newFolder('missing');
    fs.copyFileSync(eyes.left, path.join(a, 'left-in.jpg'));
    fs.copyFileSync(eyes.right, path.join(a, 'right-in.jpg'));
    fs.copyFileSync(eyes.side, path.join(a, 'side.bin'));
    // An earlier output at each output's name.
    for (const name of ['out.jpg', 'right.jpg']) fs.writeFileSync(path.join(a, name), `the earlier ${name}\n`);
    const before = Object.fromEntries(listing(a).map((n) => [n, md5(path.join(a, n))]));
    const {answers, log} = host(road, [{op: 'chdir', to: a},
                                       ...PHOTO_MISSING.map((c) => ({op: 'photo', fn: c.fn, fields: c.fields}))]);
    PHOTO_MISSING.forEach((c, i) => {
      const answer = answers[i + 1];
      assert.equal(answer.success, false, `${c.name}: ${log}`);
      assert.equal(answer.error_code, 'FILE_READ_ERROR', c.name);
      assert.equal(answer.error_detail, c.detail, c.name);
    });
    assert.deepEqual(Object.fromEntries(listing(a).map((n) => [n, md5(path.join(a, n))])), before,
                     'every name holds what it held, nothing beside');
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
   how: {fsize: Math.floor(fs.statSync(shortClip).size / 2)},
   code: 'FILE_WRITE_ERROR', detail: () => 'Cannot write video file: vr.mp4: File too large'},
  {name: 'in place, a file the user may read but not write', input: 'in.mp4', output: 'in.mp4', how: {uid: NOBODY},
   code: 'FILE_WRITE_ERROR', detail: () => 'Cannot write video file: in.mp4: Permission denied'},
  {name: 'the working folder removed, the input given whole', input: () => shortClip, output: 'vr.mp4', removed: true,
   code: 'FILE_WRITE_ERROR', detail: (a) => `Cannot write vr.mp4: the working folder ${a} no longer exists`},
];

for (const c of MESSAGES) {
  test(`injection answers: ${c.name}`, (t) => {
    if (c.how && c.how.uid !== undefined && process.getuid() !== 0) return t.skip('needs root to run a host as another user');
    const a = file(`messages-${++cases}`);
    fs.mkdirSync(a);
    fs.chmodSync(a, 0o755);
    fs.copyFileSync(shortClip, path.join(a, 'in.mp4'));
    const before = md5(path.join(a, 'in.mp4'));
    const input = typeof c.input === 'function' ? c.input() : c.input;
    // A folder removed once the call is made: the call waits behind a
    // conversion meanwhile.
    const hold = c.removed ? [{op: 'transcode', request: scale(longClip, file(`hold-${cases}.mp4`))}] : [];
    const {answers, log} = host(roads[0], [
      ...hold, {op: 'chdir', to: a}, {op: 'inject', request: inject(input, c.output)},
      ...(c.removed ? [{op: 'chdir', to: dir}, {op: 'fs', call: 'rmSync', args: [a, {recursive: true}]}] : []),
      {op: 'finish'}], c.how);
    const status = answers[answers.length - 1].statuses.pop();
    assert.equal(status.job_status, 'STATUS_FAILED', `${JSON.stringify(status)}\n${log}`);
    assert.equal(status.status.error_code, c.code, JSON.stringify(status));
    assert.equal(status.status.error_detail, c.detail(a));
    if (!c.removed) {
      const left = fs.readdirSync(a).sort();
      assert.deepEqual(left, ['in.mp4'], 'nothing written, no hidden file left');
      assert.equal(md5(path.join(a, 'in.mp4')), before, 'the input as it was');
    }
  });
}
