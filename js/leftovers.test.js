'use strict';
// What the engine removes beside the user's files is only what it made and
// what nobody will finish: the user's files named like the engine's
// temporary files stay; a temporary file of a host that was killed goes at
// the next start of the module or the next job; the live partial file of a
// paused host stays when another host (another home, as on another machine)
// converts into the same folder through a second view of it; and on a FUSE
// mount that refuses to rename, a completed conversion leaves nothing beside
// its output; on sshfs, where no lock of its maker can be seen, a killed
// host's partial file goes at a later start once its lease has run out.
// Conversions run through both roads (the job process, and the
// engine's own process), each in a Node host of its own
// (support/user_files_child.js); files are judged by md5, stat and ffprobe.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawnSync, execFileSync} = require('node:child_process');

const {conversionRoads, loadOnly: loadWith, probeVideo: probe, renameRefuser, run, startHost: startWith, userFilesHost,
       waitForFile} = require('./support/lathe');
const {withSshfsShare} = require('./support/sshfs_share');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-leftovers-'));
fs.chmodSync(dir, 0o755);
test.after(() => fs.rmSync(dir, {recursive: true, force: true}));
const file = (name) => path.join(dir, name);
const isRoot = process.getuid() === 0;

const md5 = (p) => crypto.createHash('md5').update(fs.readFileSync(p)).digest('hex');
const hidden = (folder) => fs.readdirSync(folder).filter((n) => n.startsWith('.')).sort();
const PARTIAL = /^\..*\.partial-[A-Za-z0-9]{6}(\..*)?$/;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function clip(name, seconds) {
  run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc=duration=${seconds}:size=320x160:rate=25`,
                 '-c:v', 'libx264', '-pix_fmt', 'yuv420p', file(name)]);
  fs.chmodSync(file(name), 0o644);
  return file(name);
}
const input = clip('input.mp4', 1);
const longInput = clip('long.mp4', 8);
const WHOLE = {width: 160, height: 80, frames: 25};
const LONG = {width: 160, height: 80, frames: 200};

const scaleRequest = (from, output) => ({
  input_video_paths: [from], output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
  frame_processor_options: {processor_type: 'TYPE_SCALE',
                            scale_frame_processor_options: {output_width: 160, output_height: 80}},
  encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264'}});

const ROADS = conversionRoads(dir);
// The user's cache folder is the home's: hosts with other homes are other
// users or machines.
const ENV = {XDG_CACHE_HOME: ''};
const startHost = (road, home, steps, wrap = []) => startWith(road, home, steps, {env: ENV, wrap});
// Whether `gone` went within 10 s (`ms`) of a start that calls nothing.
const loadOnly = (road, home, gone, wrap = [], {env = {}, ms = 10000} = {}) =>
  loadWith(road, home, gone, {env: {...ENV, ...env}, wrap, ms}).gone;
const newFolder = (name) => {
  const folder = file(name);
  fs.mkdirSync(folder, {recursive: true});
  fs.chmodSync(folder, 0o755);
  return folder;
};
const newHome = (name) => newFolder(`homes/${name}`);
const completed = (answer, what) => assert.equal(answer.job_status, 'STATUS_COMPLETED',
                                                 `${what}: ${JSON.stringify(answer)}`);

// Lets the paused `host` (startHost) go on by `resume`: its conversion
// completes whole at `output`, nothing left beside it.
async function resumed(host, resume, output, what) {
  fs.writeFileSync(resume, '');
  const {answers} = await host.ended;
  completed(answers[0], what);
  assert.deepEqual(probe(output), LONG);
  assert.deepEqual(hidden(path.dirname(output)), []);
}

// A host killed mid-job, with `home` (and `env`): the partial file it left
// in `folder`.
function killedHostLeftover(road, home, folder, output, env = {}) {
  const earlier = fs.existsSync(output) ? fs.readFileSync(output) : null;
  // A starved host may see the progress only once the job has ended: it is
  // then not killed, and the case is tried again on the earlier file.
  for (let attempt = 1; ; ++attempt) {
    const {signal, answers} = userFilesHost(
        dir, road, [{op: 'transcode', request: scaleRequest(longInput, output), kill_at: 0.2}],
        {env: {...ENV, ...env, HOME: home}});
    if (signal === 'SIGKILL') break;
    assert.ok(attempt < 3 && answers.length === 1, `the host was not killed (${signal}): ${JSON.stringify(answers)}`);
    if (earlier) fs.writeFileSync(output, earlier);
    else fs.rmSync(output, {force: true});
  }
  // The job process dies with the host's thread; let it go.
  execFileSync('sleep', ['0.5']);
  const left = hidden(folder);
  // On a loaded machine the sweep the killed host started when it loaded
  // the module may run only now, and remove the file itself: null then.
  assert.ok(left.length <= 1, `the killed host's partial file: ${left}`);
  if (left.length === 0) return null;
  assert.match(left[0], PARTIAL);
  return path.join(folder, left[0]);
}

