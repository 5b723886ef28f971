'use strict';
// An earlier output replaced by a copy over it (its folder refuses new
// files: the host runs as a user who may write the output but make nothing
// beside it) on btrfs, where a reservation over a file's own blocks holds
// nothing (copy-on-write needs new ones), near full and over a qgroup
// limit: the new output fits once the earlier one's blocks are free, as cp
// frees them, and is written whole; where it cannot fit even then, the
// answer says the earlier file is no longer whole and where the finished
// file is kept. Conversions run through both roads (the job process, and the
// engine's own process), each in a Node host of its own; files are judged by
// md5, stat and ffprobe.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {execFileSync, spawnSync} = require('node:child_process');

const {conversionRoads, probeVideo: probe, renameRefuser, run, userFilesHost} = require('./support/lathe');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-copy-route-'));
// Readable by the unprivileged hosts.
fs.chmodSync(dir, 0o755);
test.after(() => fs.rmSync(dir, {recursive: true, force: true}));
const file = (name) => path.join(dir, name);
const NOBODY = 65534;
const MB = 1 << 20;

const ffmpeg = (args) => run('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args]);
const md5 = (p) => crypto.createHash('md5').update(fs.readFileSync(p)).digest('hex');
const hidden = (folder) => fs.readdirSync(folder).filter((n) => n.startsWith('.'));
const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Why these tests cannot run here, or null.
function missing() {
  if (process.getuid() !== 0) return 'needs root to mount a loop file system and run the host as another user';
  for (const tool of ['mkfs.btrfs', 'btrfs']) {
    if (spawnSync(tool, ['--version']).error) return `${tool} is not installed (scripts/packages.txt lists btrfs-progs)`;
  }
  return null;
}

// A btrfs of 128 MB in a loop file at a new folder `name`, unmounted when
// test `t` ends; null when it cannot be mounted here.
function btrfs(t, name) {
  const image = file(`${name}.img`);
  const at = file(name);
  fs.mkdirSync(at);
  fs.closeSync(fs.openSync(image, 'w'));
  fs.truncateSync(image, 128 * MB);
  // Mixed data and metadata: the layout for small file systems.
  const made = spawnSync('mkfs.btrfs', ['-q', '-M', image]);
  if (made.status !== 0) return null;
  if (spawnSync('mount', ['-o', 'loop', image, at]).status !== 0) return null;
  t.after(() => {
    spawnSync('umount', ['-l', at]);
    fs.rmSync(image, {force: true});
  });
  fs.chmodSync(at, 0o755);
  return at;
}

// Leaves `room` bytes free on the file system of `folder`.
function fill(folder, room) {
  const free = () => {
    const s = fs.statfsSync(folder);
    return s.bavail * s.bsize;
  };
  const fd = fs.openSync(path.join(folder, 'filler'), 'w');
  const chunk = Buffer.alloc(MB, 1);
  try {
    for (let left = free() - room; left > 0; left -= chunk.length) {
      fs.writeSync(fd, chunk, 0, Math.min(chunk.length, Math.floor(left)));
    }
  } catch (e) {
    assert.equal(e.code, 'ENOSPC');
  }
  fs.fsyncSync(fd);
  fs.closeSync(fd);
  execFileSync('sync');
}

// Four seconds of 640x320 at 16 Mbit/s: some 8 MB, big enough that btrfs's
// own margins (a truncation needs room for its metadata) do not decide the
// outcome.
const input = file('input.mp4');
// Noise, so that the encoder spends the bit rate it is given.
ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=duration=4:size=640x320:rate=25', '-vf', 'noise=alls=60:allf=t+u', '-c:v',
        'libx264', '-preset', 'ultrafast', '-qp', '10', '-pix_fmt', 'yuv420p', input]);
