'use strict';
// addInjectMetadataJob into the input itself (output = input), as a user
// tags a file where it lies. The rewrite appends the new movie box (or
// writes it into the free space an earlier rewrite left), syncs, then turns
// the old one into a free box and syncs again, and cuts off free space left
// at the end; an appended box that follows more free space than itself
// moves into it the same way. These tests cut it at each of those steps and
// judge what is left with ffprobe, ffmpeg's framemd5 and the box sizes
// themselves:
// - injected again and again, a file grows by two movie boxes at most;
// - a file that ends in stray bytes (what a power cut leaves of an append)
//   takes the metadata, the stray bytes covered by a free box; a file whose
//   media data is cut stays refused;
// - a job process, or a host, stopped at the entry of each write and sync
//   of the rewrite (support/crash_at.c, loaded into both) and killed there
//   leaves a record that is settled (by the host before it answers, else at
//   the next start) to exactly one movie box: the new one where it was
//   written whole, else the old one, with
//   every frame; the answer is COMPLETED exactly when it is the new one, and
//   exiftool reads the same metadata as ffprobe; the engine then injects
//   into it again;
// - so does a power cut before each sync: the rewrite held at the sync
//   (the shim stops it there) while a loop-mounted XFS is shut down without
//   flushing, so that what was not synced is lost, then settled at the next
//   start (skipped where loop mounts are refused).
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const {spawnSync} = require('node:child_process');

const path = require('node:path');
const {conversionRoads, loadInTempHome, mp4Boxes, probeVideo, run, startHost, userFilesHost} = require('./support/lathe');
const {crashShim, inPool, killAll, killStopped, literal, nextStart, shimmedHost, stereoLayout: stereo} =
    require('./support/crash_steps');

const {dir, file} = loadInTempHome(test, 'lathe-inplace-crash-');
const road = conversionRoads(dir)[0];
const kFrames = 600;

