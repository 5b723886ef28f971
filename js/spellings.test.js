'use strict';
// An input is never an output under another spelling, and two outputs of one
// call are never one file. On a FAT image mounted through FUSE (fusefat, as
// an SD card or a USB stick is on many desktops) every spelling of a name has
// its own inode number, so only the names, sizes and times tell that
// "IN.mp4" and "in.mp4" are one file. Each call runs in a host of its own
// (support/user_files_child.js); the files are judged by md5 and by the
// folder's listing, hidden names included.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawnSync} = require('node:child_process');

const {conversionRoads, fuseUnavailable, mountedAt, probeVideo, run, sbsToTopBottomRequest, stereoPhoto, userFilesHost} =
    require('./support/lathe');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-spellings-'));
test.after(() => fs.rmSync(dir, {recursive: true, force: true}));
const file = (name) => path.join(dir, name);
const md5 = (p) => crypto.createHash('md5').update(fs.readFileSync(p)).digest('hex');
const [road] = conversionRoads(dir);
// fusefat keeps no permissions: fs.copyFileSync's chmod fails there.
const put = (from, to) => fs.writeFileSync(to, fs.readFileSync(from));
const host = (steps) => userFilesHost(dir, road, steps);

const clip = file('clip.mp4');
run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=duration=1:size=320x160:rate=25',
               '-c:v', 'libx264', '-pix_fmt', 'yuv420p', clip]);
const photo = stereoPhoto(file);

