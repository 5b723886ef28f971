'use strict';
// An answer says what the output's name holds when it is made. Outputs are
// written by the copy route (the host runs as a user who may write the
// output but make nothing beside it, so the file is written in the cache
// folder and copied over the output) or renamed through a share that loses
// its answer (support/rename_refuser.c). Another export of the same name
// from another home (its own cache folder, whose records this one cannot
// see), a cancel while the job waits for another writer, a cancel while the
// job process copies, a rename done without its answer: judged by what the
// name and the cache folder hold (ffprobe, md5) and by the answers.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const {binaryDir, conversionRoads, fillDisk, renameRefuser, startHost, userFilesHost} = require('./support/lathe');
const {spawnSync} = require('node:child_process');
const {crashFixtures, crashShim, hidden, killAll, list, literal, md5, nextStart, probedAs, records, shimmedHost,
       sleep, untilStopped} = require('./support/crash_steps');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-name-answers-'));
// Readable by the unprivileged hosts.
fs.chmodSync(dir, 0o755);
test.after(() => fs.rmSync(dir, {recursive: true, force: true}));
const file = (name) => path.join(dir, name);
const NOBODY = 65534;

const {convert, convertPhoto, isConverted, earlierVideo, earlierPhoto} = crashFixtures((name) => file(`fixture-${name}`));
// Another export of the same name: another size than the first.
const convertOther = (output) => {
  const step = convert(output);
  return {...step, request: {...step.request, frame_processor_options: {
    ...step.request.frame_processor_options, scale_frame_processor_options: {output_width: 128, output_height: 128}}}};
};
const isOther = probedAs((got) => got.width === 128 && got.height === 128 && got.frames === 12);
const ROADS = conversionRoads(dir);

// The stop at the first write of the output in a process running the
// program of `road`'s writer; `half`: halfway through it.
const firstWrite = (road, output, half) => ({program: road.fallback ? 'node' : 'dioptra_lathe_job', kind: 'write',
                                             nth: 1, pattern: `^${literal(output)}$`, half});

// A folder of root's with an earlier output the unprivileged user owns (it
// may write the output, make nothing beside it: the copy route), a home of
// that user's, and the shim's files.
let runs = 0;
function setUp() {
  const n = ++runs;
  const folder = file(`copy-${n}`);
  const home = file(`homes/${n}`);
  const scratch = file(`scratch/${n}`);
  for (const f of [folder, home, scratch]) fs.mkdirSync(f, {recursive: true});
  fs.chmodSync(folder, 0o755);
  fs.chmodSync(scratch, 0o777);
  fs.chownSync(home, NOBODY, NOBODY);
  const output = path.join(folder, 'same.mp4');
  fs.copyFileSync(earlierVideo, output);
  fs.chownSync(output, NOBODY, NOBODY);
  return {folder, home, output, cache: path.join(home, '.cache', 'DIOPTRA Lathe'), earlier: md5(output),
          mark: path.join(scratch, 'mark'), flag: path.join(scratch, 'cancel')};
}
const shimOptions = (setup) => ({home: setup.home, roots: [setup.folder, setup.home], mark: setup.mark, uid: NOBODY});
const why = () => (process.getuid() !== 0 ? 'needs root to run the hosts as another user and stop them' : null);

// Runs until `host` (startHost's) ends, or its log matches `pattern`: true
// for the match.
async function logShows(host, pattern) {
  let ended = false;
  host.ended.then(() => { ended = true; });
  while (!ended) {
    if (pattern.test(host.log())) return true;
    await sleep(20);
  }
  return pattern.test(host.log());
}

// Resumes the process the shim stopped for `stopped` (shimmedHost's) and
// waits for its host: its answers and log.
async function resume(stopped) {
  await untilStopped(stopped.stopped);
  process.kill(stopped.stopped, 'SIGCONT');
  await stopped.ended;
  return {answers: stopped.answers(), log: stopped.log()};
}

