'use strict';
// An injection into the input itself (output = input) cut short leaves a
// record that a later settle acts on: it finishes the rewrite where the new
// movie box stands whole, else undoes it. These tests give that settle a
// file that is not the one the record means, or a record that does not
// fit the file, and judge what survives by md5, ffprobe (stereo layout and
// frames) and a listing of the top-level boxes:
// - the home on a FUSE mount (bindfs: no lock is seen across mounts, only
//   the lease tells a cut rewrite from a live one): a second injection
//   right after a cut one waits for it, settles it and then writes; the
//   sweep of a later start leaves its file whole, with its movie box;
// - two cards of one image mounted in turn at one path: the other card's
//   file at the same path is left alone (as is a card without that file),
//   and the first card's settled when it is back;
// - a video the user wrote over a cut rewrite (cp, ffmpeg -c copy), and a
//   record whose offset was changed: left alone by the next start;
// - a cache folder that cannot take the record (a full tmpfs): the
//   injection is refused, the file as it was;
// - the cache folder on a FUSE mount, the job process killed mid-rewrite:
//   the host settles its own dead job at once and answers what the file
//   holds, with no lease to wait for.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const {spawnSync} = require('node:child_process');

const {conversionRoads, loadInTempHome, mp4Boxes, run, startHost} = require('./support/lathe');
const {crashShim, killAll, killStopped, literal, nextStart, shimmedHost} = require('./support/crash_steps');

const {dir, file} = loadInTempHome(test, 'lathe-rewrite-proof-');
const road = conversionRoads(dir)[0];
// Leases renewed every second: a cut rewrite's runs out in 12 s.
const SHORT_LEASE = {DIOPTRA_LATHE_TEST_LEASE_MS: '1000'};

const md5 = (p) => crypto.createHash('md5').update(fs.readFileSync(p)).digest('hex');
const newFolder = (name) => {
  const folder = file(name);
  fs.mkdirSync(folder, {recursive: true});
  fs.chmodSync(folder, 0o777);
  return folder;
};
// A home of the user's own, which no other user may write: the engine keeps
// its records under no other.
const newHome = (name) => {
  const home = newFolder(name);
  fs.chmodSync(home, 0o700);
  return home;
};

// A clip (movie box last) of `seconds` with ffmpeg's test pattern `source`.
function makeClip(p, {seconds = 4, source = 'testsrc', title} = {}) {
  run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', `${source}=duration=${seconds}:size=160x80:rate=25`,
                 '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p',
                 ...(title ? ['-metadata', `title=${title}`] : []), p]);
  return fs.readFileSync(p);
}
const clip = makeClip(file('clip.mp4'));

// The top-level boxes, "type:size" each, and "+N" for bytes after them.
function listing(p) {
  const bytes = fs.readFileSync(p);
  const boxes = mp4Boxes(bytes);
  const end = boxes.length ? boxes[boxes.length - 1].at + boxes[boxes.length - 1].size : 0;
  return boxes.map((b) => `${b.type}:${b.size}`).join(' ') + (end < bytes.length ? ` +${bytes.length - end}` : '');
}
const movieBoxes = (p) => mp4Boxes(fs.readFileSync(p)).filter((b) => b.type === 'moov').length;

// ffprobe's stereo layout of the video stream (null: none), and its frames.
function probe(p) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-count_packets', '-show_streams', '-of', 'json', p], {encoding: 'utf8'});
  if (r.status !== 0) return {error: r.stderr.trim()};
  const video = JSON.parse(r.stdout).streams.find((s) => s.codec_type === 'video');
  const side = (video.side_data_list || []).find((d) => d.side_data_type === 'Stereo 3D');
  return {stereo: side ? side.type : null, packets: Number(video.nb_read_packets)};
}
const kPackets = 100;

const injectStep = (p, mode = 'STEREO_MODE_LEFT_RIGHT') => ({op: 'inject', request: {
  input_video_path: p, output_video_path: p,
  projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: mode},
  overwrite_projection_metadata: true}});

// The records in a home's cache folder.
const recordsIn = (home) => {
  const cache = path.join(home, '.cache', 'DIOPTRA Lathe');
  return fs.existsSync(cache) ? fs.readdirSync(cache).filter((n) => /^file-record-/.test(n)).map((n) => path.join(cache, n)) : [];
};