const scaleRequest = (input, output) => ({
  input_video_paths: [input], output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
  frame_processor_options: {processor_type: 'TYPE_SCALE',
                            scale_frame_processor_options: {output_width: 160, output_height: 80}},
  encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264'}});
const injectRequest = (input, output) => ({
  input_video_path: input, output_video_path: output,
  projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'}});

// Why names alone made two paths one file, as a refusal by them says.
const kMaybeWhy = 'on this file system each spelling of a name may have its own inode number, so a name in the same ' +
                  'folder that differs only by case or Unicode normalisation, with the same size and times, is taken ' +
                  'for the same file';
const kMayBecomeWhy = 'on this file system names that differ only by case or Unicode normalisation may name one file, ' +
                      'so writing one may replace the other';
const maybeInput = (output, input) => `Output file is an input file: ${output} may be the same file as ${input}: ${kMaybeWhy}`;
const maybeOutput = (output, other, exists) => `Output file is another output file: ${output} may ` +
    `${exists ? 'be' : 'become'} the same file as ${other}: ${exists ? kMaybeWhy : kMayBecomeWhy}`;

function refused(answer, message, what) {
  assert.ok(!answer.timeout, `${what}: no answer in time`);
  const status = answer.refused || answer.status;
  if (answer.job_status !== undefined) assert.equal(answer.job_status, 'STATUS_FAILED', what);
  assert.equal(status.success, false, `${what}: ${JSON.stringify(answer)}`);
  assert.equal(status.error_detail, message, what);
}

// A FAT image mounted through fusefat at `dir`/`name` for `body` (with
// fusefat's `options` added); skips `t` where that cannot be had. Unmounted
// after.
async function withFatMount(t, name, body, options = []) {
  const why = fuseUnavailable();
  if (why) return t.skip(why);
  for (const tool of ['fusefat', 'mkfs.vfat']) {
    if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) return t.skip(`${tool} is not installed`);
  }
  const image = file(`${name}.img`);
  const mountpoint = file(name);
  fs.mkdirSync(mountpoint);
  fs.closeSync(fs.openSync(image, 'w'));
  fs.truncateSync(image, 64 << 20);
  run('mkfs.vfat', ['-F', '32', image]);
  const mounted = spawnSync('fusefat', ['-o', ['rw+', ...options].join(','), image, mountpoint], {encoding: 'utf8'});
  if (mounted.status !== 0 || !mountedAt(mountpoint)) return t.skip(`fusefat does not mount here: ${mounted.stderr}`);
  try {
    await body(mountpoint);
  } finally {
    spawnSync('umount', [mountpoint]);
    if (mountedAt(mountpoint)) spawnSync('umount', ['-l', mountpoint]);
  }
}

test('on a FAT mount through FUSE, an output that is the input under another spelling is refused, the input whole', async (t) => {
  await withFatMount(t, 'fat', async (m) => {
    const at = (name) => path.join(m, name);
    fs.mkdirSync(at('DCIM'));
    put(clip, at('IN.mp4'));
    put(clip, at('DCIM/CLIP.mp4'));
    put(photo, at('PH.jpg'));
    put(photo, at('SP.jpg'));
    // What the test is about: the mount gives each spelling of one file its
    // own inode number, so the engine's inode check cannot see it.
    assert.notEqual(fs.statSync(at('IN.mp4')).ino, fs.statSync(at('in.mp4')).ino);
    assert.notEqual(fs.statSync(at('DCIM')).ino, fs.statSync(at('dcim')).ino);
    assert.equal(md5(at('in.mp4')), md5(clip));

    const inputs = ['IN.mp4', 'DCIM/CLIP.mp4', 'PH.jpg', 'SP.jpg'];
    const before = inputs.map((n) => md5(at(n)));
    const right = at('right.jpg');
    const cases = [
      {name: 'a conversion', output: at('in.mp4'), input: at('IN.mp4'),
       step: {op: 'transcode', request: scaleRequest(at('IN.mp4'), at('in.mp4'))}},
      {name: 'a conversion in another spelling of the folder', output: at('dcim/clip.MP4'), input: at('DCIM/CLIP.mp4'),
       step: {op: 'transcode', request: scaleRequest(at('DCIM/CLIP.mp4'), at('dcim/clip.MP4'))}},
      {name: 'a photo conversion', output: at('ph.jpg'), input: at('PH.jpg'),
       step: {op: 'photo', fn: 'convertStereoPhoto', fields: {input_file: at('PH.jpg'), output_file: at('ph.jpg')}}},
      {name: 'a split', output: at('sp.jpg'), input: at('SP.jpg'),
       step: {op: 'photo', fn: 'splitStereoPhoto', fields: {input_file: at('SP.jpg'), left_eye_output_file: at('sp.jpg'),
                                                             right_eye_output_file: right}}},
      {name: 'a copy-mode injection', output: at('In.mp4'), input: at('IN.mp4'),
       step: {op: 'inject', request: injectRequest(at('IN.mp4'), at('In.mp4'))}},
    ];
    const {answers} = host(cases.map((c) => c.step));
    cases.forEach((c, i) => refused(answers[i], maybeInput(c.output, c.input), c.name));
    assert.deepEqual(inputs.map((n) => md5(at(n))), before, 'the inputs');
    assert.deepEqual(fs.readdirSync(m).sort(), ['DCIM', 'IN.mp4', 'PH.jpg', 'SP.jpg']);
    assert.deepEqual(fs.readdirSync(at('DCIM')), ['CLIP.mp4']);
  });
});

test('a split whose two outputs name one file is refused before anything is written', async (t) => {
  await withFatMount(t, 'fat-outputs', async (m) => {
    const at = (name) => path.join(m, name);
    put(photo, at('photo.jpg'));
    put(photo, at('EARLIER.jpg'));
    const earlier = md5(at('EARLIER.jpg'));
    const split = (left, right, side) => ({op: 'photo', fn: 'splitStereoPhoto', fields: {
      input_file: at('photo.jpg'), left_eye_output_file: at(left), right_eye_output_file: at(right),
      ...(side ? {metadata_output_file: at(side)} : {})}});
    const cases = [
      {name: 'one spelling', step: split('eye.jpg', 'eye.jpg'),
       message: `Output file is another output file: ${at('eye.jpg')}`},
      {name: 'two spellings, nothing there yet', step: split('eye.jpg', 'EYE.jpg'),
       message: maybeOutput(at('EYE.jpg'), at('eye.jpg'), false)},
      {name: 'two spellings of a file there', step: split('earlier.jpg', 'Earlier.JPG'),
       message: maybeOutput(at('Earlier.JPG'), at('earlier.jpg'), true)},
      {name: 'the side file and an eye', step: split('l.jpg', 'r.jpg', 'L.JPG'),
       message: maybeOutput(at('L.JPG'), at('l.jpg'), false)},
    ];
    const {answers} = host(cases.map((c) => c.step));
    cases.forEach((c, i) => refused(answers[i], c.message, c.name));
    assert.equal(md5(at('EARLIER.jpg')), earlier);
    assert.deepEqual(fs.readdirSync(m).sort(), ['EARLIER.jpg', 'photo.jpg']);
  });
});

test('on a FAT mount through FUSE, a spelling whose attributes the kernel still caches from before a write is the input all the same', async (t) => {
  // The kernel keeps each spelling's attributes on an inode of its own, for
  // a minute here (a second by default: a loaded machine takes longer to
  // start a host).
  await withFatMount(t, 'fat-cached', async (m) => {
    const at = (name) => path.join(m, name);
    const original = fs.readFileSync(clip);
    put(clip, at('IN.mp4'));
    put(clip, at('B.mp4'));
    fs.statSync(at('in.mp4'));
    // Written anew through the other spelling, 8 bytes more (fusefat
    // writes over no file it already holds).
    const grown = Buffer.concat([original, Buffer.from('8 bytes.')]);
    fs.rmSync(at('IN.mp4'));
    fs.writeFileSync(at('IN.mp4'), grown);
    // What the test is about: the spelling read before the write still
    // shows the earlier size.
    assert.equal(fs.statSync(at('in.mp4')).size, original.length);
    assert.equal(fs.statSync(at('IN.mp4')).size, grown.length);
    // And by engine calls alone: a refused conversion reads the other
    // spelling's attributes, an injection replaces the file, then the
    // same conversion again.
    const injected = file('injected.mp4');
    const {answers} = host([
      {op: 'inject', request: injectRequest(at('IN.mp4'), at('in.mp4'))},
      {op: 'transcode', request: scaleRequest(at('B.mp4'), at('b.mp4'))},
      {op: 'inject', request: injectRequest(clip, at('B.mp4'))},
      {op: 'transcode', request: scaleRequest(at('B.mp4'), at('b.mp4'))},
    ]);
    refused(answers[0], maybeInput(at('in.mp4'), at('IN.mp4')), 'the injection');
    refused(answers[1], maybeInput(at('b.mp4'), at('B.mp4')), 'the first conversion');
    assert.equal(answers[2].job_status, 'STATUS_COMPLETED', JSON.stringify(answers[2]));
    refused(answers[3], maybeInput(at('b.mp4'), at('B.mp4')), 'the conversion after the injection');
    assert.equal(md5(at('IN.mp4')), crypto.createHash('md5').update(grown).digest('hex'), 'the input written last');
    fs.writeFileSync(injected, fs.readFileSync(at('B.mp4')));
    assert.deepEqual(probeVideo(injected), {width: 320, height: 160, frames: 25}, 'the injected clip');
    assert.notEqual(md5(injected), md5(clip), 'the injected clip holds the metadata');
    assert.deepEqual(fs.readdirSync(m).sort(), ['B.mp4', 'IN.mp4']);
  }, ['attr_timeout=60', 'entry_timeout=60']);
});

test('in a case-sensitive folder, a different file whose name differs only by case is no input', () => {
  const folder = file('ext');
  fs.mkdirSync(folder);
  const input = path.join(folder, 'in.mp4');
  const output = path.join(folder, 'In.mp4');
  const photoOutput = path.join(folder, 'Photo.jpg');
  fs.copyFileSync(clip, input);
  fs.writeFileSync(output, 'an earlier export');
  fs.copyFileSync(photo, path.join(folder, 'photo.jpg'));
  const kept = md5(input);
  const {answers} = host([
    {op: 'transcode', request: scaleRequest(input, output)},
    {op: 'photo', fn: 'convertStereoPhoto', fields: {input_file: path.join(folder, 'photo.jpg'), output_file: photoOutput}},
  ]);
  assert.equal(answers[0].job_status, 'STATUS_COMPLETED', JSON.stringify(answers[0]));
  assert.equal(answers[1].status.success, true, JSON.stringify(answers[1]));
  assert.deepEqual(probeVideo(output), {width: 160, height: 80, frames: 25});
  assert.equal(md5(input), kept);
  assert.equal(run('exiftool', ['-s3', '-FileType', photoOutput]).trim(), 'JPEG');
  assert.deepEqual(fs.readdirSync(folder).sort(), ['In.mp4', 'Photo.jpg', 'in.mp4', 'photo.jpg']);
});

test('a conversion whose mesh file names its input or its video output is refused, the input whole', () => {
  const folder = file('mesh');
  fs.mkdirSync(path.join(folder, 'sub'), {recursive: true});
  const input = path.join(folder, 'in.mp4');
  const output = path.join(folder, 'out.mp4');
  fs.copyFileSync(clip, input);
  const kept = md5(input);
  const withMesh = (mesh) => {
    const request = sbsToTopBottomRequest(input, output, 128);
    request.frame_processor_options.dioptra_frame_processor_options.output_mesh_path = mesh;
    return {op: 'transcode', request};
  };
  const cases = [
    {name: 'the input', mesh: input, message: `Output file is an input file: ${input}`},
    {name: 'the video output', mesh: `${folder}/sub/../out.mp4`,
     message: `Output file is another output file: ${folder}/sub/../out.mp4`},
  ];
  const {answers} = host(cases.map((c) => withMesh(c.mesh)));
  cases.forEach((c, i) => refused(answers[i], c.message, c.name));
  assert.equal(md5(input), kept);
  assert.deepEqual(fs.readdirSync(folder).sort(), ['in.mp4', 'sub']);
});
