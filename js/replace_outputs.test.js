'use strict';
// How an earlier output is replaced where storage makes it hard: a folder
// that refuses new files on a disk too full for a copy over the earlier
// file, a file system that refuses a rename onto an existing name, a full
// cache folder, an ACL and user attributes on the earlier file, a folder
// with a default ACL, a mount that refuses chmod. Conversions run through
// both roads (the job process, and the engine's own process), photos and
// settings through the module, each in a Node host of its own
// (support/user_files_child.js); files are judged by md5, stat, getfacl,
// getfattr and ffprobe.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {execFileSync, spawnSync} = require('node:child_process');

const {conversionRoads, fillDisk, probeVideo: probe, renameRefuser, run, stereoPhoto, userFilesHost} =
    require('./support/lathe');

// "noreplace" in every path here: with the shim loaded, a rename onto an
// existing file is refused (support/rename_refuser.c); without it nothing
// changes.
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-noreplace-'));
// Readable by the unprivileged hosts.
fs.chmodSync(dir, 0o755);
test.after(() => fs.rmSync(dir, {recursive: true, force: true}));
const file = (name) => path.join(dir, name);
const NOBODY = 65534;
const isRoot = process.getuid() === 0;
// New files get 0644.
process.umask(0o022);

const ffmpeg = (args) => run('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args]);
const md5 = (p) => crypto.createHash('md5').update(fs.readFileSync(p)).digest('hex');
// What "as it was" compares: the bytes and the file's identity.
function snapshot(p) {
  const st = fs.statSync(p);
  return {md5: md5(p), ino: st.ino, mode: st.mode, uid: st.uid, gid: st.gid, size: st.size, mtime: st.mtimeMs};
}
const hidden = (folder) => fs.readdirSync(folder).filter((n) => n.startsWith('.'));
const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

function clip(name, seconds, size, source) {
  ffmpeg(['-f', 'lavfi', '-i', `${source}=duration=${seconds}:size=${size}:rate=25`, '-c:v', 'libx264',
          '-pix_fmt', 'yuv420p', file(name)]);
  fs.chmodSync(file(name), 0o644);
  return file(name);
}
const input = clip('input.mp4', 1, '320x160', 'testsrc');
// The earlier outputs the user keeps: one small frame, and a small JPEG.
const earlierVideo = clip('earlier.mp4', 0.04, '96x48', 'smptebars');
ffmpeg(['-f', 'lavfi', '-i', 'smptebars=size=64x32', '-frames:v', '1', file('earlier.jpg')]);
const earlierPhoto = file('earlier.jpg');
const photo = stereoPhoto(file);

// Some 250 kB of video: far more than the earlier output.
const convertRequest = (output) => ({
  input_video_paths: [input], output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
  frame_processor_options: {processor_type: 'TYPE_SCALE',
                            scale_frame_processor_options: {output_width: 640, output_height: 320}},
  encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264', video_kbitrate: 2000}});
const CONVERTED = {width: 640, height: 320, frames: 25};
const convertPhoto = (output) => ({op: 'photo', fn: 'convertStereoPhoto',
                                   fields: {input_file: photo, output_file: output, jpeg_quality: 80}});
const injectRequest = (from, to) => ({
  input_video_path: from, output_video_path: to,
  projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'}});

const ROADS = conversionRoads(dir);
const host = (road, steps, options) => userFilesHost(dir, road, steps, options);

function completed(answer, what) {
  const detail = answer.status ? answer.status.error_detail : JSON.stringify(answer);
  if (answer.job_status !== undefined) assert.equal(answer.job_status, 'STATUS_COMPLETED', `${what}: ${detail}`);
  else assert.equal(answer.status && answer.status.success, true, `${what}: ${detail}`);
}
function failed(answer, detail, what) {
  assert.ok(!answer.timeout, `${what}: no answer within the time limit`);
  if (answer.job_status !== undefined) assert.equal(answer.job_status, 'STATUS_FAILED', what);
  assert.equal(answer.status.success, false, what);
  assert.match(answer.status.error_detail, detail, what);
}

// A tmpfs at a new folder `name` (made with `options`), unmounted when test
// `t` ends; null when mounting is not allowed here.
function tmpfs(t, name, options) {
  const at = file(name);
  fs.mkdirSync(at);
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', options, 'tmpfs', at], {stdio: 'ignore'});
  } catch {
    return null;
  }
  t.after(() => spawnSync('umount', ['-l', at]));
  return at;
}
const fill = fillDisk;
// The earlier video and photo outputs (out.mp4, eye.jpg) on a tmpfs of
// their own; null, the test skipped, where none can be mounted.
function earlierOutputsOn(t, name, options) {
  const folder = tmpfs(t, name, options);
  if (folder === null) {
    t.skip('a tmpfs cannot be mounted here');
    return null;
  }
  const outputs = {folder, video: path.join(folder, 'out.mp4'), jpeg: path.join(folder, 'eye.jpg')};
  fs.copyFileSync(earlierVideo, outputs.video);
  fs.copyFileSync(earlierPhoto, outputs.jpeg);
  return outputs;
}
const unprivileged = (t) => {
  if (!isRoot) t.skip('needs root to run the host as another user');
  return isRoot;
};

for (const road of ROADS) {
  const tag = road.fallback ? 'engine' : 'job';

  test(`${road.name}: with no rename into the folder and no room for a copy, the earlier output stays and the finished file is kept in the cache folder`, (t) => {
    if (!unprivileged(t)) return;
    // Root's folder, on a small disk: the user (nobody) may write its
    // outputs but make no file beside them.
    const disk = earlierOutputsOn(t, `refusing-${tag}`, 'size=1m,mode=0755');
    if (disk === null) return;
    const {folder, video, jpeg} = disk;
    for (const p of [video, jpeg]) fs.chownSync(p, NOBODY, NOBODY);
    fill(folder, 32 << 10);
    const before = [video, jpeg].map(snapshot);
    const {answers, home, log} = host(road, [{op: 'transcode', request: convertRequest(video)}, convertPhoto(jpeg)],
                                      {uid: NOBODY});
    if (answers.length === 0) {
      t.skip(`the unprivileged host did not run: ${log.slice(0, 200)}`);
      return;
    }
    const cache = path.join(home, '.cache', 'DIOPTRA Lathe');
    const kept = [path.join(cache, 'out.mp4'), path.join(cache, 'eye.jpg')];
    failed(answers[0], new RegExp(`^Cannot move the written video to ${escape(video)}: No space left on device; ` +
                                  `the finished file is kept at ${escape(kept[0])}$`), 'the conversion');
    failed(answers[1], new RegExp(`^Cannot write JPEG output file ${escape(jpeg)}: No space left on device; ` +
                                  `the finished file is kept at ${escape(kept[1])}$`), 'the photo');
    assert.deepEqual([video, jpeg].map(snapshot), before, 'the earlier outputs, byte for byte');
    assert.deepEqual(probe(kept[0]), CONVERTED, 'the finished video, kept');
    assert.equal(probe(kept[1]).width, 1280, 'the finished photo, kept');
    assert.deepEqual(hidden(folder), []);
    assert.deepEqual(hidden(cache), [], 'no temporary file left in the cache folder');
  });

  test(`${road.name}: where a rename onto an existing name is refused, the earlier file is moved aside, with no room for a copy`, (t) => {
    const shim = renameRefuser(dir);
    if (shim === null) {
      t.skip('no C compiler to build the rename-refusing shim');
      return;
    }
    // The size of the new video, from the same conversion where nothing
    // refuses.
    const plain = file(`plain-${tag}`);
    fs.mkdirSync(plain);
    const sized = host(road, [{op: 'transcode', request: convertRequest(path.join(plain, 'out.mp4'))}]);
    completed(sized.answers[0], 'the conversion without the shim');
    const size = fs.statSync(path.join(plain, 'out.mp4')).size;
    // Room for the new file beside the earlier one, not for a copy over it
    // once the new file is written.
    const disk = earlierOutputsOn(t, `noreplace-${tag}`, `size=${size + (1 << 20)},mode=0755`);
    if (disk === null) return;
    const {folder, video, jpeg} = disk;
    fill(folder, size + (64 << 10));
    const before = [video, jpeg].map(snapshot);
    const config = fs.mkdtempSync(path.join(dir, 'config-'));
    const settings = path.join(config, 'DIOPTRA Lathe', 'lathe.config');
    fs.mkdirSync(path.dirname(settings), {recursive: true});
    fs.writeFileSync(settings, '');
    const settingsBefore = snapshot(settings);
    const marker = `/videos/${tag}/last-convert-folder`;
    const {answers, log} = host(road, [
      {op: 'transcode', request: convertRequest(video)},
      convertPhoto(jpeg),
      {op: 'setUiConfig', ui_config: {directory_config: {last_convert_output: marker}}},
    ], {env: {XDG_CONFIG_HOME: config, LD_PRELOAD: [process.env.LD_PRELOAD, shim].filter(Boolean).join(' ')}});
    answers.forEach((a, i) => completed(a, `step ${i}`));
    assert.match(log, /moved aside/, 'the renames onto the earlier files were refused');
    // Each file by the aside route's own line: one that took another route
    // was not refused.
    for (const p of [video, jpeg, settings]) {
      assert.match(log, new RegExp(`Cannot rename .+ onto .*/${escape(path.basename(p))} \\(.*\\): the earlier file is moved aside first`),
                   `${p} was moved aside:\n${log}`);
    }
    assert.deepEqual(probe(video), CONVERTED);
    assert.equal(probe(jpeg).width, 1280);
    assert.ok(fs.readFileSync(settings).includes(marker), 'the settings written');
    // A new file at each name, not the earlier one written over.
    [video, jpeg].forEach((p, i) => assert.notEqual(fs.statSync(p).ino, before[i].ino, p));
    assert.notEqual(fs.statSync(settings).ino, settingsBefore.ino, 'the settings file');
    assert.deepEqual(hidden(folder), [], 'nothing left beside');
    assert.deepEqual(hidden(path.dirname(settings)), [], 'nothing left beside the settings');
  });

  test(`${road.name}: a full cache folder is named when the output's folder refuses new files`, (t) => {
    if (!unprivileged(t)) return;
    const cacheDisk = tmpfs(t, `full-cache-${tag}`, 'size=64k,mode=1777');
    if (cacheDisk === null) {
      t.skip('a tmpfs cannot be mounted here');
      return;
    }
    fs.mkdirSync(path.join(cacheDisk, 'DIOPTRA Lathe'), {mode: 0o700});
    fs.chownSync(path.join(cacheDisk, 'DIOPTRA Lathe'), NOBODY, NOBODY);
    fill(cacheDisk, 0);
    // Root's folder; the outputs in it are the user's (nobody's).
    const folder = file(`read-only-${tag}`);
    fs.mkdirSync(folder);
    fs.chmodSync(folder, 0o755);
    const video = path.join(folder, 'out.mp4');
    const injected = path.join(folder, 'injected.mp4');
    const jpeg = path.join(folder, 'eye.jpg');
    fs.copyFileSync(earlierVideo, video);
    fs.copyFileSync(earlierVideo, injected);
    fs.copyFileSync(earlierPhoto, jpeg);
    for (const p of [video, injected, jpeg]) fs.chownSync(p, NOBODY, NOBODY);
    const before = [video, injected, jpeg].map(snapshot);
    const {answers, log} = host(road, [
      {op: 'transcode', request: convertRequest(video)},
      {op: 'inject', request: injectRequest(input, injected)},
      convertPhoto(jpeg),
    ], {uid: NOBODY, env: {XDG_CACHE_HOME: cacheDisk}});
    if (answers.length === 0) {
      t.skip(`the unprivileged host did not run: ${log.slice(0, 200)}`);
      return;
    }
    const written = (output) => escape(`${output} (written first in ${path.join(cacheDisk, 'DIOPTRA Lathe')})`);
    failed(answers[0], new RegExp(`${written(video)}.*No space left on device`), 'the conversion');
    failed(answers[1], new RegExp(`^Cannot write video file: ${written(injected)}: No space left on device$`),
           'the injection');
    failed(answers[2], new RegExp(`^Cannot write JPEG output file ${written(jpeg)}: No space left on device$`),
           'the photo');
    assert.deepEqual([video, injected, jpeg].map(snapshot), before, 'the earlier outputs, byte for byte');
  });

  test(`${road.name}: a replaced output keeps its ACL and user attributes, the group's bits unchanged`, (t) => {
    const tools = spawnSync('setfacl', ['--version']);
    const attrTools = spawnSync('setfattr', ['--version']);
    if (tools.error || attrTools.error) {
      t.skip('acl and attr are not installed (scripts/packages.txt lists them)');
      return;
    }
    const folder = file(`acl-${tag}`);
    fs.mkdirSync(folder);
    const video = path.join(folder, 'out.mp4');
    const jpeg = path.join(folder, 'eye.jpg');
    for (const [from, to] of [[earlierVideo, video], [earlierPhoto, jpeg]]) {
      fs.copyFileSync(from, to);
      fs.chmodSync(to, 0o644);
      try {
        run('setfacl', ['-m', 'u:nobody:rw,g::r', to]);
        run('setfattr', ['-n', 'user.xdg.tags', '-v', 'holiday', to]);
      } catch {
        t.skip('this file system keeps no ACLs or user attributes');
        return;
      }
    }
    const acl = (p) => run('getfacl', ['-c', p]);
    const tags = (p) => run('getfattr', ['--only-values', '-n', 'user.xdg.tags', p]);
    const aclBefore = acl(video);
    assert.match(aclBefore, /^group::r--$/m);
    assert.match(aclBefore, /^mask::rw-$/m);
    const modes = [video, jpeg].map((p) => fs.statSync(p).mode);
    const earlierMd5 = md5(video);
    const {answers} = host(road, [{op: 'transcode', request: convertRequest(video)}, convertPhoto(jpeg)]);
    answers.forEach((a, i) => completed(a, `step ${i}`));
    assert.notEqual(md5(video), earlierMd5, 'replaced');
    assert.deepEqual(probe(video), CONVERTED);
    for (const [i, p] of [video, jpeg].entries()) {
      assert.equal(acl(p), aclBefore, `${p}: getfacl`);
      assert.equal(tags(p), 'holiday', `${p}: user.xdg.tags`);
      assert.equal(fs.statSync(p).mode, modes[i], `${p}: the mode`);
    }
    assert.deepEqual(hidden(folder), []);
  });

  test(`${road.name}: in a folder with a default ACL, a replaced output without an ACL keeps none and a new one takes the default`, (t) => {
    if (spawnSync('setfacl', ['--version']).error) {
      t.skip('acl is not installed (scripts/packages.txt lists it)');
      return;
    }
    const folder = file(`default-acl-${tag}`);
    fs.mkdirSync(folder);
    try {
      run('setfacl', ['-d', '-m', 'u:nobody:rwx', folder]);
    } catch {
      t.skip('this file system keeps no ACLs');
      return;
    }
    const acl = (p) => run('getfacl', ['-c', p]);
    const video = path.join(folder, 'out.mp4');
    const jpeg = path.join(folder, 'eye.jpg');
    for (const [from, to] of [[earlierVideo, video], [earlierPhoto, jpeg]]) {
      fs.copyFileSync(from, to);
      // Made before the folder had its default, as a user's own file may be.
      run('setfacl', ['-b', to]);
      fs.chmodSync(to, 0o660);
    }
    const earlierAcl = acl(video);
    assert.doesNotMatch(earlierAcl, /nobody|mask/, 'the earlier file has no ACL');
    // A new file as any program makes one there.
    const made = path.join(folder, 'made.bin');
    fs.writeFileSync(made, '');
    const newAcl = acl(made);
    assert.match(newAcl, /^user:nobody:rwx/m);
    const freshVideo = path.join(folder, 'fresh.mp4');
    const freshJpeg = path.join(folder, 'fresh.jpg');
    const {answers} = host(road, [{op: 'transcode', request: convertRequest(video)}, convertPhoto(jpeg),
                                  {op: 'transcode', request: convertRequest(freshVideo)}, convertPhoto(freshJpeg)]);
    answers.forEach((a, i) => completed(a, `step ${i}`));
    assert.deepEqual(probe(video), CONVERTED);
    for (const p of [video, jpeg]) {
      assert.equal(acl(p), earlierAcl, `${p}: getfacl`);
      assert.equal(fs.statSync(p).mode & 0o7777, 0o660, `${p}: the mode`);
    }
    for (const p of [freshVideo, freshJpeg]) assert.equal(acl(p), newAcl, `${p}: getfacl`);
    assert.deepEqual(hidden(folder), []);
  });

  test(`${road.name}: on a mount that refuses chmod, a replaced output keeps 0644 and a new one is made 0644`, (t) => {
    const mounted = file(`chmod-deny-${tag}`);
    const backing = file(`chmod-deny-backing-${tag}`);
    fs.mkdirSync(mounted);
    fs.mkdirSync(backing);
    fs.chmodSync(backing, 0o755);
    const replaced = path.join(backing, 'out.mp4');
    fs.copyFileSync(earlierVideo, replaced);
    fs.chmodSync(replaced, 0o644);
    const bound = spawnSync('bindfs', ['--chmod-deny', backing, mounted]);
    if (bound.error || bound.status !== 0) {
      t.skip(`bindfs cannot mount here: ${bound.error ? bound.error.message : bound.stderr}`);
      return;
    }
    t.after(() => spawnSync('umount', ['-l', mounted]));
    const video = path.join(mounted, 'out.mp4');
    assert.throws(() => fs.chmodSync(video, 0o600), /EPERM/, 'the mount refuses chmod');
    const fresh = path.join(mounted, 'fresh.mp4');
    const jpeg = path.join(mounted, 'eye.jpg');
    const {answers} = host(road, [
      {op: 'transcode', request: convertRequest(video)},
      {op: 'transcode', request: convertRequest(fresh)},
      convertPhoto(jpeg),
    ]);
    answers.forEach((a, i) => completed(a, `step ${i}`));
    for (const p of [video, fresh]) assert.deepEqual(probe(p), CONVERTED, p);
    for (const p of [video, fresh, jpeg]) assert.equal(fs.statSync(p).mode & 0o7777, 0o644, p);
    assert.deepEqual(hidden(mounted), []);
  });
}