// Job X of a new setUp(), stopped halfway through its first write of the
// output (its copy begun, its record's lock held): the name stays held
// until it goes on. {x: its stopped host (shimmedHost's), setup, held: the
// name's md5 meanwhile}; null, `t` skipped, where that cannot be had.
async function holdTheName(t, road) {
  const shim = why() ? null : crashShim(dir);
  if (!shim) {
    t.skip(why() || 'no C compiler to build the crash shim');
    return null;
  }
  const setup = setUp();
  const x = await shimmedHost(road, shim, {...shimOptions(setup), stopAt: firstWrite(road, setup.output, true),
                                           steps: [convert(setup.output)]});
  assert.ok(x.stopped, `never reached its copy (${JSON.stringify(x.answers)} ${x.log})`);
  return {x, setup, held: md5(setup.output)};
}

// The copy route of job X, held at its first write of the output (it
// opened the earlier file already), while another export Z of the same
// name from another home places its file; then X goes on. Where Z renamed
// a new file over the name, X's copy lands in a file no longer there: its
// finished file is kept and named, and its answer says another program
// wrote the name. Where Z copied into the same file, X's copy, whole and
// last, is what the name holds.
const OVERTAKEN = [
  {what: 'another home renames its export over the name', uid: undefined,
   judge: (x, setup, log) => {
     assert.equal(x.job_status, 'STATUS_FAILED', log);
     const kept = path.join(setup.cache, 'same.mp4');
     assert.equal(x.status.error_detail, `Another program wrote ${setup.output} while this export was being placed; ` +
                                         `the finished video is kept at ${kept}`);
     assert.ok(isConverted(kept), 'the finished file, kept whole');
     assert.ok(isOther(setup.output), 'the name holds the other export');
   }},
  {what: 'another home copies its export into the same file', uid: NOBODY,
   judge: (x, setup, log) => {
     assert.equal(x.job_status, 'STATUS_COMPLETED', `${JSON.stringify(x)}\n${log}`);
     assert.ok(isConverted(setup.output), 'the name holds the last whole copy, this one');
     assert.deepEqual(list(setup.cache).filter((n) => n.includes('same')), [], 'nothing kept');
   }},
];

for (const road of ROADS) {
  test(`${road.name}: a copy over the earlier output overtaken by another home's export answers what the name holds`, async (t) => {
    if (why()) return t.skip(why());
    const shim = crashShim(dir);
    if (!shim) return t.skip('no C compiler to build the crash shim');
    for (const c of OVERTAKEN) {
      const setup = setUp();
      const x = await shimmedHost(road, shim, {...shimOptions(setup), stopAt: firstWrite(road, setup.output, false),
                                               steps: [convert(setup.output)]});
      assert.ok(x.stopped, `${c.what}: never reached its copy (${JSON.stringify(x.answers)} ${x.log})`);
      const other = userFilesHost(dir, road, [convertOther(setup.output)], {uid: c.uid, timeoutMs: 60000});
      assert.equal(other.answers[0] && other.answers[0].job_status, 'STATUS_COMPLETED', `${c.what}: ${other.log}`);
      assert.ok(isOther(setup.output), `${c.what}: the other export holds the name meanwhile`);
      const done = await resume(x);
      const answer = done.answers[0] || {};
      assert.doesNotThrow(() => c.judge(answer, setup, done.log), `${c.what}: ${JSON.stringify(answer)}\n${done.log}`);
      const log = await nextStart(road, setup.home, {uid: NOBODY});
      assert.deepEqual(hidden(setup.folder), [], `${c.what}: nothing hidden beside the output`);
      assert.deepEqual(hidden(setup.cache), [], `${c.what}: nothing hidden in the cache folder\n${log}`);
      assert.deepEqual(records(setup.cache), [], `${c.what}: no record left`);
    }
  });

  // One home: job X holds the name (its copy held at its first write, its
  // record's lock with it) while export Y of the same name waits for it;
  // the user cancels Y. Y ends within seconds, CANCELLED, and writes
  // nothing at the name, then or once X is done.
  test(`${road.name}: a cancel during the wait for another writer ends the job at once and leaves the name alone`, async (t) => {
    const hold = await holdTheName(t, road);
    if (!hold) return;
    const {x, setup, held} = hold;
    const y = startHost(road, setup.home, [{...convertOther(setup.output), cancel_on: setup.flag}],
                        {uid: NOBODY, timeoutMs: 120000, env: {XDG_CACHE_HOME: ''}});
    const waits = await logShows(y, /Waiting for another writer of .*same\.mp4/);
    fs.writeFileSync(setup.flag, '');
    const done = await y.ended;
    assert.ok(waits, `the export never waited for the other writer\n${done.log}`);
    const answer = done.answers[0] || {};
    assert.equal(answer.job_status, 'STATUS_CANCELLED', `${JSON.stringify(answer)}\n${done.log}`);
    assert.ok(answer.ms_after_cancel < 20000, `ended ${answer.ms_after_cancel} ms after the cancel`);
    assert.equal(md5(setup.output), held, 'the name untouched by the cancelled export');
    const first = await resume(x);
    assert.equal(first.answers[0] && first.answers[0].job_status, 'STATUS_COMPLETED', first.log);
    assert.ok(isConverted(setup.output), `the name holds the first export\n${first.log}`);
    await nextStart(road, setup.home, {uid: NOBODY});
    assert.deepEqual(list(setup.cache).filter((n) => n.includes('same')), [], 'nothing of the cancelled export kept');
    assert.deepEqual(hidden(setup.folder), [], 'nothing hidden beside the output');
    assert.deepEqual(records(setup.cache), [], 'no record left');
  });
}

