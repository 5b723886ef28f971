'use strict';
// The photo calls when the file system says no: outputs on a read-only file
// system and on a full one answer with the system's reason after the fixed
// message, and leave what was at the output path as it was; a FIFO, a
// folder or a device named as an input or an output is refused at once,
// naming the path and what it is, instead of holding a pool thread in an
// open that waits for a writer. The file systems are tmpfs mounts made here
// (the tests skip when mounting is not allowed); the photos are made by
// ffmpeg and exiftool.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {execFileSync} = require('node:child_process');

const {loadInTempHome, encode, decode} = require('./support/lathe');

const {mod, dir: home, file} = loadInTempHome(test, 'lathe-photo-faults-');

const run = (cmd, args) => execFileSync(cmd, args, {stdio: ['ignore', 'pipe', 'pipe']});

// The answer, or 'no answer' when none came within `ms` (then `unblock` runs,
// so that a thread stuck in an open can finish before the process exits).
function call(name, fields, {ms = 10000, unblock = () => {}} = {}) {
  const method = `${name[0].toUpperCase()}${name.slice(1)}`;
  return new Promise((resolve) => {
    const timer = setTimeout(() => { unblock(); resolve('no answer'); }, ms);
    mod[name](encode(`${method}Request`, fields), (bytes) => {
      clearTimeout(timer);
      resolve(decode(`${method}Response`, bytes));
    });
  });
}

const GPANO = {FullPanoWidthPixels: 1280, FullPanoHeightPixels: 640, CroppedAreaLeftPixels: 320,
               CroppedAreaTopPixels: 160, CroppedAreaImageWidthPixels: 640,
               CroppedAreaImageHeightPixels: 320};

function ffmpegJpeg(name, source) {
  run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', source, '-frames:v', '1',
                 '-q:v', '2', file(name)]);
  return file(name);
}

// A stereo photo as exiftool writes one, split once into eyes and a side file
// for the merges.
const photo = file('stereo.jpg');
fs.copyFileSync(ffmpegJpeg('left_src.jpg', 'testsrc=size=640x320'), photo);
run('exiftool', ['-q', '-overwrite_original',
                 ...Object.entries(GPANO).map(([k, v]) => `-XMP-GPano:${k}=${v}`),
                 '-XMP-GPano:ProjectionType=equirectangular', '-XMP-GImage:ImageMimeType=image/jpeg',
                 `-XMP-GImage:ImageData<=${ffmpegJpeg('right_src.jpg', 'testsrc2=size=640x320')}`,
                 '-EXIF:Artist=Lathe test', photo]);
const eyes = {left: file('eye_l.jpg'), right: file('eye_r.jpg'), side: file('eye_side.bin')};
test.before(async () => {
  const split = await call('splitStereoPhoto', {input_file: photo, left_eye_output_file: eyes.left,
                                                right_eye_output_file: eyes.right,
                                                metadata_output_file: eyes.side});
  assert.equal(split.status.success, true, split.status.error_detail);
});

// A tmpfs at a new folder, unmounted when test `t` ends (before the
// temporary folder is removed); null when mounting is not allowed here.
function tmpfs(t, name, options) {
  const dir = file(name);
  fs.mkdirSync(dir);
  try {
    run('mount', ['-t', 'tmpfs', '-o', options, 'tmpfs', dir]);
  } catch {
    return null;
  }
  t.after(() => run('umount', ['-l', dir]));
  return dir;
}

// Each output path of each call, made to fail: the fixed message the callers
// know, the output's path, and the system's reason after it.
const OUTPUT_CASES = [
  {name: 'split left eye', fn: 'splitStereoPhoto', open: 'Cannot open output file',
   write: 'Cannot write to left eye output file',
   fields: (out) => ({input_file: photo, left_eye_output_file: out('l.jpg'),
                      right_eye_output_file: file('ok_r.jpg'), metadata_output_file: file('ok_side.bin')})},
  {name: 'split right eye', fn: 'splitStereoPhoto', open: 'Cannot open output file',
   write: 'Cannot write to right eye output file',
   fields: (out) => ({input_file: photo, left_eye_output_file: file('ok_l.jpg'),
                      right_eye_output_file: out('r.jpg'), metadata_output_file: file('ok_side.bin')})},
  {name: 'split side file', fn: 'splitStereoPhoto', open: 'Cannot write metadata output file',
   write: 'Cannot write metadata output file',
   fields: (out) => ({input_file: photo, left_eye_output_file: file('ok_l.jpg'),
                      metadata_output_file: out('side.bin')})},
  {name: 'merge', fn: 'mergeStereoPhoto', open: 'Cannot open output file',
   write: 'Cannot write stereo photo to file',
   fields: (out) => ({left_eye_input_file: eyes.left, right_eye_input_file: eyes.right,
                      metadata_input_file: eyes.side, output_file: out('merged.jpg')})},
  {name: 'convert', fn: 'convertStereoPhoto', open: 'Cannot write JPEG output file',
   write: 'Cannot write JPEG output file',
   fields: (out) => ({input_file: photo, output_file: out('converted.jpg'), jpeg_quality: 80})},
];
const EARLIER = ['l.jpg', 'r.jpg', 'side.bin', 'merged.jpg', 'converted.jpg'];