const bindfsMissing = () => {
  const r = spawnSync('bindfs', ['--version']);
  if (r.error || r.status !== 0) return 'bindfs is not installed (scripts/setup.sh installs it)';
  return fs.existsSync('/dev/fuse') ? null : 'there is no /dev/fuse';
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// bindfs of `backing` at `at`; false where it cannot mount.
const mount = (backing, at) => spawnSync('bindfs', [backing, at]).status === 0;
async function unmount(at) {
  for (let i = 0; i < 200; ++i) {
    if (spawnSync('fusermount3', ['-u', at]).status === 0) return;
    await sleep(50);
  }
  spawnSync('fusermount3', ['-uz', at]);
}

// Runs `body` with a home on a FUSE mount (bindfs over a local folder, as
// `name`), unmounted after; skips the test where that cannot be had.
async function withFuseHome(t, name, body) {
  const missing = bindfsMissing() || (crashShim(dir) ? null : 'no C compiler to build the test shim');
  if (missing) return t.skip(missing);
  const backing = newHome(`${name}/backing`);
  const home = newHome(`${name}/mount`);
  if (!mount(backing, home)) return t.skip('cannot mount bindfs here');
  try {
    await body(home);
  } finally {
    await unmount(home);
  }
}

// A host injecting into `p` with `home`, whose job process the shim stops
// at the entry of the `nth` call of `kind` on the file ("half": a write
// cut in two). `alone`: only the job process is killed, and the host's
// answers come back; else the host dies with it.
async function cutInjection(p, home, [kind, nth, half], {alone = false, env = {}, name}) {
  const shim = crashShim(dir);
  const real = fs.realpathSync(p);
  const mark = file(`mark-${crypto.randomUUID()}`);
  const stopped = await shimmedHost(road, shim, {
    home, roots: [path.dirname(real)], mark, steps: [injectStep(p)], timeoutMs: 180000, once: true, env,
    stopAt: {program: 'dioptra_lathe_job', kind, nth, pattern: `^${literal(real)}$`, half}});
  assert.ok(stopped.stopped, `${name}: the shim never stopped the rewrite (${JSON.stringify(stopped.answers)})`);
  const [, metKind, metPath] = fs.readFileSync(mark, 'utf8').trim().split('\t');
  assert.deepEqual({kind: metKind, path: metPath}, {kind, path: real}, `${name}: where the shim stopped`);
  // The rewrite under way is recorded in the home's own cache folder, the
  // one the case judges.
  assert.equal(recordsIn(home).length, 1, `${name}: the rewrite's record in ${home}`);
  if (alone) return killStopped(stopped);
  await killAll(stopped);
  await noneLeft(mark);
  return {answers: []};
}

// Kills what still runs with the shim's `mark` until none has for a
// second: a sweep the killed host was starting as it died comes up after
// the kill, and would settle the cut before the case meets it.
async function noneLeft(mark) {
  const want = `CRASH_MARK=${mark}`;
  const marked = () => fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n)).filter((pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(want);
    } catch {
      return false;
    }
  });
  for (let quiet = 0; quiet < 10;) {
    const left = marked();
    for (const pid of left) {
      try {
        process.kill(Number(pid), 'SIGKILL');
      } catch {}
    }
    quiet = left.length ? 0 : quiet + 1;
    await sleep(100);
  }
}

// cutInjection of `p` (holding the clip first) whose record stays pending:
// on a loaded machine the sweep a host starts at its load may run late,
// meet the record once the job process was killed and settle it before the
// case could change anything; the cut is then made again.
// `shows`: whether the file is as the cut leaves it.
async function pendingCut(p, home, at, shows, options) {
  for (let attempt = 0; attempt < 3; ++attempt) {
    fs.writeFileSync(p, clip);
    await cutInjection(p, home, at, options);
    if (recordsIn(home).length === 1 && shows()) return;
    for (const record of recordsIn(home)) fs.unlinkSync(record);
  }
  assert.fail(`${options.name}: every cut was settled at once (${listing(p)})`);
}
const twoMovieBoxes = (p) => () => movieBoxes(p) === 2;

test('a second injection after a cut one on a FUSE home settles it first, and stands after the sweep', (t) =>
  withFuseHome(t, 'fuse-home', async (home) => {
    const p = file('fuse-home.mp4');
    // A's new box appended whole, the earlier one not yet freed.
    await pendingCut(p, home, ['sync', 1], twoMovieBoxes(p), {env: SHORT_LEASE, name: 'A'});

    const {ended} = startHost(road, home, [injectStep(p, 'STEREO_MODE_TOP_BOTTOM')],
                              {env: {XDG_CACHE_HOME: '', ...SHORT_LEASE}, timeoutMs: 180000});
    const b = await ended;
    assert.equal((b.answers[0] || {}).job_status, 'STATUS_COMPLETED', `B: ${JSON.stringify(b.answers)} ${b.log}`);
    assert.equal(movieBoxes(p), 1, `B's file: ${listing(p)}`);
    assert.deepEqual(probe(p), {stereo: 'top and bottom', packets: kPackets}, `B's file: ${listing(p)}`);
    const injected = md5(p);

    // A later start's sweep, with time for A's lease to run out.
    await nextStart(road, home, {env: SHORT_LEASE, ms: 40000});
    assert.equal(md5(p), injected, `the sweep left B's file as it was: ${listing(p)}`);
    assert.deepEqual(probe(p), {stereo: 'top and bottom', packets: kPackets});
    assert.deepEqual(recordsIn(home), [], 'no record left');
  }));