// One home: job X holds the name (held at its first write, its record's
// lock with it) for longer than export Y's waits for another writer may
// last in all (shortened here through the tests' build of the engine):
// the log says at once what Y waits for and for how long at most, Y gives
// up once that is spent, its finished video kept at a visible name and
// named, the name untouched; then X completes.
// Whether the engine is the tests' build, which lets a test shorten its waits.
const shortensWaits = () => {
  try {
    return /^LATHE_TEST_SEAMS:BOOL=ON$/m.test(fs.readFileSync(path.join(binaryDir, 'CMakeCache.txt'), 'utf8'));
  } catch {
    return false;
  }
};
for (const road of ROADS) {
  test(`${road.name}: an export whose name another writer holds past the wait's bound keeps its video and leaves the name alone`, async (t) => {
    if (!shortensWaits()) return t.skip('needs the tests\' build (LATHE_TEST_SEAMS) to shorten the wait for another writer');
    const hold = await holdTheName(t, road);
    if (!hold) return;
    const {x, setup, held} = hold;
    const y = startHost(road, setup.home, [convertOther(setup.output)],
                        {uid: NOBODY, timeoutMs: 120000,
                         env: {XDG_CACHE_HOME: '', DIOPTRA_LATHE_TEST_WRITER_WAIT_MS: '3000'}});
    const done = await y.ended;
    const answer = done.answers[0] || {};
    const said = `${JSON.stringify(answer)}\n${done.log}`;
    assert.match(done.log, /Waiting for another writer of .*same\.mp4 \(process \d+, or the engine that started it\) to let it go, for at most [0-3] s/, said);
    assert.equal(answer.job_status, 'STATUS_FAILED', said);
    const kept = path.join(setup.cache, 'same.mp4');
    assert.equal(answer.status.error_detail, `Cannot move the written video to ${setup.output}: another writer is still ` +
                                             `placing a file there; the finished video is kept at ${kept}`, said);
    assert.ok(isOther(kept), 'the finished video, kept whole');
    assert.equal(md5(setup.output), held, 'the name untouched by the export that gave up');
    const first = await resume(x);
    assert.equal(first.answers[0] && first.answers[0].job_status, 'STATUS_COMPLETED', first.log);
    assert.ok(isConverted(setup.output), `the name holds the first export\n${first.log}`);
    await nextStart(road, setup.home, {uid: NOBODY});
    assert.ok(isOther(kept), 'the kept video stays');
    assert.deepEqual(hidden(setup.folder), [], 'nothing hidden beside the output');
    assert.deepEqual(records(setup.cache), [], 'no record left');
  });
}

