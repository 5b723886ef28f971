'use strict';
// A live job is never taken for ended. Sandboxed apps run each instance in
// a pid namespace of its own (or a time namespace that shifts start times)
// and share the home, the machine id and the boot: a start there loads the
// module, and its sweep runs, while another start's conversion is paused or
// running. Lab machines mount the home over sshfs, whose links give a name
// an inode of its own (a lock taken before covers nothing), and whose other
// mounts (another machine, a sandbox's own) never see each other's locks;
// a machine cloned with its machine id reads another boot. The conversion
// completes whole, nothing is left hidden beside it or in the cache folder;
// the foreign sweep did run: it removed a leftover of an ended process
// planted where only it can reach it (a folder mounted in its own mount
// namespace alone). A user's own file named like a record being written
// stays, however old. Conversions run through both roads (the job process,
// and the engine's own process); files are judged by md5, ffprobe frame
// counts and listings that include hidden names.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawnSync} = require('node:child_process');

const {conversionRoads, loadOnly: loadWith, probeVideo: probe, run, startHost: startWith, waitForFile} =
    require('./support/lathe');
const {linkAndLock, lockedFiles, withSshfsShare} = require('./support/sshfs_share');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-record-locks-'));
fs.chmodSync(dir, 0o755);
test.after(() => fs.rmSync(dir, {recursive: true, force: true}));
const file = (name) => path.join(dir, name);
const isRoot = process.getuid() === 0;

const md5 = (p) => crypto.createHash('md5').update(fs.readFileSync(p)).digest('hex');
const hidden = (folder) => fs.readdirSync(folder).filter((n) => n.startsWith('.')).sort();

run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=duration=8:size=320x160:rate=25',
               '-c:v', 'libx264', '-pix_fmt', 'yuv420p', file('long.mp4')]);