test('a cut rewrite on one card leaves the other card of its image alone, and is settled when its card is back', async (t) => {
  const missing = bindfsMissing();
  if (missing) return t.skip(missing);
  if (!crashShim(dir)) return t.skip('no C compiler to build the test shim');
  const cards = {a: newFolder('cards/a'), b: newFolder('cards/b'), c: newFolder('cards/c')};
  const slot = newFolder('cards/slot');
  const home = newHome('cards/home');
  for (const card of Object.values(cards)) fs.mkdirSync(path.join(card, 'DCIM'));
  const p = path.join(slot, 'DCIM', 'IN.mp4');
  fs.writeFileSync(path.join(cards.a, 'DCIM', 'IN.mp4'), clip);
  if (!mount(cards.a, slot)) return t.skip('cannot mount bindfs here');
  try {
    // Card A's injection cut inside its first write: half a box appended.
    await pendingCut(p, home, ['write', 1, true], () => fs.statSync(p).size > clip.length,
                     {name: 'card A'});
  } finally {
    await unmount(slot);
  }
  // Card B holds another clip at that path, of the size card A's file has
  // now: a size the cut rewrite could leave.
  const cutSize = fs.statSync(path.join(cards.a, 'DCIM', 'IN.mp4')).size;
  const other = makeClip(file('other.mp4'), {seconds: 2, source: 'smptebars'});
  const pad = Buffer.alloc(cutSize - other.length);
  pad.writeUInt32BE(pad.length);
  pad.write('free', 4, 'latin1');
  fs.writeFileSync(path.join(cards.b, 'DCIM', 'IN.mp4'), Buffer.concat([other, pad]));
  const cardB = md5(path.join(cards.b, 'DCIM', 'IN.mp4'));

  // Each card in turn, then the next start's sweep.
  const inserted = async (card, what, judge) => {
    assert.ok(mount(card, slot), what);
    try {
      await nextStart(road, home);
      judge();
    } finally {
      await unmount(slot);
    }
  };
  await inserted(cards.b, 'card B in', () => {
    assert.equal(md5(p), cardB, `card B's file as it was: ${listing(p)}`);
    assert.equal(recordsIn(home).length, 1, 'the record waits for card A');
  });
  // Card C has the folder, not the file.
  await inserted(cards.c, 'card C in', () => {
    assert.equal(recordsIn(home).length, 1, 'the record still waits for card A');
  });
  await inserted(cards.a, 'card A back', () => {
    assert.equal(md5(p), md5(file('clip.mp4')), `card A's file as before the cut: ${listing(p)}`);
    assert.deepEqual(probe(p), {stereo: null, packets: kPackets});
    assert.deepEqual(recordsIn(home), [], 'the record is spent on card A');
  });
  assert.equal(md5(path.join(cards.b, 'DCIM', 'IN.mp4')), cardB, 'card B untouched');
});