// A cancel that reaches a job process in the middle of its copy over the
// earlier output (held there: it says nothing, so the host kills it): the
// copy had begun, so the answer waits for it to be finished, and says what
// the name holds.
test('job process: a cancel during its copy over the earlier output answers what the name holds', async (t) => {
  if (why()) return t.skip(why());
  const shim = crashShim(dir);
  if (!shim) return t.skip('no C compiler to build the crash shim');
  const road = ROADS.find((r) => !r.fallback);
  const setup = setUp();
  // Only the job process stops: the settling of what it left writes the
  // output too, and goes on.
  const x = await shimmedHost(road, shim, {...shimOptions(setup), stopAt: firstWrite(road, setup.output, true),
                                           once: true, steps: [{...convert(setup.output), cancel_on: setup.flag}]});
  assert.ok(x.stopped, `never reached its copy (${JSON.stringify(x.answers)} ${x.log})`);
  fs.writeFileSync(setup.flag, '');
  const ended = await Promise.race([x.ended, sleep(110000).then(() => null)]);
  if (!ended) await killAll(x);
  assert.ok(ended, `the host never answered\n${x.log()}`);
  const answer = x.answers()[0] || {};
  const atAnswer = {converted: isConverted(setup.output), earlier: md5(setup.output) === setup.earlier};
  assert.ok(answer.job_status === 'STATUS_COMPLETED' ? atAnswer.converted
            : answer.job_status === 'STATUS_CANCELLED' && atAnswer.earlier,
            `${JSON.stringify(answer)} with the name ${JSON.stringify(atAnswer)}\n${x.log()}`);
  const log = await nextStart(road, setup.home, {uid: NOBODY});
  assert.deepEqual({converted: isConverted(setup.output), earlier: md5(setup.output) === setup.earlier}, atAnswer,
                   `the next start changed the name after the answer\n${log}`);
  assert.deepEqual(hidden(setup.folder), [], 'nothing hidden beside the output');
  assert.deepEqual(hidden(setup.cache), [], 'nothing hidden in the cache folder');
  assert.deepEqual(records(setup.cache), [], 'no record left');
});

// The rename of the hidden file onto the output through a share whose
// server did it and went away before it answered ("lostrename"), or went
// away before it ("droprename"): the answer says what the name holds, and
// the finished file is never lost.
for (const road of ROADS) {
  test(`${road.name}: a rename the share did without answering, or dropped, answers what the name holds`, async (t) => {
    const refuser = renameRefuser(dir);
    if (!refuser) return t.skip('no C compiler to build the rename shim');
    // The photo conversion's file, from a run nothing disturbed.
    const plain = file(`plain-photo-${road.fallback ? 'engine' : 'job'}`);
    fs.mkdirSync(plain);
    const photoRun = userFilesHost(dir, road, [convertPhoto(path.join(plain, 'eye.jpg'))]);
    assert.equal(photoRun.answers[0] && photoRun.answers[0].status.success, true, photoRun.log);
    const newPhoto = md5(path.join(plain, 'eye.jpg'));
    const CASES = [
      {what: 'a conversion whose rename was done', mark: 'lostrename', name: 'out.mp4', earlier: earlierVideo,
       step: convert,
       judge: (a, output) => {
         assert.equal(a.job_status, 'STATUS_COMPLETED');
         assert.ok(isConverted(output), 'the name holds the new video');
       }},
      {what: 'a photo conversion whose rename was done', mark: 'lostrename', name: 'eye.jpg', earlier: earlierPhoto,
       step: convertPhoto,
       judge: (a, output) => {
         assert.equal(a.status.success, true);
         assert.equal(md5(output), newPhoto, 'the name holds the new photo');
       }},
      {what: 'a conversion whose rename was dropped', mark: 'droprename', name: 'out.mp4', earlier: earlierVideo,
       step: convert,
       judge: (a, output, home, earlier) => {
         assert.equal(a.job_status, 'STATUS_FAILED');
         const kept = path.join(home, '.cache', 'DIOPTRA Lathe', 'out.mp4');
         assert.match(a.status.error_detail, new RegExp(`^Cannot move the written video to ${literal(output)}: ` +
                                                        `Input/output error; the finished video is kept at ${literal(kept)}$`));
         assert.ok(isConverted(kept), 'the finished video, kept whole');
         assert.equal(md5(output), earlier, 'the earlier file stands');
       }},
    ];
    for (const [i, c] of CASES.entries()) {
      const folder = file(`${c.mark}-${road.fallback ? 'engine' : 'job'}-${i}`);
      fs.mkdirSync(folder);
      const output = path.join(folder, c.name);
      fs.copyFileSync(c.earlier, output);
      const earlier = md5(output);
      const done = userFilesHost(dir, road, [c.step(output)], {env: {LD_PRELOAD: refuser}, timeoutMs: 60000});
      const answer = done.answers[0] || {};
      assert.doesNotThrow(() => c.judge(answer, output, done.home, earlier),
                          `${c.what}: ${JSON.stringify(answer)}\n${done.log}`);
      assert.match(done.log, c.mark === 'lostrename' ? /answered Input\/output error, yet it was done/
                                                     : /Input\/output error/, `${c.what}: the shim took the rename`);
      await nextStart(road, done.home);
      assert.deepEqual(hidden(folder), [], `${c.what}: nothing hidden beside the output`);
      assert.deepEqual(records(path.join(done.home, '.cache', 'DIOPTRA Lathe')), [], `${c.what}: no record left`);
    }
  });
}