test('outputs on a read-only or full file system answer with the system\'s reason', async (t) => {
  // Read-only: made writable, given the earlier outputs, then remounted.
  const readOnly = tmpfs(t, 'read_only', 'size=1m');
  // Full: the earlier outputs, then a filler up to the last byte.
  const full = tmpfs(t, 'full', 'size=64k');
  if (readOnly === null || full === null) {
    t.skip('tmpfs cannot be mounted here');
    return;
  }
  for (const dir of [readOnly, full]) {
    for (const name of EARLIER) fs.writeFileSync(path.join(dir, name), `the earlier ${name}`);
  }
  run('mount', ['-o', 'remount,ro', readOnly]);
  const fd = fs.openSync(path.join(full, 'filler'), 'w');
  try {
    for (;;) fs.writeSync(fd, Buffer.alloc(4096, 1));
  } catch (e) {
    assert.equal(e.code, 'ENOSPC');
  }
  fs.closeSync(fd);

  const faults = [
    {dir: readOnly, reason: 'Read-only file system', message: (c) => c.open},
    {dir: full, reason: 'No space left on device', message: (c) => c.write},
  ];
  for (const fault of faults) {
    const before = fs.readdirSync(fault.dir).sort();
    for (const c of OUTPUT_CASES) {
      const label = `${c.name} on ${fault.reason}`;
      let written;
      const answer = await call(c.fn, c.fields((name) => (written = path.join(fault.dir, name))));
      assert.notEqual(answer, 'no answer', label);
      assert.equal(answer.status.success, false, label);
      assert.equal(answer.status.error_code, 'FILE_WRITE_ERROR', label);
      assert.equal(answer.status.error_detail, `${fault.message(c)} ${written}: ${fault.reason}`, label);
      assert.deepEqual(fs.readdirSync(fault.dir).sort(), before, `${label}: no file left behind`);
    }
    for (const name of EARLIER) {
      assert.equal(fs.readFileSync(path.join(fault.dir, name), 'latin1'), `the earlier ${name}`,
                   `${name} on ${fault.reason} is as it was`);
    }
  }
});

test('outputs in a folder the user may not write to answer "Permission denied"', async (t) => {
  // root may write anywhere: the calls are made by a child process running
  // as "nobody", into a folder of root's that it may read but not write.
  const nobody = 65534;
  fs.chmodSync(home, 0o755);
  const denied = file('denied');
  fs.mkdirSync(denied, {mode: 0o755});
  for (const name of EARLIER) fs.writeFileSync(path.join(denied, name), `the earlier ${name}`);
  const childHome = file('nobody_home');
  fs.mkdirSync(childHome, {mode: 0o777});
  fs.chmodSync(childHome, 0o777);
  // The calls also write outputs that succeed, in the test's own folder.
  fs.chmodSync(home, 0o777);
  const calls = OUTPUT_CASES.map((c) => ({fn: c.fn, fields: c.fields((name) => path.join(denied, name))}));
  let statuses;
  try {
    statuses = JSON.parse(execFileSync(process.execPath,
                                       [path.join(__dirname, 'support', 'photo_call_child.js'),
                                        JSON.stringify(calls)],
                                       {uid: nobody, gid: nobody, stdio: ['ignore', 'pipe', 'ignore'],
                                        env: {...process.env, HOME: childHome}}).toString('utf8'));
  } catch (e) {
    if (e.code === 'EPERM') { t.skip('cannot start a process as another user here'); return; }
    throw e;
  } finally {
    fs.chmodSync(home, 0o700);
  }
  OUTPUT_CASES.forEach((c, i) => {
    assert.equal(statuses[i].error_code, 'FILE_WRITE_ERROR', c.name);
    let written;
    c.fields((name) => (written = path.join(denied, name)));
    assert.equal(statuses[i].error_detail, `${c.open} ${written}: Permission denied`, c.name);
  });
  for (const name of EARLIER) {
    assert.equal(fs.readFileSync(path.join(denied, name), 'latin1'), `the earlier ${name}`, name);
  }
  assert.deepEqual(fs.readdirSync(denied).sort(), [...EARLIER].sort(), 'no file left behind');
});