for (const road of ROADS) {
  const tag = road.fallback ? 'engine' : 'job';

  test(`${road.name}: the user's files named like the engine's temporary files are kept`, () => {
    const folder = newFolder(`lookalikes-${tag}`);
    const mine = ['.thesis.partial-backup.tex', '.notes.partial-2024v2', '.holiday.mp4.partial-edited.mp4',
                  '.out.mp4.partial-Ab12Cd.mp4'];
    mine.forEach((name, i) => fs.writeFileSync(path.join(folder, name), `the user's own file ${i}\n`.repeat(100)));
    const before = mine.map((name) => md5(path.join(folder, name)));
    const output = path.join(folder, 'out.mp4');
    const {answers} = userFilesHost(dir, road, [{op: 'transcode', request: scaleRequest(input, output)}],
                                    {env: ENV});
    completed(answers[0], 'the conversion');
    assert.deepEqual(probe(output), WHOLE);
    assert.deepEqual(mine.map((name) => md5(path.join(folder, name))), before, 'every file byte for byte');
    assert.deepEqual(hidden(folder), [...mine].sort(), 'nothing else left');
  });

  test(`${road.name}: a killed host's partial file goes at the next start of the module, and at the next job`, async () => {
    const home = newHome(`killed-${tag}`);
    const earlier = newFolder(`killed-${tag}`);
    const output = path.join(earlier, 'out.mp4');
    fs.copyFileSync(input, output);
    const kept = md5(output);

    // A host with the same home that only loads the module.
    const first = killedHostLeftover(road, home, earlier, output);
    if (first) assert.equal(loadOnly(road, home, first), true, `${first} stayed after the module was loaded`);
    assert.deepEqual(hidden(earlier), []);
    assert.equal(md5(output), kept);

    // A host already running when the other is killed: its next job, into
    // another folder.
    const go = file(`go-${tag}`);
    const ready = file(`ready-${tag}`);
    const elsewhere = path.join(newFolder(`killed-${tag}-next`), 'next.mp4');
    const waiting = startHost(road, home, [{op: 'wait_for', path: go, ready},
                                           {op: 'transcode', request: scaleRequest(input, elsewhere)}]);
    try {
      await waitForFile(ready, 'the waiting host', {host: waiting});
      // Its start is over (its sweep found nothing to do).
      await sleep(300);
      const second = killedHostLeftover(road, home, earlier, output);
      // A host sweeps at most once a second: its job comes later than that.
      await sleep(1100);
      fs.writeFileSync(go, '');
      const {answers} = await waiting.ended;
      completed(answers[1], 'the next job');
      assert.deepEqual(probe(elsewhere), WHOLE);
      if (second) assert.ok(!fs.existsSync(second), `${second} stayed after the next job`);
    } finally {
      waiting.child.kill('SIGKILL');
    }
    assert.deepEqual(hidden(earlier), []);
    assert.equal(md5(output), kept);
  });

  test(`${road.name}: a killed host's partial file on sshfs goes at a later start once its lease has run out`, async (t) => {
    await withSshfsShare(t, dir, `killed-share-${tag}`, async ({mount}) => {
      const share = mount(file(`killed-share-${tag}-mount`));
      const home = path.join(share, 'home');
      const folder = path.join(share, 'out');
      for (const made of [home, folder]) fs.mkdirSync(made, {mode: 0o755});
      // Renewed every second here: a lease runs out after 12 s.
      const env = {DIOPTRA_LATHE_TEST_LEASE_MS: '1000'};
      const left = killedHostLeftover(road, home, folder, path.join(folder, 'out.mp4'), env);
      const cache = path.join(home, '.cache', 'DIOPTRA Lathe');
      const records = fs.readdirSync(cache).map((name) => path.join(cache, name));
      if (left) {
        // A start that ends before the lease could run out says what it
        // leaves waiting, and why.
        const early = loadWith(road, home, left, {env: {...ENV, ...env}, ms: 3000});
        assert.equal(early.gone, false, early.log);
        const waits = early.log.split('\n').filter((l) => l.includes(`of ${left} waits: `));
        // Once by each sweep of that start.
        assert.ok(waits.length >= 1, early.log);
        assert.match(waits[0], /its lease has stood still for 12 s/);
        assert.equal(loadOnly(road, home, [left, ...records], [], {env, ms: 60000}), true,
                     `${left} or its record stayed`);
      }
      assert.deepEqual(hidden(folder), []);
      assert.deepEqual(fs.readdirSync(cache), [], 'its record went with it');
    });
  });

  test(`${road.name}: a paused host's partial file stays when another host converts through a second view of the folder`, async (t) => {
    if (!isRoot) {
      t.skip('needs root to mount an overlay');
      return;
    }
    // The real folder, and a second view of it whose locks are its own (as
    // NFS with local locks, CIFS with nobrl or sshfs give another machine).
    const real = newFolder(`views-${tag}/real`);
    const lower = newFolder(`views-${tag}/empty`);
    const work = newFolder(`views-${tag}/work`);
    const view = newFolder(`views-${tag}/view`);
    const mounted = spawnSync('mount', ['-t', 'overlay', 'overlay', '-o',
                                        `lowerdir=${lower},upperdir=${real},workdir=${work}`, view], {encoding: 'utf8'});
    if (mounted.status !== 0) {
      t.skip(`cannot mount an overlay here: ${(mounted.stderr || '').trim()}`);
      return;
    }
    const paused = file(`paused-${tag}`);
    const resume = file(`resume-${tag}`);
    const a = startHost(road, newHome(`a-${tag}`), [
      {op: 'transcode', request: scaleRequest(longInput, path.join(real, 'a.mp4')), pause_at: 0.2, paused, resume}]);
    try {
      await waitForFile(paused, 'host A paused', {host: a});
      const partials = hidden(real);
      assert.equal(partials.length, 1, `host A's partial file: ${partials}`);
      const partial = path.join(real, partials[0]);
      const ino = fs.statSync(partial).ino;
      const b = userFilesHost(dir, road, [{op: 'transcode', request: scaleRequest(input, path.join(view, 'b.mp4'))}],
                              {env: {...ENV, HOME: newHome(`b-${tag}`)}});
      completed(b.answers[0], 'host B');
      assert.deepEqual(probe(path.join(view, 'b.mp4')), WHOLE);
      assert.equal(fs.statSync(partial).ino, ino, 'host A\'s partial file is still there, the same file');
      await resumed(a, resume, path.join(real, 'a.mp4'), 'host A, resumed');
    } finally {
      a.child.kill('SIGKILL');
      execFileSync('umount', [view]);
    }
  });

  // A machine is itself by its machine id, whatever its host name: renamed,
  // it sweeps what its killed host left; another machine with the same host
  // name and home (its own machine id and process ids) keeps its live file.
  test(`${road.name}: a renamed machine sweeps its killed host's file; another machine with its host name keeps its live one`, async (t) => {
    if (!isRoot || spawnSync('unshare', ['--uts', '--mount', 'true']).status !== 0) {
      t.skip('needs root and unshare to rename the machine and give a host a machine id of its own');
      return;
    }
    const renamed = ['unshare', '--uts', '--', 'sh', '-c', 'hostname lathe-renamed && exec "$@"', 'sh'];
    const idFile = file(`machine-id-${tag}`);
    fs.writeFileSync(idFile, '0123456789abcdef0123456789abcdef\n');
    const otherMachine = ['unshare', '--mount', '--pid', '--fork', '--kill-child', '--mount-proc', '--', 'sh', '-c',
                          'mount --bind "$0" /etc/machine-id && exec "$@"', idFile];
    const home = newHome(`machines-${tag}`);
    const folder = newFolder(`machines-${tag}`);

    const left = killedHostLeftover(road, home, folder, path.join(folder, 'killed.mp4'));
    if (left) assert.equal(loadOnly(road, home, left, renamed), true, `${left} stayed after the machine was renamed`);

    const paused = file(`twin-paused-${tag}`);
    const resume = file(`twin-resume-${tag}`);
    const twin = startHost(road, home, [{op: 'transcode', request: scaleRequest(longInput, path.join(folder, 'twin.mp4')),
                                         pause_at: 0.2, paused, resume}], otherMachine);
    try {
      await waitForFile(paused, 'the other machine\'s host paused', {host: twin});
      const partials = hidden(folder);
      assert.equal(partials.length, 1, `its partial file: ${partials}`);
      const partial = path.join(folder, partials[0]);
      const ino = fs.statSync(partial).ino;
      assert.equal(loadOnly(road, home, partial), false, `${partial}, the other machine's live file, was removed`);
      assert.equal(fs.statSync(partial).ino, ino, 'the same file');
      await resumed(twin, resume, path.join(folder, 'twin.mp4'), 'the other machine\'s conversion, resumed');
    } finally {
      twin.child.kill('SIGKILL');
    }
  });

  test(`${road.name}: on a FUSE mount that refuses to rename, a completed conversion leaves nothing beside its output`, (t) => {
    if (!isRoot) {
      t.skip('needs root to mount a FUSE file system for the hosts');
      return;
    }
    const shim = renameRefuser(dir);
    if (!shim) {
      t.skip('no C compiler to build the rename-refusing shim');
      return;
    }
    // bindfs renames with the C library's rename, which the shim refuses for
    // names holding "norename": the mount answers EXDEV, as FUSE mounts of
    // network and cloud storage do.
    const backing = newFolder(`fuse-${tag}/backing`);
    const mount = newFolder(`fuse-${tag}/mount`);
    const mounted = spawnSync('bindfs', [backing, mount], {encoding: 'utf8', env: {...process.env, LD_PRELOAD: shim}});
    if (mounted.error || mounted.status !== 0) {
      t.skip(`cannot mount bindfs here: ${mounted.error || (mounted.stderr || '').trim()}`);
      return;
    }
    try {
      fs.writeFileSync(path.join(mount, 'norename-probe'), '');
      assert.throws(() => fs.renameSync(path.join(mount, 'norename-probe'), path.join(mount, 'norename-probe2')),
                    {code: 'EXDEV'}, 'the mount refuses to rename');
      fs.unlinkSync(path.join(mount, 'norename-probe'));
      const replaced = path.join(mount, 'norename-replaced.mp4');
      fs.copyFileSync(longInput, replaced);
      const fresh = path.join(mount, 'norename-new.mp4');
      const {answers, log} = userFilesHost(dir, road, [{op: 'transcode', request: scaleRequest(input, replaced)},
                                                       {op: 'transcode', request: scaleRequest(input, fresh)}],
                                           {env: ENV});
      completed(answers[0], 'over an earlier output');
      completed(answers[1], 'a new output');
      assert.match(log, /Invalid cross-device link/, 'the renames were refused');
      for (const p of [replaced, fresh]) assert.deepEqual(probe(p), WHOLE, p);
      assert.deepEqual(hidden(mount), [], 'nothing beside the outputs');
      assert.deepEqual(hidden(backing), [], 'nothing hidden by the FUSE layer either');
    } finally {
      execFileSync('fusermount3', ['-u', mount]);
    }
  });
}