// A tmpfs at a new folder of `dir` (a sticky shared folder, as /tmp is),
// unmounted when test `t` ends; null where none can be mounted.
function tmpfs(t, name, options) {
  const at = file(name);
  fs.mkdirSync(at);
  const {spawnSync} = require('node:child_process');
  if (spawnSync('mount', ['-t', 'tmpfs', '-o', `${options},mode=1777`, 'tmpfs', at]).status !== 0) return null;
  t.after(() => spawnSync('umount', ['-l', at]));
  return at;
}
// A share that went away before the rename of the finished video onto the
// output ("droprename": the rename, and the writing anew at the name, fail
// undone), while the cache folder's disk has room for records only: no
// copy of the video can be kept there either. The answer says so, the
// finished video stays whole under its hidden name, the earlier file
// stands, and the next start (the share and the disk back) keeps the video
// at a visible name in the cache folder; nothing is lost on the way.
for (const road of ROADS) {
  test(`${road.name}: a share that dropped before the rename, with no room to keep a copy, keeps the finished video`, async (t) => {
    if (process.getuid() !== 0) return t.skip('needs root to mount a small disk');
    const refuser = renameRefuser(dir);
    if (!refuser) return t.skip('no C compiler to build the rename shim');
    const tag = road.fallback ? 'engine' : 'job';
    const cacheDisk = tmpfs(t, `small-cache-${tag}`, 'size=1m');
    if (cacheDisk === null) return t.skip('a tmpfs cannot be mounted here');
    const cache = path.join(cacheDisk, 'DIOPTRA Lathe');
    fs.mkdirSync(cache, {mode: 0o700});
    const folder = file(`droprename-full-${tag}`);
    fs.mkdirSync(folder);
    const output = path.join(folder, 'out.mp4');
    fs.copyFileSync(earlierVideo, output);
    const earlier = md5(output);
    // Room for a record or two, not for the video.
    const filler = fillDisk(cacheDisk, 8192);
    const done = userFilesHost(dir, road, [convert(output)],
                               {env: {LD_PRELOAD: refuser, XDG_CACHE_HOME: cacheDisk}, timeoutMs: 60000});
    const answer = done.answers[0] || {};
    const said = `${JSON.stringify(answer)}\n${done.log}`;
    assert.equal(answer.job_status, 'STATUS_FAILED', said);
    assert.equal(answer.status.error_detail,
                 `Cannot move the written video to ${output}: Input/output error; the finished video is kept ` +
                 `beside it, hidden, until the engine's next start keeps it in ${cache}/`, said);
    assert.deepEqual(list(cache).filter((n) => n.includes('out')), [], 'the cache folder took no copy');
    assert.equal(md5(output), earlier, 'the earlier file stands');
    const beside = hidden(folder);
    assert.equal(beside.length, 1, `the finished video beside the output: ${beside}\n${done.log}`);
    assert.ok(isConverted(path.join(folder, beside[0])), 'the hidden file is the whole finished video');
    assert.ok(fs.statSync(path.join(folder, beside[0])).size > 8192, 'a video larger than the room left');
    assert.equal(records(cache).length, 1, 'its record, as the only whole copy');

    fs.rmSync(filler);
    const log = await nextStart(road, done.home, {env: {XDG_CACHE_HOME: cacheDisk}});
    const kept = list(cache).filter((n) => !n.startsWith('.') && !/record/.test(n));
    assert.deepEqual(kept, ['out.mp4'], `kept at a visible name in the cache folder\n${log}`);
    assert.ok(isConverted(path.join(cache, 'out.mp4')), 'the kept video is whole');
    assert.equal(md5(output), earlier, 'the earlier file still stands: the answer said FAILED');
    assert.deepEqual(hidden(folder), [], 'nothing hidden beside the output');
    assert.deepEqual(records(cache), [], 'no record left');
  });
}