test('a FIFO, a folder or a device as a photo path is refused at once, by name', async () => {
  const fifo = file('photo.fifo');
  run('mkfifo', [fifo]);
  const folder = file('a_folder.jpg');
  fs.mkdirSync(folder);
  // A second name for /dev/null: as an output it would be renamed over.
  const device = file('null_device.jpg');
  let haveDevice = true;
  try { run('mknod', [device, 'c', '1', '3']); } catch { haveDevice = false; }

  const split = (fields) => ({input_file: photo, left_eye_output_file: file('fifo_l.jpg'), ...fields});
  const merge = (fields) => ({left_eye_input_file: eyes.left, right_eye_input_file: eyes.right,
                              metadata_input_file: eyes.side, output_file: file('fifo_merged.jpg'),
                              ...fields});
  const read = 'FILE_READ_ERROR';
  const write = 'FILE_WRITE_ERROR';
  const cases = [
    {fn: 'splitStereoPhoto', fields: split({input_file: fifo}), code: read, role: 'Input photo', path: fifo},
    {fn: 'mergeStereoPhoto', fields: merge({left_eye_input_file: fifo}), code: read,
     role: 'Left eye input', path: fifo},
    {fn: 'mergeStereoPhoto', fields: merge({right_eye_input_file: fifo}), code: read,
     role: 'Right eye input', path: fifo},
    {fn: 'mergeStereoPhoto', fields: merge({metadata_input_file: fifo}), code: read,
     role: 'Metadata input', path: fifo},
    {fn: 'convertStereoPhoto', fields: {input_file: fifo, output_file: file('fifo_c.jpg')}, code: read,
     role: 'Input photo', path: fifo},
    {fn: 'getPhotoInfo', fields: {input_photo_path: fifo}, code: read, role: 'Input photo', path: fifo},
    {fn: 'splitStereoPhoto', fields: split({left_eye_output_file: fifo}), code: write,
     role: 'Left eye output', path: fifo},
    {fn: 'splitStereoPhoto', fields: split({metadata_output_file: folder}), code: write,
     role: 'Metadata output', path: folder},
    {fn: 'mergeStereoPhoto', fields: merge({output_file: folder}), code: write, role: 'Output photo',
     path: folder},
    {fn: 'convertStereoPhoto', fields: {input_file: photo, output_file: device}, code: write,
     role: 'Output photo', path: device, device: true},
  ];
  for (const c of cases) {
    if (c.device && !haveDevice) continue;
    const what = c.path === fifo ? 'a FIFO' : c.path === folder ? 'a directory' : 'a character device';
    const label = `${c.fn} with ${what} as ${c.role}`;
    const started = Date.now();
    const answer = await call(c.fn, c.fields, {ms: 5000, unblock: () => {
      // A reader stuck in the open gets a writer and then the end of input.
      try {
        fs.closeSync(fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK));
      } catch {}
    }});
    assert.notEqual(answer, 'no answer', `${label}: answered`);
    // Well before the FIFO's writer comes: the time is the job process's
    // start, which a busy machine slows down.
    assert.ok(Date.now() - started < 4000, `${label}: answered at once`);
    assert.equal(answer.status.success, false, label);
    assert.equal(answer.status.error_code, c.code, `${label}: ${answer.status.error_detail}`);
    assert.equal(answer.status.error_detail, `${c.role} is ${what}, not a file: ${c.path}`, label);
  }
  assert.ok(fs.statSync(fifo).isFIFO(), 'the FIFO is still there');
  assert.ok(fs.statSync(folder).isDirectory(), 'the folder is still there');
  if (haveDevice) assert.ok(fs.statSync(device).isCharacterDevice(), 'the device is still there');
  for (const name of ['fifo_l.jpg', 'fifo_merged.jpg', 'fifo_c.jpg']) {
    assert.equal(fs.existsSync(file(name)), false, `${name}: nothing written after a refusal`);
  }
});