const convertRequest = (output) => ({
  input_video_paths: [input], output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
  frame_processor_options: {processor_type: 'TYPE_SCALE',
                            scale_frame_processor_options: {output_width: 640, output_height: 320}},
  encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264', video_kbitrate: 16000}});
const CONVERTED = {width: 640, height: 320, frames: 100};
// An earlier output of `size` bytes.
function earlierOutput(at, size) {
  const bytes = crypto.randomBytes(size);
  fs.writeFileSync(at, bytes);
  fs.chownSync(at, NOBODY, NOBODY);
  fs.chmodSync(at, 0o644);
}

const ROADS = conversionRoads(dir);

for (const road of ROADS) {
  const tag = road.fallback ? 'engine' : 'job';

  test(`${road.name}: on btrfs near full and over a qgroup limit, a copy over the earlier output completes where the new one fits once the earlier is gone`, (t) => {
    const why = missing();
    if (why) {
      t.skip(why);
      return;
    }
    // The new output's size, from the same conversion where nothing refuses.
    const plain = file(`plain-${tag}`);
    fs.mkdirSync(plain);
    const sized = userFilesHost(dir, road, [{op: 'transcode', request: convertRequest(path.join(plain, 'out.mp4'))}]);
    assert.equal(sized.answers[0].job_status, 'STATUS_COMPLETED', JSON.stringify(sized.answers[0]));
    const size = fs.statSync(path.join(plain, 'out.mp4')).size;
    const cases = [
      // Room for half the new file beside the earlier one of twice its size.
      {name: 'near full', earlier: 2 * size, prepare: (at) => fill(at, size / 2), fits: true},
      {name: 'over a qgroup limit', earlier: 2 * size,
       prepare: (at) => limit(at, 2 * size + size / 2), fits: true},
      // Room for the new file only where the earlier one was, and not even
      // there: the earlier file is emptied before the quota says no.
      {name: 'over a qgroup limit even once emptied', earlier: size / 4,
       prepare: (at) => limit(at, size / 2), fits: false},
    ];
    function limit(at, bytes) {
      run('btrfs', ['quota', 'enable', at]);
      execFileSync('sync');
      run('btrfs', ['qgroup', 'limit', String(Math.round(bytes)), at]);
    }
    for (const [i, c] of cases.entries()) {
      const disk = btrfs(t, `btrfs-${tag}-${i}`);
      if (disk === null) {
        t.skip('a loop btrfs cannot be mounted here');
        return;
      }
      // Root's folder: the user (nobody) may write the output, make nothing
      // beside it.
      const video = path.join(disk, 'out.mp4');
      earlierOutput(video, Math.round(c.earlier));
      execFileSync('sync');
      c.prepare(disk);
      const before = {md5: md5(video), ino: fs.statSync(video).ino};
      const {answers, home, log} = userFilesHost(dir, road, [{op: 'transcode', request: convertRequest(video)}],
                                                 {uid: NOBODY});
      if (answers.length === 0) {
        t.skip(`the unprivileged host did not run: ${log.slice(0, 200)}`);
        return;
      }
      const cache = path.join(home, '.cache', 'DIOPTRA Lathe');
      const answer = answers[0];
      const detail = answer.status ? answer.status.error_detail : JSON.stringify(answer);
      assert.equal(fs.statSync(video).ino, before.ino, `${c.name}: written through, the same file`);
      assert.deepEqual(hidden(disk), [], `${c.name}: nothing left beside`);
      if (c.fits) {
        assert.equal(answer.job_status, 'STATUS_COMPLETED', `${c.name}: ${detail}\n${log}`);
        assert.deepEqual(probe(video), CONVERTED, c.name);
        assert.deepEqual(fs.readdirSync(cache).filter((n) => n.includes('out')), [], `${c.name}: nothing kept or left`);
        continue;
      }
      const kept = path.join(cache, 'out.mp4');
      assert.equal(answer.job_status, 'STATUS_FAILED', c.name);
      assert.match(detail, new RegExp(`^Cannot move the written video to ${escape(video)}: ` +
                                      '(Disk quota exceeded|No space left on device); ' +
                                      `the earlier file there is no longer whole; the finished file is kept at ${escape(kept)}$`),
                   c.name);
      assert.notEqual(md5(video), before.md5, `${c.name}: the earlier file was emptied first`);
      assert.deepEqual(probe(kept), CONVERTED, `${c.name}: the finished file, kept`);
    }
  });
}

// A host killed while it copies the finished file over the earlier output
// (the output's folder refuses new files: the host runs as nobody, the
// folder is root's) leaves the name cut, or not yet changed; the next start
// finishes the copy where the name holds the file the copy was writing, and
// removes the finished file where the copy never began. Either way nothing
// stays hidden in the cache folder or beside the output, and no record is
// left. The kill lands at the entry of the first write of the output, or
// halfway through it (support/crash_at.c).
{
  const {crashFixtures, crashShim, hidden: hiddenIn, keptAndNamed, killAll, list, literal, moveStep, nextStart, probedAs,
         records, shimmedHost, sleep, stepsOf, untilStopped} = require('./support/crash_steps');
  const {startHost} = require('./support/lathe');
  const {convert, convertPhoto, isConverted, earlierVideo, earlierPhoto} = crashFixtures((name) => file(`crash-${name}`));
  let runs = 0;
  const setUp = () => {
    const n = ++runs;
    const folder = file(`interrupted-${n}`);
    const home = file(`interrupted-homes/${n}`);
    const scratch = file(`interrupted-scratch/${n}`);
    for (const f of [folder, home, scratch]) fs.mkdirSync(f, {recursive: true});
    fs.chmodSync(folder, 0o755);
    fs.chmodSync(scratch, 0o777);
    const output = path.join(folder, 'out.mp4');
    fs.copyFileSync(earlierVideo, output);
    fs.chownSync(home, NOBODY, NOBODY);
    fs.chownSync(output, NOBODY, NOBODY);
    return {folder, home, output, cache: path.join(home, '.cache', 'DIOPTRA Lathe'), earlier: md5(output),
            trace: path.join(scratch, 'trace'), mark: path.join(scratch, 'mark')};
  };
  const options = (setup) => ({home: setup.home, roots: [setup.folder, setup.home], trace: setup.trace,
                               mark: setup.mark, uid: NOBODY});
  const CASES = [
    {what: 'cut halfway through its first write: the next start finishes the copy',
     pick: (steps, output) => steps.find((s) => s.kind === 'write' && s.path === output && s.half),
     after: 'new', logged: /finished copying it over/},
    {what: 'stopped before its first write: the next start removes the finished file',
     pick: (steps, output) => steps.find((s) => s.kind === 'write' && s.path === output && !s.half),
     after: 'earlier', logged: /before its copy over .* began/},
  ];
  for (const road of ROADS) {
    test(`${road.name}: an interrupted copy over the earlier output is finished, or its finished file removed, at the next start`, async (t) => {
      if (process.getuid() !== 0) return t.skip('needs root to run the host as another user and kill it');
      const shim = crashShim(dir);
      if (!shim) return t.skip('no C compiler to build the crash shim');
      const traced = setUp();
      const done = await shimmedHost(road, shim, {...options(traced), steps: [convert(traced.output)]});
      if (done.answers.length === 0) return t.skip(`the unprivileged host did not run: ${done.log.slice(0, 300)}`);
      assert.equal(done.answers[0].job_status, 'STATUS_COMPLETED', done.log);
      assert.ok(isConverted(traced.output), 'the traced run wrote the new file');
      assert.match(done.log, /Copying the finished file over/, 'the copy route ran');
      const steps = stepsOf(traced.trace, traced, {cut: true});
      for (const c of CASES) {
        const step = c.pick(steps, traced.output);
        assert.ok(step, `${c.what}: no such step in ${steps.map((s) => s.name).join(', ')}`);
        const setup = setUp();
        const host = await shimmedHost(road, shim, {...options(setup), trace: undefined, stopAt: moveStep(step, traced, setup),
                                                    steps: [convert(setup.output)]});
        assert.ok(host.stopped, `${c.what}: never reached (${JSON.stringify(host.answers)})`);
        await killAll(host);
        const cut = md5(setup.output);
        // It ends once the sweep it started has.
        const log = await nextStart(road, setup.home, {uid: NOBODY});
        const both = host.log() + log;
        if (c.after === 'new') {
          assert.notEqual(cut, setup.earlier, `${c.what}: the kill left the name cut`);
          assert.ok(isConverted(setup.output), `${c.what}: the whole new file at the name\n${both}`);
        } else {
          assert.equal(cut, setup.earlier, `${c.what}: the kill left the earlier file as it was`);
          assert.equal(md5(setup.output), setup.earlier, `${c.what}: the earlier file, byte for byte\n${both}`);
        }
        assert.match(both, c.logged, c.what);
        assert.deepEqual(list(setup.cache).filter((n) => !/^file-record-|^\.file-record-/.test(n)), [],
                         `${c.what}: nothing left in the cache folder`);
        assert.deepEqual(hiddenIn(setup.cache), [], `${c.what}: nothing hidden in the cache folder`);
        assert.deepEqual(records(setup.cache), [], `${c.what}: no record left`);
        assert.deepEqual(hiddenIn(setup.folder), [], `${c.what}: nothing hidden beside the output`);
      }
    });
  }

  // One writer at an output's name at a time, the engine's sweeps
  // included. The copy cut halfway through its first write of the output
  // by a kill; then:
  // - the next start's sweep finishing that copy is held at its write of
  //   the output (support/crash_at.c: a drive as slow as one likes) while a
  //   new export of the same name runs: an answer of COMPLETED means the
  //   name holds the new export (another size than the first), and the
  //   first export is nowhere hidden;
  // - the job process alone killed there, its host alive: the host settles
  //   what the process left before it answers, and the answer says what the
  //   name holds.
  const convertAgain = (output) => {
    const step = convert(output);
    const options = {output_width: 128, output_height: 128};
    return {...step, request: {...step.request,
                               frame_processor_options: {...step.request.frame_processor_options,
                                                         scale_frame_processor_options: options}}};
  };
  const isNewExport = probedAs((got) => got.width === 128 && got.height === 128 && got.frames === 12);
  // The stop at the first write of the output in a process running the
  // program of `road`'s writer.
  const firstWrite = (road, output, half) => ({program: road.fallback ? 'node' : 'dioptra_lathe_job', kind: 'write',
                                               nth: 1, pattern: `^${literal(output)}$`, half});
  // Where each process the shim stopped stopped: [pid, kind, path].
  const stops = (mark) => (fs.existsSync(mark) ? fs.readFileSync(mark, 'utf8') : '').split('\n').filter((l) => l)
      .map((l) => l.split('\t'));
  for (const road of ROADS) {
    test(`${road.name}: a new export of a name whose cut copy the next start is finishing answers COMPLETED only with its own file at the name`, async (t) => {
      if (process.getuid() !== 0) return t.skip('needs root to run the hosts as another user and kill them');
      const shim = crashShim(dir);
      if (!shim) return t.skip('no C compiler to build the crash shim');
      const setup = setUp();
      const first = await shimmedHost(road, shim, {...options(setup), trace: undefined,
                                                   stopAt: firstWrite(road, setup.output, true),
                                                   steps: [convert(setup.output)]});
      assert.ok(first.stopped, `never reached the copy's first write (${JSON.stringify(first.answers)} ${first.log})`);
      await killAll(first);
      assert.ok(!isConverted(setup.output) && md5(setup.output) !== setup.earlier, 'the kill left the name cut');
      let log = first.log();
      // The next start's sweep, held at its first write of the output: the
      // roll-forward has begun, on a drive that writes nothing for now.
      const held = `${setup.mark}-next`;
      const stop = firstWrite(road, setup.output, false);
      const next = nextStart(road, setup.home, {uid: NOBODY, ms: 120000, env: {
        LD_PRELOAD: shim, CRASH_ROOTS: [setup.folder, setup.home].join('\n'), CRASH_MARK: held,
        CRASH_AT: [stop.program, stop.kind, stop.nth, stop.pattern].join('\t')}});
      for (let i = 0; i < 3000 && stops(held).length === 0; ++i) await sleep(10);
      const [sweep] = stops(held);
      assert.ok(sweep, 'the next start\'s sweep never wrote the output');
      assert.deepEqual(sweep.slice(1), ['write', setup.output], 'the sweep is held at its write of the output');
      // The new export, without the shim: until it answers, or long enough
      // for it to have reached its placement.
      const again = startHost(road, setup.home, [convertAgain(setup.output)],
                              {uid: NOBODY, timeoutMs: 120000, env: {XDG_CACHE_HOME: ''}});
      const early = await Promise.race([again.ended, sleep(20000).then(() => null)]);
      process.kill(Number(sweep[0]), 'SIGCONT');
      const done = early || await again.ended;
      log += await next;
      log += done.log;
      assert.equal(early, null, `the new export answered while the sweep held the name: ${JSON.stringify(early && early.answers)}`);
      const answer = done.answers[0] || {};
      assert.equal(answer.job_status, 'STATUS_COMPLETED', `${JSON.stringify(answer)}\n${log}`);
      assert.ok(isNewExport(setup.output), `the name holds the new export\n${log}`);
      // The first export was finished at the name before the new one took
      // it, or is kept, visible and named; nothing else is left.
      const kept = keptAndNamed(log, [setup.cache], isConverted);
      const rest = list(setup.cache).filter((n) => !kept.includes(path.join(setup.cache, n)));
      assert.deepEqual(rest, [], `nothing else in the cache folder, records included\n${log}`);
      assert.deepEqual(hiddenIn(setup.folder), [], 'nothing hidden beside the output');
    });
  }

  // Only the job process is a process of its own that can die alone. The
  // answer says COMPLETED (a photo call's success) once its file holds the
  // name.
  test('job process: killed halfway through its copy over the earlier output while its host lives, the answer says what the name holds', async (t) => {
    if (process.getuid() !== 0) return t.skip('needs root to run the host as another user and kill its job process');
    const shim = crashShim(dir);
    if (!shim) return t.skip('no C compiler to build the crash shim');
    const road = ROADS.find((r) => !r.fallback);
    // An earlier photo at eye.jpg in a setup's folder.
    const photoSetUp = () => {
      const setup = setUp();
      const output = path.join(setup.folder, 'eye.jpg');
      fs.copyFileSync(earlierPhoto, output);
      fs.chownSync(output, NOBODY, NOBODY);
      return {...setup, output, earlier: md5(output)};
    };
    // The photo conversion's file, byte for byte, from a run nothing cut.
    const whole = photoSetUp();
    const plain = await shimmedHost(road, shim, {...options(whole), trace: undefined, steps: [convertPhoto(whole.output)]});
    assert.equal(plain.answers[0] && plain.answers[0].status.success, true, plain.log);
    const newPhoto = md5(whole.output);
    const CUTS = [
      {what: 'a conversion cut halfway through its first write', half: true, setUp, step: convert,
       answered: (a) => assert.equal(a.job_status, 'STATUS_COMPLETED'), isNew: (p) => isConverted(p)},
      {what: 'a conversion stopped before its first write', half: false, setUp, step: convert,
       answered: (a) => {
         assert.equal(a.job_status, 'STATUS_FAILED');
         assert.match(a.status.error_detail, /ended unexpectedly: it was killed by signal 9/);
       }},
      // Its one output holds its new file once the copy is finished: the
      // call completed.
      {what: 'a photo conversion cut halfway through its write', half: true, setUp: photoSetUp, step: convertPhoto,
       answered: (a) => assert.equal(a.status.success, true),
       isNew: (p) => md5(p) === newPhoto},
    ];
    // Another start of the app sweeping before the host could settle (the
    // host held still meanwhile) leaves the dead job's record to its host.
    CUTS.push({...CUTS[2], what: 'a photo conversion cut halfway through its write, another start sweeping first',
               otherStartFirst: true});
    for (const c of CUTS) {
      const setup = c.setUp();
      const host = await shimmedHost(road, shim, {...options(setup), trace: undefined,
                                                  stopAt: firstWrite(road, setup.output, c.half),
                                                  steps: [c.step(setup.output)]});
      assert.ok(host.stopped, `${c.what}: never reached (${JSON.stringify(host.answers)} ${host.log})`);
      if (c.otherStartFirst) process.kill(host.child.pid, 'SIGSTOP');
      process.kill(host.stopped, 'SIGKILL');
      if (c.otherStartFirst) {
        const other = await nextStart(road, setup.home, {uid: NOBODY});
        process.kill(host.child.pid, 'SIGCONT');
        assert.match(other, /is left to the process that started its maker/, `${c.what}: the other start\n${other}`);
        assert.equal(md5(setup.output) === newPhoto, false, `${c.what}: the other start left the copy cut`);
      }
      // Whatever else the shim stops in this host's processes (the settling
      // of what the job left writes the output too) goes on.
      const resumed = new Set([String(host.stopped)]);
      let ended = null;
      while (!ended) {
        for (const [pid] of stops(setup.mark)) {
          if (resumed.has(pid)) continue;
          resumed.add(pid);
          await untilStopped(Number(pid));
          process.kill(Number(pid), 'SIGCONT');
        }
        ended = await Promise.race([host.ended, sleep(20).then(() => null)]);
      }
      const log = host.log();
      assert.equal(ended.status, 0, `${c.what}: the host ended cleanly\n${log}`);
      const answer = host.answers()[0] || {};
      assert.doesNotThrow(() => c.answered(answer, setup.output), `${c.what}: ${JSON.stringify(answer)}\n${log}`);
      if (c.isNew) {
        assert.ok(c.isNew(setup.output), `${c.what}: the new file whole at the name\n${log}`);
      } else {
        assert.equal(md5(setup.output), setup.earlier, `${c.what}: the earlier file intact\n${log}`);
      }
      // Once the rest is swept.
      const next = await nextStart(road, setup.home, {uid: NOBODY});
      assert.deepEqual(hiddenIn(setup.cache), [], `${c.what}: nothing hidden in the cache folder\n${next}`);
      assert.deepEqual(records(setup.cache), [], `${c.what}: no record left`);
      assert.deepEqual(hiddenIn(setup.folder), [], `${c.what}: nothing hidden beside the output`);
    }
  });

  // Where no rename works (support/rename_refuser.c, "norename" in the
  // folder's name) and nothing is at the output's name yet, the copy makes
  // the file there: a completed job's, and a failed job's that plays (its
  // input cut mid-file), which takes the name only where it is free. Cut
  // halfway through its first write, the next start finishes it rather than
  // sweeping the only whole copy and leaving the cut one at the name.
  let fresh = 0;
  const setUpNew = () => {
    const n = ++fresh;
    const folder = file(`norename-new-${n}`);
    const home = file(`norename-homes/${n}`);
    const scratch = file(`norename-scratch/${n}`);
    for (const f of [folder, home, scratch]) fs.mkdirSync(f, {recursive: true});
    return {folder, home, output: path.join(folder, 'out.mp4'), cache: path.join(home, '.cache', 'DIOPTRA Lathe'),
            trace: path.join(scratch, 'trace'), mark: path.join(scratch, 'mark')};
  };
  // Its index whole (at the front), its media data not: the job fails
  // after some frames, the same ones each run.
  const cutInput = file('crash-cut.mp4');
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=duration=2:size=320x320:rate=24', '-c:v', 'libx264', '-preset', 'ultrafast',
          '-pix_fmt', 'yuv420p', '-movflags', '+faststart', cutInput]);
  fs.truncateSync(cutInput, Math.floor(fs.statSync(cutInput).size * 0.6));
  const failing = (output) => {
    const step = convert(output);
    return {...step, request: {...step.request, input_video_paths: [cutInput]}};
  };
  const NEW_CASES = [
    {what: 'a completed job', step: convert, status: 'STATUS_COMPLETED', logged: /Copying the finished file over/},
    // Its file taking the name by a copy is told by the trace: the copy
    // writes the output.
    {what: 'a failed job', step: failing, status: 'STATUS_FAILED'},
  ];
  for (const road of ROADS) {
    test(`${road.name}: a copy onto a new name cut by a kill is finished at the next start`, async (t) => {
      if (process.getuid() !== 0) return t.skip('needs root to kill the host and what it started');
      const shim = crashShim(dir);
      const refuser = renameRefuser(dir);
      if (!shim || !refuser) return t.skip('no C compiler to build the test shims');
      const optionsOf = (setup) => ({home: setup.home, roots: [setup.folder, setup.home], trace: setup.trace,
                                     mark: setup.mark, env: {LD_PRELOAD: refuser}});
      for (const c of NEW_CASES) {
        const traced = setUpNew();
        const done = await shimmedHost(road, shim, {...optionsOf(traced), steps: [c.step(traced.output)]});
        assert.equal(done.answers[0] && done.answers[0].job_status, c.status, `${c.what}: ${done.log}`);
        const written = probe(traced.output);
        assert.ok(written && written.width === 160 && written.frames > 0,
                  `${c.what}: the traced run wrote the file: ${JSON.stringify(written)}`);
        if (c.logged) assert.match(done.log, c.logged, `${c.what}: the copy route ran`);
        const step = stepsOf(traced.trace, traced, {cut: true})
            .find((s) => s.kind === 'write' && s.path === traced.output && s.half);
        assert.ok(step, `${c.what}: the copy writes the output`);
        const setup = setUpNew();
        const host = await shimmedHost(road, shim, {...optionsOf(setup), trace: undefined,
                                                    stopAt: moveStep(step, traced, setup), steps: [c.step(setup.output)]});
        assert.ok(host.stopped, `${c.what}: never reached (${JSON.stringify(host.answers)})`);
        await killAll(host);
        assert.notDeepEqual(probe(setup.output), written, `${c.what}: the kill left the name cut`);
        const log = await nextStart(road, setup.home);
        const both = host.log() + log;
        assert.deepEqual(probe(setup.output), written, `${c.what}: the whole file at the name\n${both}`);
        assert.match(both, /finished copying it over/, c.what);
        assert.deepEqual(hiddenIn(setup.cache), [], `${c.what}: nothing hidden in the cache folder`);
        assert.deepEqual(records(setup.cache), [], `${c.what}: no record left`);
        assert.deepEqual(hiddenIn(setup.folder), [], `${c.what}: nothing hidden beside the output`);
      }
    });
  }
}