// A 600-frame clip with sound; `faststart` puts the movie box first.
function makeClip(name, faststart) {
  run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc=duration=20:size=160x80:rate=30`,
                 '-f', 'lavfi', '-i', 'sine=duration=20', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p',
                 '-c:a', 'aac', ...(faststart ? ['-movflags', '+faststart'] : []), file(name)]);
  return fs.readFileSync(file(name));
}
const clips = {};
const clip = (faststart) => {
  const name = faststart ? 'faststart.mp4' : 'moov_last.mp4';
  if (!clips[name]) clips[name] = makeClip(name, faststart);
  return clips[name];
};

// Frame checksums of every stream, without the side data lines (the new
// metadata shows up there).
const framemd5 = (p) => run('ffmpeg', ['-v', 'error', '-i', p, '-map', '0', '-c', 'copy', '-f', 'framemd5', '-'])
    .split('\n').filter((l) => l && !l.startsWith('#')).map((l) => l.replace(/, S=.*$/, '')).join('\n');
const md5 = (p) => crypto.createHash('md5').update(fs.readFileSync(p)).digest('hex');

const kInjected = 'side by side, tiled equirectangular';
const kTopBottom = 'top and bottom, tiled equirectangular';

// The stereo layout exiftool reads (it takes the last movie box where a
// file holds two), in ffprobe's words; null: none.
function exifStereo(p) {
  const [tags] = JSON.parse(run('exiftool', ['-j', '-G1', '-a', p]));
  const words = {'Stereoscopic Left-Right': 'side by side', 'Stereoscopic Top-Bottom': 'top and bottom'};
  const mode = Object.entries(tags).find(([k]) => /:Stereoscopic3D$/.test(k));
  return mode ? (words[mode[1]] || mode[1]) : null;
}

// What the tools read in a file: read once for each content, as the cases
// leave the same bytes again and again (answered, after the next start,
// injected again).
const readings = new Map();
function readingOf(p) {
  const key = md5(p);
  if (!readings.has(key)) {
    readings.set(key, {...layout(p), count: (probeVideo(p) || {}).frames, packets: framemd5(p), stereo: stereo(p),
                       exif: exifStereo(p)});
  }
  return readings.get(key);
}

// What a settled file must be: exactly one movie box (and no bytes beyond
// the last box where `whole`), every frame, and the metadata `want` read
// alike by ffprobe and exiftool.
function expectSettled(p, {frames, want, whole = true}, name) {
  const {types, stray, count, packets, stereo: read, exif} = readingOf(p);
  assert.equal(types.filter((x) => x === 'moov').length, 1, `${name}: one movie box (${types.join(' ')})`);
  if (whole) assert.equal(stray, 0, `${name}: only whole boxes (${types.join(' ')})`);
  assert.equal(count, kFrames, `${name}: ${types.join(' ')}`);
  assert.equal(packets, frames, `${name}: every packet as before`);
  assert.equal(read, want, `${name}: the movie box ffprobe reads`);
  assert.equal(exif, want && want.split(',')[0], `${name}: the movie box exiftool reads`);
}

// The top-level boxes and how many bytes after them form no box.
function layout(p) {
  const bytes = fs.readFileSync(p);
  const boxes = mp4Boxes(bytes);
  const last = boxes[boxes.length - 1];
  return {types: boxes.map((b) => b.type), stray: bytes.length - (last.at + last.size)};
}

const injectStep = (p, stereoMode = 'STEREO_MODE_LEFT_RIGHT') => ({op: 'inject', request: {
  input_video_path: p, output_video_path: p,
  projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: stereoMode},
  overwrite_projection_metadata: true}});

// One injection in a host of its own, under `wrap`.
const injectInHost = (p, wrap = []) => userFilesHost(dir, road, [injectStep(p)], {wrap});

// A clip injected twice (top-bottom) in place. Movie box first: the first
// injected box is free space before the live one, which the next injection
// fills exactly. Movie box last: the second box, appended after the first
// two, moved into them; two free boxes of its size are then put before it
// (the media data stays where it is), as a crash between the two moves
// leaves them, and the next injection takes them as one, leaving a free
// box after it.
const reused = {};
function reusedClip(faststart) {
  const key = String(faststart);
  if (!reused[key]) {
    const p = file(`reused-${key}.mp4`);
    fs.writeFileSync(p, clip(faststart));
    const {answers} = userFilesHost(dir, road, [injectStep(p, 'STEREO_MODE_TOP_BOTTOM'), injectStep(p, 'STEREO_MODE_TOP_BOTTOM')]);
    assert.deepEqual(answers.map((a) => a.job_status), ['STATUS_COMPLETED', 'STATUS_COMPLETED'], JSON.stringify(answers));
    assert.equal(stereo(p), kTopBottom);
    let bytes = fs.readFileSync(p);
    if (!faststart) {
      const moov = mp4Boxes(bytes).pop();
      assert.equal(moov.type, 'moov');
      const free = Buffer.alloc(moov.size);
      free.writeUInt32BE(free.length);
      free.write('free', 4, 'latin1');
      bytes = Buffer.concat([bytes.subarray(0, moov.at), free, free, bytes.subarray(moov.at)]);
    }
    reused[key] = bytes;
  }
  return reused[key];
}

// What a power cut after an append leaves: the first 5,792 bytes of a box.
function partOfABox(length) {
  const bytes = Buffer.alloc(length + 216, 0x6d);
  bytes.writeUInt32BE(bytes.length, 0);
  bytes.write('moov', 4, 'latin1');
  return bytes.subarray(0, length);
}

test('a file ending in stray bytes takes the metadata; one whose media data is cut stays refused', () => {
  const cases = [
    {name: 'movie box last, 5,792 bytes of an appended box', faststart: false, tail: partOfABox(5792)},
    {name: 'movie box first, 3 stray bytes', faststart: true, tail: partOfABox(3)},
    // Zeros read as a box without a type that runs to the end: no warning.
    {name: 'movie box last, 4 KiB of zeros', faststart: false, tail: Buffer.alloc(4096), quiet: true},
    {name: 'movie box first, media data cut', faststart: true, cut: 1000},
  ];
  for (const c of cases) {
    const p = file(`stray-${cases.indexOf(c)}.mp4`);
    const original = clip(c.faststart);
    fs.writeFileSync(p, c.cut ? original.subarray(0, original.length - c.cut) : Buffer.concat([original, c.tail]));
    const before = md5(p);
    const frames = c.cut ? null : framemd5(p);
    const {answers, log} = injectInHost(p);
    if (c.cut) {
      assert.equal(answers[0].job_status, 'STATUS_FAILED', c.name);
      assert.match(answers[0].status.error_detail, /^Unreadable box at offset \d+ of \d+ bytes in /, c.name);
      assert.equal(md5(p), before, `${c.name}: left as it was`);
      continue;
    }
    assert.equal(answers[0].job_status, 'STATUS_COMPLETED', `${c.name}: ${JSON.stringify(answers[0])}`);
    if (!c.quiet) {
      assert.match(log, /W.*Passing over the last \d+ bytes of .* they form no box and hold none of the movie's samples/,
                   `${c.name}: a warning names the bytes passed over`);
    }
    const {types, stray} = layout(p);
    assert.equal(stray, 0, `${c.name}: only whole boxes (${types.join(' ')})`);
    assert.equal(types.filter((t) => t === 'moov').length, 1, `${c.name}: ${types.join(' ')}`);
    assert.equal(types[types.length - 1], 'moov', c.name);
    assert.equal(probeVideo(p).frames, kFrames, c.name);
    assert.equal(framemd5(p), frames, `${c.name}: every packet unchanged`);
    assert.equal(stereo(p), kInjected, c.name);
  }
});

test('injected again and again, a file grows by two movie boxes at most and keeps every frame', () => {
  const runs = [
    {name: 'movie box last', faststart: false, road: conversionRoads(dir)[0]},
    {name: 'movie box last, in-host fallback', faststart: false, road: conversionRoads(dir)[1]},
    {name: 'movie box first', faststart: true, road: conversionRoads(dir)[0]},
  ];
  const modes = [['STEREO_MODE_TOP_BOTTOM', kTopBottom], ['STEREO_MODE_LEFT_RIGHT', kInjected]];
  for (const r of runs) {
    const p = file(`again-${runs.indexOf(r)}.mp4`);
    fs.writeFileSync(p, clip(r.faststart));
    const frames = framemd5(p);
    const size = fs.statSync(p).size;
    for (let i = 1; i <= 5; ++i) {
      const [mode, want] = modes[i % 2];
      const {answers} = userFilesHost(dir, r.road, [injectStep(p, mode)]);
      const name = `${r.name}, injection ${i}`;
      assert.equal(answers[0].job_status, 'STATUS_COMPLETED', `${name}: ${JSON.stringify(answers[0])}`);
      const bytes = fs.readFileSync(p);
      const top = mp4Boxes(bytes);
      const listing = top.map((b) => `${b.type}:${b.size}`).join(' ');
      const moovs = top.filter((b) => b.type === 'moov');
      assert.equal(moovs.length, 1, `${name}: ${listing}`);
      assert.equal(top[top.length - 1].at + top[top.length - 1].size, bytes.length, `${name}: ${listing}`);
      assert.ok(bytes.length - size <= 2 * moovs[0].size,
                `${name}: grew by ${bytes.length - size} bytes, movie box ${moovs[0].size} (${listing})`);
      assert.equal(framemd5(p), frames, `${name}: every packet as before`);
      assert.equal(stereo(p), want, name);
    }
  }
});

const straceWorks = () => {
  const r = spawnSync('strace', ['-f', '-qq', '-o', '/dev/null', '-e', 'trace=fsync', 'true']);
  return !r.error && r.status === 0;
};

test('the rewrite appends and syncs the new movie box before the old one becomes free space', (t) => {
  if (!straceWorks()) return t.skip('strace is not installed or cannot trace here (scripts/setup.sh installs it)');
  const p = file('order.mp4');
  fs.writeFileSync(p, clip(false));
  const size = fs.statSync(p).size;
  const trace = file('order.trace');
  const {answers} = injectInHost(p, ['strace', '-f', '-qq', '--seccomp-bpf', '-o', trace, '-P', fs.realpathSync(p),
                                     '-e', 'trace=pwrite64,fsync', '-e', 'signal=none', '-X', 'raw']);
  assert.equal(answers[0].job_status, 'STATUS_COMPLETED', JSON.stringify(answers[0]));
  // pwrite64(fd, "...", count, offset) = count; fsync(fd) = 0
  const steps = fs.readFileSync(trace, 'utf8').split('\n').filter((l) => /(pwrite64|fsync)\(/.test(l)).map((l) => {
    const w = l.match(/pwrite64\(\d+, "((?:[^"\\]|\\.)*)"(?:\.\.\.)?, (\d+), (\d+)\)\s+= \d+/);
    return w ? {write: Number(w[2]), at: Number(w[3]), text: w[1]} : {sync: /\)\s+= 0$/.test(l)};
  });
  assert.equal(steps.length, 4, fs.readFileSync(trace, 'utf8'));
  assert.ok(steps[0].at >= size && steps[0].text.includes('moov'), `the new box goes after the old end: ${JSON.stringify(steps[0])}`);
  assert.deepEqual(steps[1], {sync: true});
  assert.equal(steps[2].write, 4);
  assert.equal(steps[2].text, 'free');
  assert.deepEqual(steps[3], {sync: true});
});

test('a process killed at each step of the rewrite leaves one whole movie box once settled, and the answer says which', async (t) => {
  const shim = crashShim(dir);
  if (!shim) return t.skip('no C compiler to build the test shim');
  // `at`: the call at whose entry the job process (or the host) is stopped
  // and killed (every write to the file, every sync of it), and which one
  // of its kind on the file within that process; `injected`: whether the
  // new movie box stands once the rewrite is settled (it was written whole).
  const steps = [
    {at: ['write', 1], injected: false, what: 'before the append'},
    {at: ['sync', 1], injected: true, what: 'appended, not synced'},
    {at: ['write', 2], injected: true, what: 'synced, the old box not yet freed'},
    {at: ['sync', 2], injected: true, what: 'the old box freed, not synced'},
  ];
  // The stray bytes become a free box first, synced on its own. The old box
  // and that free box are then larger than the box appended after them, so
  // it moves into them as into two free boxes (below) and the file ends
  // with it again.
  const strayed = [
    {at: ['write', 1], injected: false, what: 'before anything is written'},
    {at: ['sync', 1], injected: false, what: 'the stray bytes covered by a free box, not synced'},
    {at: ['write', 2], injected: false, what: 'covered and synced, before the append'},
    {at: ['sync', 2], injected: true, what: 'appended, not synced'},
    {at: ['write', 3], injected: true, what: 'synced, the old box not yet freed'},
    {at: ['sync', 3], injected: true, what: 'the old box freed, not synced'},
    {at: ['write', 4], injected: true, what: 'freed and synced, before the move'},
    {at: ['sync', 4], injected: true, what: 'moving: the free boxes joined, not synced'},
    {at: ['write', 6], injected: true, what: 'moving: the body written, not the free box after it'},
    {at: ['sync', 5], injected: true, what: 'moving: the body and the free box after it, not synced'},
    {at: ['sync', 6], injected: true, what: 'moving: the header written, not synced'},
    {at: ['write', 8], injected: true, what: 'moving: synced, the appended box not yet freed'},
    {at: ['sync', 7], injected: true, what: 'moving: the appended box freed, not synced'},
    {at: ['sync', 8], injected: true, what: 'moving: the free space at the end cut off, not synced'},
  ];
  // Free space before the live box, two free boxes: the first grows over
  // both, synced; the new box's body and a free box after it go inside,
  // synced; its header makes it the first movie box, synced; the old box is
  // freed, synced, and cut off with the free box, synced.
  const merged = [
    {at: ['write', 1], injected: false, what: 'before anything is written'},
    {at: ['sync', 1], injected: false, what: 'the free boxes joined, not synced'},
    {at: ['write', 2], injected: false, what: 'joined and synced, before the body'},
    {at: ['write', 3], injected: false, what: 'the body written, not the free box after it'},
    {at: ['sync', 2], injected: false, what: 'the body and the free box after it, not synced'},
    {at: ['write', 4], injected: false, what: 'synced, before the header'},
    {at: ['sync', 3], injected: true, what: 'the header written, not synced'},
    {at: ['write', 5], injected: true, what: 'synced, the old box not yet freed'},
    {at: ['sync', 4], injected: true, what: 'the old box freed, not synced'},
    {at: ['sync', 5], injected: true, what: 'the free space at the end cut off, not synced'},
  ];
  // One free box that the new one fills exactly.
  const filled = [
    {at: ['write', 1], injected: false, what: 'before the body'},
    {at: ['sync', 1], injected: false, what: 'the body written, not synced'},
    {at: ['write', 2], injected: false, what: 'synced, before the header'},
    {at: ['sync', 2], injected: true, what: 'the header written, not synced'},
    {at: ['write', 3], injected: true, what: 'synced, the old box not yet freed'},
    {at: ['sync', 3], injected: true, what: 'the old box freed, not synced'},
    {at: ['sync', 4], injected: true, what: 'the old box cut off, not synced'},
  ];
  const layouts = [
    {name: 'movie box last', original: () => clip(false), steps},
    {name: 'movie box first', original: () => clip(true), steps},
    {name: 'movie box last, 5,792 stray bytes', original: () => Buffer.concat([clip(false), partOfABox(5792)]), steps: strayed},
    {name: 'movie box last, injected twice before', original: () => reusedClip(false), steps: merged, before: kTopBottom},
    {name: 'movie box first, injected twice before', original: () => reusedClip(true), steps: filled, before: kTopBottom},
  ];
  // The job process killed, its host alive to answer; and the host itself
  // killed (the rewrite in the engine's own process), for the plain
  // layouts, settled at the next start.
  const runs = [
    ...layouts.map((l) => ({road: conversionRoads(dir)[0], l})),
    ...layouts.slice(0, 2).map((l) => ({road: conversionRoads(dir)[1], l})),
  ];
  const frames = new Map(layouts.map((l, i) => {
    fs.writeFileSync(file(`reference-${i}.mp4`), l.original());
    return [l, framemd5(file(`reference-${i}.mp4`))];
  }));
  const newHome = () => {
    const home = fs.mkdtempSync(path.join(dir, 'home-'));
    fs.chmodSync(home, 0o755);
    return home;
  };
  // One host injecting into `p` in a home of its own, in the background:
  // its answers and home.
  const host = async (r, p) => {
    const home = newHome();
    const {ended} = startHost(r, home, [injectStep(p)], {env: {XDG_CACHE_HOME: ''}});
    return {...(await ended), home};
  };
  // One host injecting into `p`, the process that rewrites it (the job
  // process, or the host on the in-host road) stopped by the shim at the
  // entry of the `nth` call of `kind` on the file and killed there alone:
  // the host's answers, how it ended and its home. `name` for the messages.
  const killedAt = async (r, p, [kind, nth], mark, name) => {
    const home = newHome();
    const real = fs.realpathSync(p);
    // The host settles what a killed job process left before it answers,
    // which takes a loaded machine more than the default step time.
    const stopped = await shimmedHost(r, shim, {
      home, roots: [path.dirname(real)], mark, steps: [injectStep(p)], timeoutMs: 180000, once: true,
      stopAt: {program: r.fallback ? 'node' : 'dioptra_lathe_job', kind, nth, pattern: `^${literal(real)}$`}});
    assert.ok(stopped.stopped, `${name}: the shim never stopped the rewrite (${JSON.stringify(stopped.answers)})`);
    // The process meant, at the call meant, on the file meant.
    const [, metKind, metPath] = fs.readFileSync(mark, 'utf8').trim().split('\t');
    assert.deepEqual({kind: metKind, path: metPath}, {kind, path: real}, `${name}: where the shim stopped`);
    assert.equal(stopped.stopped === stopped.child.pid, r.fallback, `${name}: the host stopped only on the in-host road`);
    const {answers} = await killStopped(stopped);
    return {answers, status: stopped.child.exitCode, signal: stopped.child.signalCode, home};
  };
  // Each case on a file of its own, side by side.
  const cases = runs.flatMap(({road: r, l}) => l.steps.map((s) => ({r, l, s})));
  await inPool(cases, async ({r, l, s}, i) => {
    const name = `${l.name}, ${r.fallback ? 'host' : 'job process'} killed at ${s.at[0]} #${s.at[1]} (${s.what})`;
    const p = file(`cut-${i}.mp4`);
    const original = l.original();
    fs.writeFileSync(p, original);
    const want = s.injected ? kInjected : (l.before || null);
    // Killed before the stray bytes were covered: they stay, as they were.
    const whole = !(l.steps === strayed && s.at[0] === 'write' && s.at[1] === 1);
    const killed = await killedAt(r, p, s.at, file(`cut-${i}.mark`), name);
    if (r.fallback) {
      assert.equal(killed.answers.length, 0, `${name}: the host was killed (${killed.status} ${killed.signal})`);
    } else {
      // The host settles what its job process left before it answers.
      const answer = killed.answers[0] || {};
      assert.equal(answer.job_status, s.injected ? 'STATUS_COMPLETED' : 'STATUS_FAILED', `${name}: ${JSON.stringify(killed.answers)}`);
      if (!s.injected) assert.match(JSON.stringify(answer), /killed by signal 9/, `${name}: the cause`);
      expectSettled(p, {frames: frames.get(l), want, whole}, `${name}, answered`);
    }
    await nextStart(r, killed.home);
    expectSettled(p, {frames: frames.get(l), want, whole}, `${name}, after the next start`);

    const {answers} = await host(road, p);
    assert.equal((answers[0] || {}).job_status, 'STATUS_COMPLETED', `${name}, injected again: ${JSON.stringify(answers)}`);
    assert.ok(fs.statSync(p).size <= original.length + 2 * mp4Boxes(fs.readFileSync(p)).find((b) => b.type === 'moov').size,
              `${name}, injected again: grew by two movie boxes at most (${layout(p).types.join(' ')})`);
    expectSettled(p, {frames: frames.get(l), want: kInjected}, `${name}, injected again`);
  });
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Mounts the XFS in `image` at `where` through a loop device of its own. A
// process that made a mount namespace of its own while the disk was
// mounted (unshare, a sandbox, sshfs starting) keeps a copy of that mount:
// the file system shut down by a cut lives on there with its loop device,
// and `mount -o loop` would reuse that device and get the shut-down file
// system back (every read EIO). A new device reads the image afresh
// (nouuid: beside that earlier one); it goes once unmounted.
function mountImage(image, where) {
  const loop = spawnSync('losetup', ['--find', '--show', image], {encoding: 'utf8'});
  if (loop.status !== 0) return loop;
  const device = loop.stdout.trim();
  const r = spawnSync('mount', ['-o', 'nouuid', device, where], {encoding: 'utf8'});
  // Detached now where the mount failed, else once it is unmounted.
  spawnSync('losetup', ['-d', device]);
  return r;
}

