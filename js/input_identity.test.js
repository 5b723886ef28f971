'use strict';
// Whether an output is one of a call's inputs is told by file identity,
// whatever role the input has in the call and however either is spelled:
// - every file a call reads (the video, an injection's projection source, a
//   conversion's projection and motion sources) is an input its outputs
//   must not be, and a hard link of one is that file: refused before
//   anything is written, the inputs whole (md5);
// - where the kernel's driver gives a file one inode number for all its
//   spellings (ext4, tmpfs), two inode numbers are two files: names that
//   differ only by case, with one size and one time, are exported to;
// - an injection whose output is its input under another spelling of the
//   path is the rewrite in place it is, answered by what the file holds once
//   its process is killed mid-rewrite (support/crash_at.c);
// - a conversion's mesh output is written whole before it replaces the
//   earlier one: a write cut short leaves the earlier mesh as it was; a
//   FIFO at its name is refused, not replaced.
// Each call runs in a host of its own (support/user_files_child.js).
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawnSync} = require('node:child_process');

const {conversionRoads, mp4Boxes, probeVideo, run, sbsToTopBottomRequest, startHost, stereoPhoto, userFilesHost} =
    require('./support/lathe');
const {crashShim, killStopped, literal, shimmedHost, stereoLayout: stereo} = require('./support/crash_steps');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-identity-'));
test.after(() => fs.rmSync(dir, {recursive: true, force: true}));
const file = (name) => path.join(dir, name);
const md5 = (p) => crypto.createHash('md5').update(fs.readFileSync(p)).digest('hex');
const [road] = conversionRoads(dir);
const host = (steps) => userFilesHost(dir, road, steps);

const clip = file('clip-320x160.mp4');
run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=duration=1:size=320x160:rate=25',
               '-c:v', 'libx264', '-pix_fmt', 'yuv420p', clip]);
const photo = stereoPhoto(file);

