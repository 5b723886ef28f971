'use strict';
// A slow job program is waited for; a broken one is found out once. Beside
// a copy of the module, a job program cut short (a truncated copy of the
// built one) or one that never answers (a script that sleeps): the host's
// first conversion pays the answer's bound at most once, later ones do not
// wait for the program at all, every conversion completes in the host
// (ffprobe), the record that a host killed mid-injection left is swept by
// the engine instead of the program, and once the host has exited nothing
// it started is left, nor after a host that only loaded the module (which
// starts the program ahead for its first call). And a host held to a tenth
// of a core (a CPU quota) whose job process takes far longer than the bound
// to answer, since it is slow but runs, still converts in that process (a
// traced create of its output names the program).
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawn, spawnSync} = require('node:child_process');

const {binaryDir, conversionRoads, modulePath, probeVideo, run} = require('./support/lathe');
const {crashShim, killAll, literal, shimmedHost} = require('./support/crash_steps');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-broken-program-'));
fs.chmodSync(dir, 0o755);
test.after(() => fs.rmSync(dir, {recursive: true, force: true}));
const file = (name) => path.join(dir, name);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const PROGRAM = path.join(binaryDir, 'dioptra_lathe_job');

// How long a job process may neither answer nor run before it is given up
// (the tests' build reads it; a shipped build waits half a minute).
const BOUND = 9000;