// A loop-mounted XFS image in a new folder, or the reason it cannot be had.
function xfsDisk() {
  const where = fs.mkdtempSync(require('node:path').join(require('node:os').tmpdir(), 'lathe-xfs-'));
  const image = `${where}.img`;
  const step = (cmd, args) => spawnSync(cmd, args, {encoding: 'utf8'});
  let r = step('truncate', ['-s', '320M', image]);
  if (r.status === 0) r = step('mkfs.xfs', ['-q', image]);
  if (r.status === 0) r = mountImage(image, where);
  if (r.status !== 0) {
    fs.rmSync(image, {force: true});
    fs.rmdirSync(where);
    return {why: (r.stderr || String(r.error || 'mkfs.xfs or mount failed')).trim().split('\n')[0]};
  }
  return {where, image};
}
// Unmounts (a killed host may hold the file for a moment longer) and mounts
// the image again, which replays the file system's log.
async function remount(disk) {
  // A loaded machine may take seconds to end a killed host held in a sync.
  let unmounted = false;
  for (let i = 0; i < 600 && !(unmounted = spawnSync('umount', [disk.where]).status === 0); ++i) await sleep(50);
  return unmounted && mountImage(disk.image, disk.where).status === 0;
}
async function dropDisk(disk) {
  for (let i = 0; i < 100 && spawnSync('umount', [disk.where]).status !== 0; ++i) await sleep(50);
  // Still busy (a host that would not die): detached, gone once released.
  if (spawnSync('mountpoint', ['-q', disk.where]).status === 0) spawnSync('umount', ['-l', disk.where]);
  fs.rmSync(disk.image, {force: true});
  fs.rmdirSync(disk.where);
}