const injectRequest = (input, output, source) => ({
  input_video_path: input, output_video_path: output,
  projection_parameters: source ? {input_source_path: source}
                                : {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'},
  overwrite_projection_metadata: true});
const scaleRequest = (input, output) => ({
  input_video_paths: [input], output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
  frame_processor_options: {processor_type: 'TYPE_SCALE',
                            scale_frame_processor_options: {output_width: 160, output_height: 80}},
  encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264'}});
// A reprojection of `input` to `output`, its options changed by `edit`.
const reprojection = (input, output, edit) => {
  const request = sbsToTopBottomRequest(input, output, 128);
  edit(request.frame_processor_options.dioptra_frame_processor_options);
  return {op: 'transcode', request};
};

function refused(answer, message, what) {
  assert.ok(!answer.timeout, `${what}: no answer in time`);
  if (answer.job_status !== undefined) assert.equal(answer.job_status, 'STATUS_FAILED', `${what}: ${JSON.stringify(answer)}`);
  const status = answer.refused || answer.status;
  assert.equal(status.success, false, `${what}: ${JSON.stringify(answer)}`);
  assert.equal(status.error_detail, message, what);
}

// The file system type `stat -f` names for `p`.
const fsType = (p) => spawnSync('stat', ['-f', '-c', '%T', p], {encoding: 'utf8'}).stdout.trim();

test('an output that is a file the call reads, by its role or by a hard link, is refused, the inputs whole', () => {
  const folder = file('roles');
  fs.mkdirSync(folder);
  const at = (name) => path.join(folder, name);
  fs.copyFileSync(clip, at('v.mp4'));
  fs.copyFileSync(clip, at('in.mp4'));
  fs.linkSync(at('in.mp4'), at('hard.mp4'));
  fs.copyFileSync(clip, at('motion.mp4'));
  // A projection source that carries metadata of its own.
  const made = host([{op: 'inject', request: injectRequest(clip, at('source.mp4'))}]);
  assert.equal(made.answers[0].job_status, 'STATUS_COMPLETED', JSON.stringify(made.answers));
  const inputs = ['v.mp4', 'in.mp4', 'motion.mp4', 'source.mp4'];
  const before = inputs.map((n) => md5(at(n)));

  const cases = [
    {name: 'an injection into its projection source', output: at('source.mp4'),
     step: {op: 'inject', request: injectRequest(at('v.mp4'), at('source.mp4'), at('source.mp4'))}},
    {name: 'a copy-mode injection into a hard link of its input', output: at('hard.mp4'),
     step: {op: 'inject', request: injectRequest(at('in.mp4'), at('hard.mp4'))}},
    {name: 'a reprojection into its projection source', output: at('source.mp4'),
     step: reprojection(at('v.mp4'), at('source.mp4'), (o) => {
       o.projection_parameters = {input_source_path: at('source.mp4')};
     })},
    {name: 'a reprojection into its motion source', output: at('motion.mp4'),
     step: reprojection(at('v.mp4'), at('motion.mp4'), (o) => {
       o.motion_parameters = {input_source_path: at('motion.mp4')};
     })},
    {name: 'a reprojection whose mesh output is its projection source', output: at('source.mp4'),
     step: reprojection(at('v.mp4'), at('out.mp4'), (o) => {
       o.projection_parameters = {input_source_path: at('source.mp4')};
       o.output_mesh_path = at('source.mp4');
     })},
  ];
  const {answers} = host(cases.map((c) => c.step));
  cases.forEach((c, i) => refused(answers[i] || {}, `Output file is an input file: ${c.output}`, c.name));
  assert.deepEqual(inputs.map((n) => md5(at(n))), before, 'the inputs');
  assert.equal(fs.statSync(at('hard.mp4')).ino, fs.statSync(at('in.mp4')).ino, 'the hard link stays one');
  assert.deepEqual(fs.readdirSync(folder).sort(), ['hard.mp4', 'in.mp4', 'motion.mp4', 'source.mp4', 'v.mp4']);
});

// `clip.mp4` (a video) and `Clip.mp4` (an earlier export of its size, other
// bytes) in `folder`, both given one modification time at once: made again
// until their change times agree too, as two files made in one tick of a
// coarse clock do, so that size and times cannot tell them apart.
function alikeButTwo(folder) {
  const one = path.join(folder, 'clip.mp4');
  const two = path.join(folder, 'Clip.mp4');
  const bytes = fs.readFileSync(clip);
  const other = Buffer.from(bytes);
  other[other.length - 1] ^= 0xff;
  for (let attempt = 0; attempt < 50; ++attempt) {
    fs.rmSync(one, {force: true});
    fs.rmSync(two, {force: true});
    fs.writeFileSync(one, bytes);
    fs.writeFileSync(two, other);
    run('touch', ['-d', '@1700000000', one, two]);
    const [a, b] = [one, two].map((p) => fs.statSync(p, {bigint: true}));
    if (a.ino !== b.ino && a.size === b.size && a.mtimeNs === b.mtimeNs && a.ctimeNs === b.ctimeNs) {
      return {one, two};
    }
  }
  return null;
}

test('on ext4 and tmpfs, names that differ only by case are two files: exported, both kept; a split to L.jpg and l.jpg is done', async (t) => {
  const places = [{name: 'ext4', folder: file('ext4')}];
  if (fs.existsSync('/dev/shm') && fsType('/dev/shm') === 'tmpfs') {
    const shm = fs.mkdtempSync('/dev/shm/lathe-identity-');
    t.after(() => fs.rmSync(shm, {recursive: true, force: true}));
    places.push({name: 'tmpfs', folder: shm});
  }
  for (const {name, folder} of places) {
    fs.mkdirSync(folder, {recursive: true});
    if (name === 'ext4' && fsType(folder) !== 'ext2/ext3') {
      await t.test(`${name}: not here (${fsType(folder)})`, (s) => s.skip());
      continue;
    }
    const alike = alikeButTwo(folder);
    assert.ok(alike, `${name}: two files alike in size and every time could not be made`);
    const input = md5(alike.one);
    fs.copyFileSync(photo, path.join(folder, 'photo.jpg'));
    const {answers} = host([
      {op: 'transcode', request: scaleRequest(alike.one, alike.two)},
      {op: 'photo', fn: 'splitStereoPhoto', fields: {input_file: path.join(folder, 'photo.jpg'),
                                                      left_eye_output_file: path.join(folder, 'L.jpg'),
                                                      right_eye_output_file: path.join(folder, 'l.jpg')}},
    ]);
    assert.equal(answers[0].job_status, 'STATUS_COMPLETED', `${name}: ${JSON.stringify(answers[0])}`);
    assert.equal(answers[1].status.success, true, `${name}: ${JSON.stringify(answers[1])}`);
    assert.deepEqual(probeVideo(alike.two), {width: 160, height: 80, frames: 25}, name);
    assert.equal(md5(alike.one), input, `${name}: the input`);
    const eyes = ['L.jpg', 'l.jpg'].map((n) => path.join(folder, n));
    for (const eye of eyes) assert.equal(run('exiftool', ['-s3', '-FileType', eye]).trim(), 'JPEG', `${name}: ${eye}`);
    assert.notEqual(md5(eyes[0]), md5(eyes[1]), `${name}: two eyes`);
    assert.deepEqual(fs.readdirSync(folder).sort(), ['Clip.mp4', 'L.jpg', 'clip.mp4', 'l.jpg', 'photo.jpg'], name);
  }
});

// A 300-frame clip, its movie box last.
const longClip = file('long.mp4');
run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=duration=10:size=160x80:rate=30',
               '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', longClip]);
const kInjected = 'side by side, tiled equirectangular';


test('an injection into its input through another spelling of the path, killed mid-rewrite, is COMPLETED exactly when the new box stands', async (t) => {
  const shim = crashShim(dir);
  if (!shim) return t.skip('no C compiler to build the test shim');
  // `at`: the call on the file at whose entry the job process is stopped
  // and killed, and which one of its kind.
  const steps = [
    {at: ['write', 1], injected: false, what: 'before the append'},
    {at: ['sync', 1], injected: true, what: 'appended, not synced'},
    {at: ['write', 2], injected: true, what: 'synced, the old box not yet freed'},
  ];
  for (const [i, s] of steps.entries()) {
    const name = `killed at ${s.at[0]} #${s.at[1]} (${s.what})`;
    const folder = file(`spelled-${i}`);
    fs.mkdirSync(folder);
    const p = path.join(folder, 'cut.mp4');
    fs.copyFileSync(longClip, p);
    const home = fs.mkdtempSync(path.join(dir, 'home-'));
    fs.chmodSync(home, 0o755);
    const mark = file(`spelled-${i}.mark`);
    const stopped = await shimmedHost(road, shim, {
      home, roots: [folder], mark, timeoutMs: 180000, once: true,
      steps: [{op: 'inject', request: injectRequest(p, `${folder}/./cut.mp4`)}],
      stopAt: {program: 'dioptra_lathe_job', kind: s.at[0], nth: s.at[1], pattern: `^${literal(p)}$`}});
    assert.ok(stopped.stopped, `${name}: the shim never stopped the rewrite (${JSON.stringify(stopped.answers)})`);
    const [, metKind, metPath] = fs.readFileSync(mark, 'utf8').trim().split('\t');
    assert.deepEqual({kind: metKind, path: metPath}, {kind: s.at[0], path: p}, `${name}: where the shim stopped`);
    const {answers} = await killStopped(stopped);
    const answer = answers[0] || {};
    assert.equal(answer.job_status, s.injected ? 'STATUS_COMPLETED' : 'STATUS_FAILED', `${name}: ${JSON.stringify(answers)}`);
    if (!s.injected) assert.match(JSON.stringify(answer), /killed by signal 9/, `${name}: the cause`);
    const types = mp4Boxes(fs.readFileSync(p)).map((b) => b.type);
    assert.equal(types.filter((x) => x === 'moov').length, 1, `${name}: one movie box (${types.join(' ')})`);
    assert.equal(stereo(p), s.injected ? kInjected : null, `${name}: the movie box ffprobe reads`);
    assert.equal(probeVideo(p).frames, 300, name);
  }
});

test('a conversion whose mesh output write is cut short leaves the earlier mesh whole', async (t) => {
  const shim = crashShim(dir);
  if (!shim) return t.skip('no C compiler to build the test shim');
  const folder = file('mesh');
  fs.mkdirSync(folder);
  const input = path.join(folder, 'in.mp4');
  fs.copyFileSync(clip, input);
  const meshes = path.join(folder, 'meshes');
  fs.mkdirSync(meshes);
  const mesh = path.join(meshes, 'out.mesh');
  const step = {op: 'transcode', request: reprojection(input, path.join(folder, 'out.mp4'), (o) => {
    o.output_mesh_path = mesh;
  }).request};
  // The earlier mesh: what the same conversion wrote before.
  const first = host([step]);
  assert.equal(first.answers[0].job_status, 'STATUS_COMPLETED', JSON.stringify(first.answers));
  const earlier = md5(mesh);
  assert.ok(fs.statSync(mesh).size > 1000, 'a mesh of some size');

  const home = fs.mkdtempSync(path.join(dir, 'home-'));
  fs.chmodSync(home, 0o755);
  const mark = file('mesh.mark');
  // Half of the mesh's first write made, then the process killed.
  const stopped = await shimmedHost(road, shim, {
    home, roots: [meshes], mark, timeoutMs: 180000, once: true, steps: [step],
    stopAt: {program: 'dioptra_lathe_job', kind: 'write', nth: 1, pattern: `^${literal(meshes)}/`, half: true}});
  assert.ok(stopped.stopped, `the shim never stopped the mesh's write (${JSON.stringify(stopped.answers)})`);
  const {answers} = await killStopped(stopped);
  assert.equal((answers[0] || {}).job_status, 'STATUS_FAILED', JSON.stringify(answers));
  assert.equal(md5(mesh), earlier, 'the earlier mesh');
  // Started again, the conversion writes its mesh anew.
  const {ended} = startHost(road, home, [step]);
  const again = await ended;
  assert.equal(again.answers[0].job_status, 'STATUS_COMPLETED', JSON.stringify(again.answers));
  assert.equal(md5(mesh), earlier, 'the same mesh, written again');

  // A FIFO at the mesh's name is not the user's file to replace, nor one to
  // wait on.
  const fifo = path.join(meshes, 'fifo.mesh');
  run('mkfifo', [fifo]);
  const {answers: fifoAnswers} = host([{op: 'transcode', request: reprojection(input, path.join(folder, 'fifo.mp4'), (o) => {
    o.output_mesh_path = fifo;
  }).request}]);
  refused(fifoAnswers[0] || {}, `Output mesh is a FIFO, not a file: ${fifo}`, 'a FIFO as the mesh output');
  assert.ok(fs.statSync(fifo).isFIFO(), 'the FIFO stays');
  assert.ok(!fs.existsSync(path.join(folder, 'fifo.mp4')), 'no video either');
});