function clip(name, frames) {
  run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc=size=128x64:rate=25`,
                 '-frames:v', String(frames), '-c:v', 'libx264', '-pix_fmt', 'yuv420p', file(name)]);
  fs.chmodSync(file(name), 0o644);
  return file(name);
}
const input = clip('input.mp4', 10);
const scaleRequest = (output) => ({
  input_video_paths: [input], output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
  frame_processor_options: {processor_type: 'TYPE_SCALE',
                            scale_frame_processor_options: {output_width: 64, output_height: 32}},
  encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264'}});
const SCALED = {width: 64, height: 32, frames: 10};

// A host that converts each of `outputs` in turn, timing each, then waits
// (up to 20 s) until no record is left in its home, and exits. The
// conversions' last statuses with their milliseconds, the log, how it ended.
const HOST = `
const fs = require('node:fs');
const path = require('node:path');
const {jobsOf} = require(${JSON.stringify(require.resolve('./support/lathe'))});
const mod = require(process.env.LATHE_TEST_MODULE);
const {transcode} = jobsOf(mod);
const records = (folder) => fs.readdirSync(folder, {withFileTypes: true}).flatMap((e) =>
    e.isDirectory() ? records(path.join(folder, e.name)) : (/record/.test(e.name) ? [e.name] : []));
(async () => {
  for (const request of JSON.parse(process.env.LATHE_TEST_REQUESTS)) {
    const start = Date.now();
    const s = await transcode(request);
    console.log(JSON.stringify({...s, ms: Date.now() - start}));
  }
  for (let i = 0; i < 200 && records(process.env.HOME).length; ++i) await new Promise((r) => setTimeout(r, 100));
  process.exit(0);
})();`;

function host(module, home, outputs, {env = {}, wrap = []} = {}) {
  const [command, ...args] = [...wrap, process.execPath, '-e', HOST];
  const child = spawn(command, args, {
    env: {...process.env, HOME: home, XDG_CACHE_HOME: '', LATHE_TEST_MODULE: module,
          LATHE_TEST_REQUESTS: JSON.stringify(outputs.map(scaleRequest)), ...env},
    stdio: ['ignore', 'pipe', 'pipe']});
  let out = '';
  let log = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { log += d; });
  return new Promise((resolve) => child.on('close', (status, signal) => resolve({
    answers: out.trim().split('\n').filter((l) => l).map((l) => JSON.parse(l)), log, status, signal})));
}

const newFolder = (name) => {
  fs.mkdirSync(file(name), {recursive: true});
  fs.chmodSync(file(name), 0o755);
  return file(name);
};
const recordsUnder = (folder) => fs.readdirSync(folder, {withFileTypes: true}).flatMap((e) =>
  e.isDirectory() ? recordsUnder(path.join(folder, e.name)) : (/record/.test(e.name) ? [e.name] : []));

// The processes of this machine whose environment holds `mark`.
const marked = (mark) => fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n)).filter((n) => {
  try {
    return fs.readFileSync(`/proc/${n}/environ`, 'utf8').split('\0').includes(mark);
  } catch {
    return false;
  }
});

// Waits up to 5 s until no process holds `mark`; fails naming those that do.
async function nothingLeft(mark, host) {
  let left = marked(mark);
  for (let i = 0; i < 100 && left.length; ++i, left = marked(mark)) await sleep(50);
  assert.deepEqual(left.map((pid) => fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').replace(/\0/g, ' ')), [],
                   `no process ${host} started outlived it`);
}

// A record of an in-place injection into a copy of the input that a host
// (the engine's own process doing the rewrite) was killed in, in `home`.
async function killedInjection(home, name, shim) {
  const p = file(`${name}.mp4`);
  fs.copyFileSync(input, p);
  const real = fs.realpathSync(p);
  const road = conversionRoads(dir)[1];
  const stopped = await shimmedHost(road, shim, {
    home, roots: [path.dirname(real)], mark: file(`${name}.mark`), once: true,
    steps: [{op: 'inject', request: {input_video_path: p, output_video_path: p,
                                     projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180},
                                                             stereo_mode: 'STEREO_MODE_LEFT_RIGHT'},
                                     overwrite_projection_metadata: true}}],
    stopAt: {program: 'node', kind: 'sync', nth: 1, pattern: `^${literal(real)}$`}});
  assert.ok(stopped.stopped, `the shim never stopped the injection: ${JSON.stringify(stopped.answers)}`);
  await killAll(stopped);
  assert.ok(recordsUnder(home).length > 0, 'the killed injection left its record');
  return p;
}

const BROKEN = [
  {name: 'cut short', make: (to) => {
    const whole = fs.readFileSync(PROGRAM);
    fs.writeFileSync(to, whole.subarray(0, Math.floor(whole.length / 3)), {mode: 0o755});
  }},
  {name: 'never answering', make: (to) => fs.writeFileSync(to, '#!/bin/sh\nexec sleep 1000\n', {mode: 0o755})},
];

for (const broken of BROKEN) {
  test(`a job program ${broken.name}: the bound is paid once, the work and the sweep run in the host, nothing outlives it`, async (t) => {
    const shim = crashShim(dir);
    if (!shim) return t.skip('no C compiler to build the test shim');
    const tag = broken.name.replace(/\W+/g, '-');
    const install = newFolder(`install-${tag}`);
    const module = path.join(install, 'dioptra_editor.node');
    fs.copyFileSync(modulePath, module);
    broken.make(path.join(install, 'dioptra_lathe_job'));
    const home = newFolder(`home-${tag}`);
    const injected = await killedInjection(home, `injected-${tag}`, shim);
    const mark = `LATHE_TEST_MARK=${crypto.randomUUID()}`;
    const outputs = [1, 2, 3].map((i) => path.join(newFolder(`out-${tag}`), `out-${i}.mp4`));
    const {answers, log, status} = await host(module, home, outputs, {
      env: {DIOPTRA_LATHE_TEST_ANSWER_SILENCE_MS: String(BOUND), LATHE_TEST_MARK: mark.split('=')[1]}});
    assert.equal(status, 0, log);
    assert.equal(answers.length, outputs.length, log);
    answers.forEach((a, i) => {
      assert.equal(a.job_status, 'STATUS_COMPLETED', `conversion ${i}: ${JSON.stringify(a)}`);
      assert.deepEqual(probeVideo(outputs[i]), SCALED, `conversion ${i}`);
    });
    // Paid once, not once per process tried; then not at all.
    assert.ok(answers[0].ms < 2 * BOUND, `the first conversion took ${answers[0].ms} ms`);
    for (const later of answers.slice(1)) {
      assert.ok(later.ms < BOUND / 3, `a later conversion took ${later.ms} ms: ${log}`);
    }
    assert.deepEqual(recordsUnder(home), [], 'the killed injection\'s record was swept');
    assert.ok(probeVideo(injected), 'the file the killed injection rewrote reads as a video');
    await nothingLeft(mark, 'the host that converted');

    // A host that only loads the module, which starts a program ahead for
    // its first call, and exits.
    const loaded = `LATHE_TEST_MARK=${crypto.randomUUID()}`;
    const exited = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(module)}); setTimeout(() => process.exit(0), 500);`],
                             {env: {...process.env, HOME: home, LATHE_TEST_MARK: loaded.split('=')[1]}, timeout: 60000});
    assert.equal(exited.status, 0, String(exited.stderr));
    await nothingLeft(loaded, 'the host that only loaded the module');
  });
}