test('a power cut (the file system shut down unflushed) before each sync leaves a whole movie box', async (t) => {
  const shim = crashShim(dir);
  if (!shim) return t.skip('no C compiler to build the test shim');
  const disk = xfsDisk();
  if (!disk.where) return t.skip(`no loop-mounted XFS here: ${disk.why}`);
  let cutsMade = 0;
  try {
    // `reached`: how the test sees the rewrite waiting at the sync (its
    // write is in the page cache); `injected`: whether the new movie box
    // stands once the cut is settled at the next start (null: either, as
    // the page may or may not have been written back on its own).
    const typeAt = (p, at) => fs.readFileSync(p).toString('latin1', at + 4, at + 8);
    const oldMoov = (old) => mp4Boxes(old).find((b) => b.type === 'moov');
    const cuts = [
      {at: 1, what: 'appended, not synced', reached: (p, old) => fs.statSync(p).size > old.length, injected: false},
      {at: 2, what: 'the old box freed, not synced', injected: true,
       reached: (p, old) => typeAt(p, oldMoov(old).at) === 'free'},
    ];
    // Injected twice before: the two free boxes before the live one are
    // joined, take the new box, and the old one is cut off.
    const gap = (old) => mp4Boxes(old).find((b) => b.type === 'free' && b.size > 8);
    const merged = [
      {at: 1, what: 'the free boxes joined, not synced', injected: false,
       reached: (p, old) => fs.readFileSync(p).readUInt32BE(gap(old).at) === oldMoov(old).at - gap(old).at},
      {at: 2, what: 'the body and the free box after it, not synced', injected: false,
       reached: (p, old) => typeAt(p, gap(old).at + oldMoov(old).size) === 'free'},
      {at: 3, what: 'the header written, not synced', injected: null,
       reached: (p, old) => typeAt(p, gap(old).at) === 'moov'},
      {at: 4, what: 'the old box freed, not synced', injected: true,
       reached: (p, old) => typeAt(p, oldMoov(old).at) === 'free'},
      {at: 5, what: 'the free space at the end cut off, not synced', injected: true,
       reached: (p, old) => fs.statSync(p).size < old.length},
    ];
    const layouts = [
      {name: 'movie box last', original: () => clip(false), cuts},
      {name: 'movie box first', original: () => clip(true), cuts},
      {name: 'movie box last, injected twice before', original: () => reusedClip(false), cuts: merged, before: kTopBottom},
    ];
    for (const l of layouts) {
      const original = l.original();
      fs.writeFileSync(file('reference.mp4'), original);
      const frames = framemd5(file('reference.mp4'));
      for (const cut of l.cuts) {
        const name = `${l.name}, cut before sync #${cut.at} (${cut.what})`;
        const p = path.join(disk.where, 'clip.mp4');
        fs.writeFileSync(p, original);
        spawnSync('sync', ['-f', p]);
        const home = fs.mkdtempSync(path.join(dir, 'home-'));
        fs.chmodSync(home, 0o755);
        // The job process held at the entry of the sync (the shim stops it
        // there) while the disk goes down under it.
        const mark = file(`power-${++cutsMade}.mark`);
        const real = fs.realpathSync(p);
        const held = await shimmedHost(road, shim, {
          home, roots: [fs.realpathSync(disk.where)], mark, steps: [injectStep(p)], once: true,
          stopAt: {program: 'dioptra_lathe_job', kind: 'sync', nth: cut.at, pattern: `^${literal(real)}$`}});
        assert.ok(held.stopped, `${name}: the shim never held the rewrite (${JSON.stringify(held.answers)})`);
        const [, metKind, metPath] = fs.readFileSync(mark, 'utf8').trim().split('\t');
        assert.deepEqual({kind: metKind, path: metPath}, {kind: 'sync', path: real}, `${name}: where the shim held it`);
        assert.ok(cut.reached(p, original), `${name}: the rewrite reached the sync`);
        assert.equal(spawnSync('xfs_io', ['-x', '-c', 'shutdown', disk.where]).status, 0, `${name}: shut down`);
        // Everything goes with the power: the host and its job process.
        await killAll(held);
        assert.ok(await remount(disk), `${name}: mounted again`);

        await nextStart(road, home);
        const either = [kInjected, l.before || null];
        const want = cut.injected === null ? stereo(p) : either[cut.injected ? 0 : 1];
        assert.ok(either.includes(want), `${name}: ${want}`);
        expectSettled(p, {frames, want}, `${name}, after the next start`);
        const {answers} = injectInHost(p);
        assert.equal(answers[0].job_status, 'STATUS_COMPLETED', `${name}, injected again: ${JSON.stringify(answers[0])}`);
        expectSettled(p, {frames, want: kInjected}, `${name}, injected again`);
      }
    }
  } finally {
    await dropDisk(disk);
  }
});