// The sshfs processes that serve the mount at `at`: killed, the share is
// gone ("Transport endpoint is not connected") until mounted again.
function sshfsOf(at) {
  const read = (pid) => { try { return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0'); } catch { return []; } };
  return fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))
      .filter((pid) => { const c = read(pid); return c[0] === 'sshfs' && c.includes(at); }).map(Number);
}

// An sshfs share that went away (its sshfs killed) while the job stood at
// the rename of its finished video onto the output, after it had looked at
// the video: nothing of the share can be reached, neither to place the
// video nor to copy it to the cache folder. The answer says where the video
// is, its hidden file is kept with a record of it as the only whole copy,
// and the next start, the share mounted again, keeps it at a visible name
// in the cache folder; the earlier file stands.
for (const road of ROADS) {
  test(`${road.name}: a share that went away before the rename keeps the finished video`, async (t) => {
    const shim = crashShim(dir);
    if (!shim) return t.skip('no C compiler to build the crash shim');
    const {withSshfsShare} = require('./support/sshfs_share');
    const tag = road.fallback ? 'engine' : 'job';
    await withSshfsShare(t, dir, `gone-${tag}`, async ({server, mount}) => {
      const at = mount(file(`gone-${tag}-mount`));
      const output = path.join(at, 'out.mp4');
      fs.copyFileSync(earlierVideo, output);
      const earlier = md5(output);
      const home = file(`gone-${tag}-home`);
      fs.mkdirSync(home);
      const cache = path.join(home, '.cache', 'DIOPTRA Lathe');
      const x = await shimmedHost(road, shim, {home, roots: [at], mark: file(`gone-${tag}-mark`), once: true,
        stopAt: {program: road.fallback ? 'node' : 'dioptra_lathe_job', kind: 'rename', nth: 1,
                 pattern: `partial-.* -> ${literal(output)}$`}, steps: [convert(output)]});
      assert.ok(x.stopped, `never reached its rename (${JSON.stringify(x.answers)} ${x.log})`);
      const sshfs = sshfsOf(at);
      assert.ok(sshfs.length > 0, 'the share has its sshfs');
      for (const pid of sshfs) process.kill(pid, 'SIGKILL');
      const done = await resume(x);
      const answer = done.answers[0] || {};
      const said = `${JSON.stringify(answer)}\n${done.log}`;
      assert.equal(answer.job_status, 'STATUS_FAILED', said);
      assert.equal(answer.status.error_detail,
                   `Cannot move the written video to ${output}: Transport endpoint is not connected; the finished video ` +
                   `is kept beside it, hidden, until the engine's next start keeps it in ${cache}/`, said);
      const partial = list(server).filter((n) => n.startsWith('.out.mp4.partial-'));
      assert.equal(partial.length, 1, `the finished video, hidden on the share: ${list(server)}`);
      assert.ok(isConverted(path.join(server, partial[0])), 'the hidden file is the whole finished video');
      assert.equal(md5(path.join(server, 'out.mp4')), earlier, 'the earlier file stands');
      assert.equal(records(cache).length, 1, 'its record, as the only whole copy');
      spawnSync('fusermount3', ['-u', at]);
      mount(at);
      const log = await nextStart(road, home);
      assert.ok(isConverted(path.join(cache, 'out.mp4')), `kept at a visible name in the cache folder\n${log}`);
      assert.equal(md5(output), earlier, 'the earlier file still stands: the answer said FAILED');
      assert.deepEqual(hidden(server), [], `nothing hidden left on the share\n${log}`);
      assert.deepEqual(records(cache), [], 'no record left');
    });
  });
}