test('a file the user wrote over a cut rewrite, or a record that does not fit it, is left alone', async (t) => {
  if (!crashShim(dir)) return t.skip('no C compiler to build the test shim');
  // Each case cuts an injection once its new box is appended (two movie
  // boxes), then changes the file or the record; the next start must leave
  // the file as it then is. Sizes are made ones the cut rewrite could
  // leave, so that only what the file holds tells it from the cut one.
  const padTo = (p, size) => {
    const have = fs.statSync(p).size;
    if (have === size) return;
    assert.ok(size - have >= 8, `${p} fits in the size`);
    const pad = Buffer.alloc(size - have);
    pad.writeUInt32BE(pad.length);
    pad.write('free', 4, 'latin1');
    fs.appendFileSync(p, pad);
  };
  const cases = [
    {name: 'another video copied over it (cp)', change: (p, {cutSize}) => {
      const other = file('cp-source.mp4');
      makeClip(other, {seconds: 2, source: 'smptebars'});
      padTo(other, cutSize);
      assert.equal(spawnSync('cp', [other, p]).status, 0);
    }},
    {name: 'the same video rewritten by ffmpeg -c copy with a title', change: (p, {before}) => {
      const source = file('ffmpeg-source.mp4');
      fs.writeFileSync(source, clip);
      run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-i', source, '-c', 'copy', '-metadata', 'title=Mine', p]);
      // Within the sizes the rewrite passes through.
      if (fs.statSync(p).size < before) padTo(p, before + 64);
    }},
    {name: 'the record\'s offset changed, into the earlier movie box', record: (text, {newAt}) =>
      text.replace(`\nrewrite-at ${newAt}\n`, `\nrewrite-at ${newAt - 100}\n`)},
  ];
  for (const [i, c] of cases.entries()) {
    const home = newHome(`overwritten/home-${i}`);
    const p = file(`overwritten-${i}.mp4`);
    await pendingCut(p, home, ['sync', 1], twoMovieBoxes(p), {name: c.name});
    const boxes = mp4Boxes(fs.readFileSync(p)).filter((b) => b.type === 'moov');
    const facts = {before: clip.length, cutSize: fs.statSync(p).size, newAt: boxes[1].at};
    const inode = fs.statSync(p).ino;
    if (c.change) c.change(p, facts);
    if (c.record) {
      const [record] = recordsIn(home);
      const text = fs.readFileSync(record, 'utf8');
      const changed = c.record(text, facts);
      assert.notEqual(changed, text, `${c.name}: the record changed`);
      fs.writeFileSync(record, changed);
    }
    assert.equal(fs.statSync(p).ino, inode, `${c.name}: the same file`);
    const size = fs.statSync(p).size;
    assert.ok(size >= facts.before && size <= facts.cutSize, `${c.name}: a size the rewrite passes through (${size})`);
    const left = md5(p);
    const shown = listing(p);
    await nextStart(road, home);
    assert.equal(md5(p), left, `${c.name}: left as it was (${shown} -> ${listing(p)})`);
    if (c.name.includes('ffmpeg')) {
      const title = run('ffprobe', ['-v', 'error', '-show_entries', 'format_tags=title', '-of', 'csv=p=0', p]).trim();
      assert.equal(title, 'Mine', `${c.name}: its title`);
    }
  }
});

test('an injection in place whose rewrite cannot be recorded is refused, the file as it was', async (t) => {
  if (process.getuid() !== 0) return t.skip('needs root to mount a tmpfs');
  const cache = newFolder('full-cache');
  if (spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=64k,mode=0700', 'tmpfs', cache]).status !== 0) {
    return t.skip('cannot mount a tmpfs here');
  }
  try {
    fs.mkdirSync(path.join(cache, 'DIOPTRA Lathe'), {mode: 0o700});
    // Full: the record cannot be written.
    spawnSync('dd', ['if=/dev/zero', `of=${path.join(cache, 'filler')}`, 'bs=4096']);
    const p = file('unrecorded.mp4');
    fs.writeFileSync(p, clip);
    const before = md5(p);
    const {ended} = startHost(road, newFolder('full-cache-home'), [injectStep(p)], {env: {XDG_CACHE_HOME: cache}});
    const {answers, log} = await ended;
    const answer = answers[0] || {};
    assert.equal(answer.job_status, 'STATUS_FAILED', `${JSON.stringify(answers)} ${log}`);
    assert.match(answer.status.error_detail, /cannot be recorded in the cache folder \(No space left on device\)/);
    assert.doesNotMatch(answer.status.error_detail, /next start settles it/);
    assert.equal(md5(p), before, `the file as it was: ${listing(p)}`);
  } finally {
    spawnSync('umount', ['-l', cache]);
  }
});

test('with the cache folder on a FUSE mount, the engine settles its own killed job before it answers', (t) =>
  withFuseHome(t, 'fuse-cache', async (home) => {
    // The lease as shipped: the host never needs it for its own job.
    const cases = [
      {at: ['sync', 1], what: 'appended, not synced', answer: 'STATUS_COMPLETED', stereo: 'side by side'},
      {at: ['write', 1], what: 'before the append', answer: 'STATUS_FAILED', stereo: null},
    ];
    for (const [i, c] of cases.entries()) {
      const name = `killed at ${c.at.join(' #')} (${c.what})`;
      const p = file(`own-job-${i}.mp4`);
      fs.writeFileSync(p, clip);
      const {answers} = await cutInjection(p, home, c.at, {alone: true, name});
      const answer = answers[0] || {};
      assert.equal(answer.job_status, c.answer, `${name}: ${JSON.stringify(answers)}`);
      assert.doesNotMatch(JSON.stringify(answer), /not settled yet/, name);
      // Settled when answered, before any other start.
      assert.equal(movieBoxes(p), 1, `${name}: ${listing(p)}`);
      assert.deepEqual(probe(p), {stereo: c.stereo, packets: kPackets}, name);
      if (!c.stereo) assert.equal(md5(p), md5(file('clip.mp4')), `${name}: as it was`);
      assert.deepEqual(recordsIn(home), [], `${name}: no record left`);
    }
  }));