// A CPU quota of `percent` % of a core for the processes put in it (cgroup
// v1's cpu controller, or v2's cpu.max): the command that enters it, and
// its removal. Null where none can be made here.
function cpuQuota(percent) {
  const v1 = '/sys/fs/cgroup/cpu';
  const v2 = '/sys/fs/cgroup';
  const name = `lathe-quota-${process.pid}`;
  try {
    if (fs.existsSync(path.join(v1, 'cpu.cfs_quota_us'))) {
      const group = path.join(v1, name);
      fs.mkdirSync(group);
      fs.writeFileSync(path.join(group, 'cpu.cfs_period_us'), '100000');
      fs.writeFileSync(path.join(group, 'cpu.cfs_quota_us'), String(percent * 1000));
      return {group, tasks: path.join(group, 'tasks')};
    }
    if (fs.readFileSync(path.join(v2, 'cgroup.subtree_control'), 'utf8').includes('cpu')) {
      const group = path.join(v2, name);
      fs.mkdirSync(group);
      fs.writeFileSync(path.join(group, 'cpu.max'), `${percent * 1000} 100000`);
      return {group, tasks: path.join(group, 'cgroup.procs')};
    }
  } catch {
    return null;
  }
  return null;
}

test('a host at a tenth of a core converts in its job process, which is slow to answer but runs', async (t) => {
  const shim = crashShim(dir);
  if (!shim) return t.skip('no C compiler to build the test shim');
  if (process.getuid() !== 0) return t.skip('making a CPU quota needs root');
  const quota = cpuQuota(10);
  if (!quota) return t.skip('no CPU controller to make a quota with');
  try {
    const home = newFolder('home-quota');
    const output = path.join(newFolder('out-quota'), 'out.mp4');
    const trace = file('quota.trace');
    // A bound far below the program's start at a tenth of a core.
    const bound = 150;
    const {answers, log, status} = await host(modulePath, home, [output], {
      wrap: ['sh', '-c', `echo $$ > ${quota.tasks} && exec "$@"`, 'sh'],
      env: {DIOPTRA_LATHE_TEST_ANSWER_SILENCE_MS: String(bound), LD_PRELOAD: shim, CRASH_TRACE: trace,
            CRASH_ROOTS: path.dirname(output), CRASH_MARK: file('quota.mark')}});
    assert.equal(status, 0, log);
    assert.equal(answers[0].job_status, 'STATUS_COMPLETED', JSON.stringify(answers));
    assert.deepEqual(probeVideo(output), SCALED);
    // Slower than the bound, by far: the wait was for a process that ran.
    assert.ok(answers[0].ms > 4 * bound, `the conversion took ${answers[0].ms} ms`);
    const creators = new Set(fs.readFileSync(trace, 'utf8').split('\n').filter((l) => l)
        .map((l) => l.split('\t')).filter(([, , kind]) => kind === 'create').map(([program]) => program));
    assert.deepEqual([...creators], ['dioptra_lathe_job'], 'the output was made by the job process alone');
  } finally {
    for (let i = 0; i < 100; ++i) {
      try {
        fs.rmdirSync(quota.group);
        break;
      } catch {
        await sleep(50);
      }
    }
  }
});