fs.chmodSync(file('long.mp4'), 0o644);
const LONG = {width: 160, height: 80, frames: 200};
const scaleRequest = (output) => ({
  input_video_paths: [file('long.mp4')], output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
  frame_processor_options: {processor_type: 'TYPE_SCALE',
                            scale_frame_processor_options: {output_width: 160, output_height: 80}},
  encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264'}});

const ROADS = conversionRoads(dir);
// The user's cache folder is the home's.
const ENV = {XDG_CACHE_HOME: ''};
// Each step may wait long on a loaded machine: only the job's end is judged.
const startHost = (road, home, steps, wrap = [], env = {}) =>
  startWith(road, home, steps, {env: {...ENV, ...env}, wrap, timeoutMs: 120000});
const loadOnly = (road, home, gone, wrap = [], env = {}, ms = 20000) =>
  loadWith(road, home, gone, {env: {...ENV, ...env}, wrap, ms});
const newFolder = (name) => {
  const folder = file(name);
  fs.mkdirSync(folder, {recursive: true});
  fs.chmodSync(folder, 0o755);
  return folder;
};
const cacheOf = (home) => path.join(home, '.cache', 'DIOPTRA Lathe');

// Another pid namespace (as Flatpak and bubblewrap give each instance), and
// a time namespace whose clocks (and so the start times of processes seen
// from it) are shifted. A kill of the wrapper ends the host in it too: a
// host left paused would hold the test until its timeout, hiding what
// failed.
const PID_NAMESPACE = ['unshare', '--pid', '--fork', '--kill-child', '--mount-proc', '--'];
const TIME_NAMESPACE = ['unshare', '--time', '--boottime', '1000', '--monotonic', '1000', '--fork', '--kill-child',
                        '--'];

// A leftover of a process that has ended, recorded in `home`'s cache folder
// as the engine records its files (no lock held on it: its maker is gone):
// made in `planted`, and recorded at `seen`, where only a start wrapped in
// onlyHere(seen, planted) finds it. Another start finds no folder there and
// leaves the record waiting; so its removal proves that start's sweep ran.
// The leftover and its record.
function plantLeftover(home, planted, seen, name) {
  const base = `.${name}.mp4.partial-Ab12Cd.mp4`;
  const leftover = path.join(planted, base);
  fs.writeFileSync(leftover, 'left by a killed host');
  const ended = spawnSync('true').pid;
  const read = (p) => fs.readFileSync(p, 'utf8').trim();
  const cache = cacheOf(home);
  fs.mkdirSync(cache, {recursive: true, mode: 0o700});
  const record = ['DIOPTRA Lathe file record 4', 'kind temporary', `path ${path.join(seen, base)}`, 'original ',
                  'device 0', 'inode 0', 'stable 1', 'birth 0', 'size none', 'filesystem 0',
                  `machine ${read('/etc/machine-id')}`, `host ${os.hostname()}`,
                  `boot ${read('/proc/sys/kernel/random/boot_id')}`, `pid ${ended}`, 'start 1', 'earlier-device 0',
                  'earlier-inode 0', 'earlier-size none', 'earlier-mtime 0', 'earlier-alike none',
                  `lease ${'0'.repeat(20)}`, 'rewrite-at 0', 'rewrite-size 0', 'rewrite-sum 0', 'rewrite-room 0',
                  'rewrite-end 0', 'end', ''].join('\n');
  const name6 = crypto.randomBytes(4).toString('hex').slice(0, 6);
  const recorded = path.join(cache, `file-record-${name6}`);
  fs.writeFileSync(recorded, record, {mode: 0o600});
  // Both go: a sweep ended with its start's namespace may have removed the
  // file and not yet dropped its record.
  return [leftover, recorded];
}

// A mount namespace of its own in which `planted` is seen at `seen` (a
// folder on a tmpfs over the empty folder above it), before `wrap`.
const onlyHere = (seen, planted, wrap) => [
  'unshare', '--mount', '--propagation', 'private', '--', 'sh', '-c',
  'mount -t tmpfs lathe-stage "$(dirname "$0")" && mkdir "$0" && mount --bind "$1" "$0" && shift && exec "$@"',
  seen, planted, ...wrap];

const SCENES = [
  {what: 'another start in its own pid namespace sweeps', live: [], foreign: PID_NAMESPACE},
  {what: 'the job runs in its own pid namespace while another start sweeps', live: PID_NAMESPACE, foreign: []},
  {what: 'another start in a time namespace sweeps', live: [], foreign: TIME_NAMESPACE},
  {what: 'the job runs in a time namespace while another start sweeps', live: TIME_NAMESPACE, foreign: []},
];

const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// One scene: the live conversion on `road` with `home`, its output in
// `folder` (`backing` is where that folder's files are kept, whose inode
// numbers no mount changes), started under `live`; paused, then running,
// while starts with `foreignHome` under `foreign` sweep. The foreign sweep
// waits up to `sweepMs` for its planted leftover.
// A try whose job ended before its host held it (a starved host sees the
// progress late) is made again.
async function liveConversionSurvives(scene) {
  for (let attempt = 1; ; ++attempt) {
    if (await liveConversionTry({...scene, key: `${scene.key}-${attempt}`})) return;
    assert.ok(attempt < 3, 'the job ended before its host held it, three times');
    fs.rmSync(path.join(scene.folder, 'out.mp4'), {force: true});
  }
}

// One try of the scene above; false where the job ended before it was held.
async function liveConversionTry({road, key, home, foreignHome = home, folder, backing = folder, live = [], foreign,
                                  env = {}, sweepMs = 20000}) {
  const output = path.join(folder, 'out.mp4');
  const planted = newFolder(`planted-${key}`);
  const seen = path.join(newFolder(`stage-${key}`), 'p');
  // The user's own file named as a record being written, an hour old.
  const cache = cacheOf(home);
  fs.mkdirSync(cache, {recursive: true, mode: 0o700});
  const users = path.join(cache, '.file-record-Ab12Cd');
  fs.writeFileSync(users, 'the user\'s own notes\n'.repeat(50));
  const hourAgo = new Date(Date.now() - 3600 * 1000);
  fs.utimesSync(users, hourAgo, hourAgo);
  const usersMd5 = md5(users);

  const paused = file(`paused-${key}`);
  const resume = file(`resume-${key}`);
  const host = startHost(road, home, [{op: 'transcode', request: scaleRequest(output), pause_at: 0.1, paused, resume}],
                         live, env);
  try {
    await waitForFile(paused, 'the conversion paused', {host});
    if (fs.readFileSync(paused, 'utf8') === 'ended') return false;
    const partials = hidden(folder);
    assert.equal(partials.length, 1, `the live partial file: ${partials}`);
    const kept = path.join(backing, partials[0]);
    const ino = fs.statSync(kept).ino;
    // Its records are locked through the name they were published by,
    // however that was given.
    const records = fs.readdirSync(cache).filter((n) => n.startsWith('file-record-')).map((n) => path.join(cache, n));
    const locked = lockedFiles(records);
    assert.ok(locked.length > 0, `the live conversion's records: ${records}`);
    assert.ok(locked.every((held) => held), `each record is locked where it is seen: ${records} ${locked}`);

    // Paused: a foreign start sweeps; the planted leftover goes, the live
    // partial file stays, the same file.
    const first = plantLeftover(home, planted, seen, 'paused');
    const sweep = loadOnly(road, foreignHome, first, onlyHere(seen, planted, foreign), env, sweepMs);
    assert.equal(sweep.gone, true, `the foreign sweep did not run: ${first} stayed\n${sweep.log}`);
    assert.equal(fs.statSync(kept).ino, ino, 'the live partial file is still there, the same file');

    // Running: another foreign start sweeps while the conversion goes on.
    const second = plantLeftover(home, planted, seen, 'running');
    fs.writeFileSync(resume, '');
    const again = loadOnly(road, foreignHome, second, onlyHere(seen, planted, foreign), env, sweepMs);
    assert.equal(again.gone, true, `${second} stayed\n${again.log}`);

    const {answers, log} = await host.ended;
    assert.equal(answers[0].job_status, 'STATUS_COMPLETED', `${JSON.stringify(answers[0])}\n${log}`);
    assert.deepEqual(probe(output), LONG);
    assert.deepEqual(hidden(folder), [], 'nothing hidden beside the output');
    assert.deepEqual(hidden(planted), []);
    assert.deepEqual(fs.readdirSync(cache).sort(), ['.file-record-Ab12Cd'],
                     'no record left, nothing hidden but the user\'s own file');
    assert.equal(md5(users), usersMd5, 'the user\'s file named like a record, byte for byte');
    return true;
  } finally {
    host.child.kill('SIGKILL');
    await host.ended;
  }
}

const namespacesUnavailable = () =>
  !isRoot || spawnSync('unshare', ['--pid', '--fork', '--mount-proc', 'true']).status !== 0 ||
  spawnSync('unshare', ['--time', '--boottime', '1000', '--fork', 'true']).status !== 0;

for (const road of ROADS) {
  const tag = road.fallback ? 'engine' : 'job';
  for (const [i, scene] of SCENES.entries()) {
    test(`${road.name}: ${scene.what}: the live conversion completes whole`, async (t) => {
      if (namespacesUnavailable()) {
        t.skip('needs root and unshare with pid and time namespaces');
        return;
      }
      const key = `${tag}-${i}`;
      await liveConversionSurvives({road, key, home: newFolder(`homes/${key}`), folder: newFolder(`out-${key}`),
                                    live: scene.live, foreign: scene.foreign});
    });
  }
}

// The home (and the output, unless said) on sshfs. Leases are renewed
// every second here, so that the planted leftover's runs out within the
// test (12 s).
const SHARE_ENV = {DIOPTRA_LATHE_TEST_LEASE_MS: '1000'};
const BWRAP = ['bwrap', '--dev-bind', '/', '/'];
const SHARE_SCENES = [
  {what: 'another start in its own pid namespace (bubblewrap) sweeps through the same mount',
   foreign: () => [...BWRAP, '--unshare-pid', '--proc', '/proc']},
  {what: 'another start with another boot id sweeps through the same mount',
   foreign: (boot) => [...BWRAP, '--ro-bind', boot, '/proc/sys/kernel/random/boot_id']},
  {what: 'the output on a local disk, another start in a time namespace sweeps through the same mount',
   foreign: () => TIME_NAMESPACE, localOutput: true},
  // No lock and no process of the maker's seen: only its lease tells.
  {what: 'another start in its own pid namespace sweeps through another mount of the same share',
   foreign: () => [...BWRAP, '--unshare-pid', '--proc', '/proc'], otherMount: true},
];

for (const road of ROADS) {
  const tag = road.fallback ? 'engine' : 'job';
  for (const [i, scene] of SHARE_SCENES.entries()) {
    test(`${road.name}: home on sshfs: ${scene.what}: the live conversion completes whole`, async (t) => {
      if (namespacesUnavailable() || spawnSync('bwrap', ['--dev-bind', '/', '/', 'true']).status !== 0) {
        t.skip('needs root, unshare and bubblewrap');
        return;
      }
      const key = `share-${tag}-${i}`;
      await withSshfsShare(t, dir, key, async ({server, mount}) => {
        const share = mount(file(`${key}-mount`));
        // The route at fault: on this mount a published link is an inode of
        // its own, which a lock taken before does not cover.
        assert.deepEqual(linkAndLock(share), {new_inode: true, lock_covers: false});
        for (const folder of ['home', 'out']) fs.mkdirSync(path.join(share, folder), {mode: 0o755});
        const boot = file(`${key}-boot_id`);
        fs.writeFileSync(boot, `${crypto.randomUUID()}\n`);
        const foreignHome = scene.otherMount ? path.join(mount(file(`${key}-other`)), 'home') : path.join(share, 'home');
        const output = scene.localOutput ? {folder: newFolder(`out-${key}`)}
                                         : {folder: path.join(share, 'out'), backing: path.join(server, 'out')};
        await liveConversionSurvives({road, key, home: path.join(share, 'home'), foreignHome, ...output,
                                      foreign: scene.foreign(boot), env: SHARE_ENV, sweepMs: 60000});
      });
    });
  }
}
