'use strict';
// A live job is never taken for ended. Sandboxed apps run each instance in
// a pid namespace of its own (or a time namespace that shifts start times)
// and share the home, the machine id and the boot: a start there loads the
// module, and its sweep runs, while another start's conversion is paused or
// running. The conversion completes whole, nothing is left hidden beside it
// or in the cache folder; the foreign sweep did run (it removed a leftover
// of an ended process planted for it, and says so). A user's own file named
// like a record being written stays, however old. Conversions run through
// both roads (the job process, and the engine's own process); files are
// judged by md5, ffprobe frame counts and listings that include hidden
// names.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawnSync} = require('node:child_process');

const {conversionRoads, loadOnly: loadWith, probeVideo: probe, run, startHost: startWith, waitForFile} =
    require('./support/lathe');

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
const startHost = (road, home, steps, wrap = []) => startWith(road, home, steps, {env: ENV, wrap});
const loadOnly = (road, home, gone, wrap = []) => loadWith(road, home, gone, {env: ENV, wrap});
const newFolder = (name) => {
  const folder = file(name);
  fs.mkdirSync(folder, {recursive: true});
  fs.chmodSync(folder, 0o755);
  return folder;
};
const cacheOf = (home) => path.join(home, '.cache', 'DIOPTRA Lathe');

// Another pid namespace (as Flatpak and bubblewrap give each instance), and
// a time namespace whose clocks (and so the start times of processes seen
// from it) are shifted.
const PID_NAMESPACE = ['unshare', '--pid', '--fork', '--kill-child', '--mount-proc', '--'];
const TIME_NAMESPACE = ['unshare', '--time', '--boottime', '1000', '--monotonic', '1000', '--fork', '--'];

// A leftover of a process that has ended, recorded in `home`'s cache folder
// as the engine records its files (no lock held on it: its maker is gone).
function plantLeftover(home, folder, name) {
  const leftover = path.join(folder, `.${name}.mp4.partial-Ab12Cd.mp4`);
  fs.writeFileSync(leftover, 'left by a killed host');
  const ended = spawnSync('true').pid;
  const read = (p) => fs.readFileSync(p, 'utf8').trim();
  const cache = cacheOf(home);
  fs.mkdirSync(cache, {recursive: true, mode: 0o700});
  const record = ['DIOPTRA Lathe file record 2', 'kind temporary', `path ${leftover}`, 'original ', 'device 0',
                  'inode 0', 'stable 1', 'birth 0', 'size none', 'filesystem 0', `machine ${read('/etc/machine-id')}`,
                  `host ${os.hostname()}`, `boot ${read('/proc/sys/kernel/random/boot_id')}`, `pid ${ended}`,
                  'start 1', 'end', ''].join('\n');
  const name6 = crypto.randomBytes(4).toString('hex').slice(0, 6);
  fs.writeFileSync(path.join(cache, `file-record-${name6}`), record, {mode: 0o600});
  return leftover;
}

const SCENES = [
  {what: 'another start in its own pid namespace sweeps', live: [], foreign: PID_NAMESPACE},
  {what: 'the job runs in its own pid namespace while another start sweeps', live: PID_NAMESPACE, foreign: []},
  {what: 'another start in a time namespace sweeps', live: [], foreign: TIME_NAMESPACE},
  {what: 'the job runs in a time namespace while another start sweeps', live: TIME_NAMESPACE, foreign: []},
];

for (const road of ROADS) {
  const tag = road.fallback ? 'engine' : 'job';
  for (const [i, scene] of SCENES.entries()) {
    test(`${road.name}: ${scene.what}: the live conversion completes whole`, async (t) => {
      if (!isRoot || spawnSync('unshare', ['--pid', '--fork', '--mount-proc', 'true']).status !== 0 ||
          spawnSync('unshare', ['--time', '--boottime', '1000', '--fork', 'true']).status !== 0) {
        t.skip('needs root and unshare with pid and time namespaces');
        return;
      }
      const home = newFolder(`homes/${tag}-${i}`);
      const folder = newFolder(`out-${tag}-${i}`);
      const planted = newFolder(`planted-${tag}-${i}`);
      const output = path.join(folder, 'out.mp4');
      // The user's own file named as a record being written, an hour old.
      const cache = cacheOf(home);
      fs.mkdirSync(cache, {recursive: true, mode: 0o700});
      const users = path.join(cache, '.file-record-Ab12Cd');
      fs.writeFileSync(users, 'the user\'s own notes\n'.repeat(50));
      const hourAgo = new Date(Date.now() - 3600 * 1000);
      fs.utimesSync(users, hourAgo, hourAgo);
      const usersMd5 = md5(users);

      const paused = file(`paused-${tag}-${i}`);
      const resume = file(`resume-${tag}-${i}`);
      const host = startHost(road, home, [{op: 'transcode', request: scaleRequest(output), pause_at: 0.1, paused, resume}],
                             scene.live);
      try {
        await waitForFile(paused, 'the conversion paused');
        const partials = hidden(folder);
        assert.equal(partials.length, 1, `the live partial file: ${partials}`);
        const partial = path.join(folder, partials[0]);
        const ino = fs.statSync(partial).ino;

        // Paused: a foreign start sweeps; the planted leftover goes, the
        // live partial file stays, the same file.
        const first = plantLeftover(home, planted, 'paused');
        const sweep = loadOnly(road, home, first, scene.foreign);
        assert.equal(sweep.gone, true, `the foreign sweep did not run: ${first} stayed\n${sweep.log}`);
        assert.match(sweep.log, new RegExp(`Removed ${first.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}, left by`));
        assert.doesNotMatch(sweep.log, new RegExp(partials[0].replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
        assert.equal(fs.statSync(partial).ino, ino, 'the live partial file is still there, the same file');

        // Running: another foreign start sweeps while the conversion goes on.
        const second = plantLeftover(home, planted, 'running');
        fs.writeFileSync(resume, '');
        assert.equal(loadOnly(road, home, second, scene.foreign).gone, true, `${second} stayed`);

        const {answers, log} = await host.ended;
        assert.equal(answers[0].job_status, 'STATUS_COMPLETED', `${JSON.stringify(answers[0])}\n${log}`);
        assert.deepEqual(probe(output), LONG);
        assert.deepEqual(hidden(folder), [], 'nothing hidden beside the output');
        assert.deepEqual(hidden(planted), []);
        assert.deepEqual(fs.readdirSync(cache).sort(), ['.file-record-Ab12Cd'],
                         'no record left, nothing hidden but the user\'s own file');
        assert.equal(md5(users), usersMd5, 'the user\'s file named like a record, byte for byte');
      } finally {
        host.child.kill('SIGKILL');
      }
    });
  }
}
