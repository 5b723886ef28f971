'use strict';
// The job processes the engine keeps for its short calls: a burst of photo
// calls runs no more of them at once than there are cores (nor than the
// memory left holds), and is no slower than the same calls one after
// another; an idle process gives its memory back after some seconds; the
// engine's processes that outlive the host (a sweep held by a share) let go
// of its standard error; and a photo call says nothing on the shell's
// standard error. Processes are judged from /proc (their count, VmRSS),
// outputs by md5 and exiftool, the host's exit by the end of its stderr.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawn} = require('node:child_process');

const {modulePath, peakKb, run, stereoPhoto, withStallingShare} = require('./support/lathe');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-process-pool-'));
fs.chmodSync(dir, 0o755);
test.after(() => fs.rmSync(dir, {recursive: true, force: true}));
const file = (name) => path.join(dir, name);
const md5 = (p) => crypto.createHash('md5').update(fs.readFileSync(p)).digest('hex');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const cores = os.availableParallelism ? os.availableParallelism() : os.cpus().length;

// A stereo photo with `width`x`height` eyes (the right one in its XMP), as
// exiftool writes one.
function bigStereoPhoto(name, width, height) {
  const out = file(name);
  if (fs.existsSync(out)) return out;
  const jpeg = (to, source) => {
    run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', `${source}=size=${width}x${height}`,
                   '-frames:v', '1', '-q:v', '4', to]);
    return to;
  };
  jpeg(out, 'testsrc');
  const right = jpeg(file(`${name}-right.jpg`), 'testsrc2');
  const gpano = {FullPanoWidthPixels: 2 * width, FullPanoHeightPixels: height, CroppedAreaLeftPixels: width / 2,
                 CroppedAreaTopPixels: 0, CroppedAreaImageWidthPixels: width, CroppedAreaImageHeightPixels: height};
  run('exiftool', ['-q', '-overwrite_original', ...Object.entries(gpano).map(([k, v]) => `-XMP-GPano:${k}=${v}`),
                   '-XMP-GPano:ProjectionType=equirectangular', '-XMP-GImage:ImageMimeType=image/jpeg',
                   `-XMP-GImage:ImageData<=${right}`, out]);
  fs.chmodSync(out, 0o644);
  return out;
}

// The host: loads the module, makes `phases` of photo calls (each one after
// another, or all at once), prints a JSON line per phase with its time and
// answers, then a line "idle" and waits for its standard input to end.
const HOST = `
const {encode, decode} = require(${JSON.stringify(path.join(__dirname, 'support', 'lathe'))});
const fs = require('fs');
const {module, phases, stay} = JSON.parse(process.argv[1]);
const mod = require(module);
const call = ({fn, fields}) => new Promise((resolve) => {
  const method = fn[0].toUpperCase() + fn.slice(1);
  mod[fn](encode(method + 'Request', fields), (bytes) => resolve(decode(method + 'Response', bytes).status));
});
// While the calls of a phase wait: the most descriptors the host had, and
// the errors of its tries to open \`opens\` files of its own at once.
async function probe(all, opens) {
  let done = false;
  all.finally(() => { done = true; });
  const seen = {most: 0, probes: 0, refused: []};
  while (!done) {
    ++seen.probes;
    const opened = [];
    try {
      seen.most = Math.max(seen.most, fs.readdirSync('/proc/self/fd').length);
      for (let i = 0; i < opens; i++) opened.push(fs.openSync(process.execPath, 'r'));
    } catch (e) {
      seen.refused.push(e.code);
    }
    opened.forEach((fd) => fs.closeSync(fd));
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  return seen;
}
(async () => {
  for (const {name, calls, atOnce, opens} of phases) {
    const start = process.hrtime.bigint();
    let answers = [];
    let fds;
    if (atOnce) {
      const all = Promise.all(calls.map(call));
      if (opens) fds = await probe(all, opens);
      answers = await all;
    } else for (const c of calls) answers.push(await call(c));
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    process.stdout.write(JSON.stringify({name, ms, answers, fds}) + '\\n');
  }
  process.stdout.write('"idle"\\n');
  if (stay) process.stdin.on('end', () => process.exit(0)).resume();
})();`;

// Starts a host (with `env`, under `wrap`); its lines as they come, its
// log, and how it ended.
function startHost(spec, {env = {}, wrap = [], home = file('home'), cwd} = {}) {
  fs.mkdirSync(home, {recursive: true});
  const [command, ...args] = [...wrap, process.execPath, '-e', HOST, JSON.stringify({module: modulePath, ...spec})];
  const child = spawn(command, args, {env: {...process.env, HOME: home, ...env}, stdio: ['pipe', 'pipe', 'pipe'], cwd});
  const lines = [];
  let out = '';
  let log = '';
  const waiters = [];
  child.stdout.on('data', (d) => {
    out += d;
    let at;
    while ((at = out.indexOf('\n')) >= 0) {
      lines.push(JSON.parse(out.slice(0, at)));
      out = out.slice(at + 1);
      waiters.splice(0).forEach((w) => w());
    }
  });
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => child.on('exit', (status, signal) => resolve({status, signal, at: Date.now()})));
  const stderrEnded = new Promise((resolve) => child.stderr.on('end', () => resolve(Date.now())));
  const line = async (n) => {
    while (lines.length <= n) {
      const ended = await Promise.race([new Promise((resolve) => waiters.push(resolve)).then(() => false),
                                        exited.then(() => true)]);
      if (ended && lines.length <= n) throw new Error(`the host ended before line ${n}: ${log}`);
    }
    return lines[n];
  };
  return {child, line, exited, stderrEnded, log: () => log};
}

// The host's job processes now (not the sweeps, nor exited ones): from
// /proc, the children of `host` running the job program with the host's id
// as their one argument.
function jobProcessesOf(host) {
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) !== host || fields[0] === 'Z') continue;
      const argv = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0');
      if (path.basename(argv[0]) === 'dioptra_lathe_job' && argv[1] === String(host)) found.push(Number(name));
    } catch {
      // Gone meanwhile.
    }
  }
  return found;
}

// The job program's processes (job, sweep, settling) that name `host` in
// their arguments, wherever they now belong.
const processesNaming = (host) => fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name)).filter((name) => {
  try {
    const argv = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0');
    return path.basename(argv[0]) === 'dioptra_lathe_job' && argv.slice(1).includes(String(host));
  } catch {
    return false;
  }
});

const rssKb = (pid) => {
  try {
    return Number(/^VmRSS:\s+(\d+) kB$/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  } catch {
    return 0;
  }
};

// Samples the host's job processes every few milliseconds until `until`
// settles: the most seen at once.
async function mostAtOnce(host, until) {
  let most = 0;
  let done = false;
  until.finally(() => { done = true; });
  while (!done) {
    most = Math.max(most, jobProcessesOf(host).length);
    await sleep(5);
  }
  return most;
}

const convert = (input, output) => ({fn: 'convertStereoPhoto', fields: {input_file: input, output_file: output, jpeg_quality: 80}});
const succeeded = (answers, what) => answers.forEach((a, i) => assert.ok(a.success, `${what} ${i}: ${a.error_detail}`));

test('a burst of small photo calls is no slower than the same calls one after another, on at most about a process per core', async (t) => {
  const photo = stereoPhoto(file);
  const out = fs.mkdirSync(file('burst'), {recursive: true}) || file('burst');
  const n = 24;
  const calls = (tag) => Array.from({length: n}, (_, i) => convert(photo, path.join(out, `${tag}-${i}.jpg`)));
  // One after another first (the processes it leaves serve the burst as
  // they would serve the next calls), the burst, then one after another
  // again: the burst is compared with the slower of the two.
  const host = startHost({phases: [{name: 'one by one', calls: calls('a')}, {name: 'at once', calls: calls('b'), atOnce: true},
                                   {name: 'one by one again', calls: calls('c')}]});
  const ended = host.line(3);
  const most = await mostAtOnce(host.child.pid, ended);
  const [first, burst, again] = await Promise.all([0, 1, 2].map(host.line));
  host.child.stdin.end();
  await host.exited;
  for (const phase of [first, burst, again]) succeeded(phase.answers, phase.name);
  const sums = new Set(fs.readdirSync(out).map((name) => md5(path.join(out, name))));
  assert.equal(fs.readdirSync(out).length, 3 * n);
  assert.equal(sums.size, 1, 'every output is the same photo, byte for byte');
  const tags = JSON.parse(run('exiftool', ['-j', '-ImageWidth', '-ImageHeight', path.join(out, 'b-0.jpg')]))[0];
  assert.deepEqual([tags.ImageWidth, tags.ImageHeight], [1280, 1280], 'the eyes one above the other');
  const sequential = Math.max(first.ms, again.ms);
  t.diagnostic(`one by one ${first.ms.toFixed(0)} and ${again.ms.toFixed(0)} ms, at once ${burst.ms.toFixed(0)} ms; at most ${most} job processes at once on ${cores} cores`);
  assert.ok(burst.ms <= 1.5 * sequential,
            `${n} calls at once took ${burst.ms.toFixed(0)} ms, one after another ${first.ms.toFixed(0)} and ${again.ms.toFixed(0)} ms`);
  assert.ok(most <= cores + 2, `${most} job processes at once on ${cores} cores`);
});

// A photo browser opening a folder asks for the information of each of
// its photos at once, with the descriptors many apps run with: the calls
// waiting hold no descriptor each, so the host can still open files of
// its own meanwhile, and every call answers.
test('1,500 photo information calls queued under a limit of 1,024 descriptors leave the host room to open files', async (t) => {
  const photo = path.basename(bigStereoPhoto('tiny.jpg', 64, 32));
  const n = 1500;
  const calls = Array.from({length: n}, () => ({fn: 'getPhotoInfo', fields: {input_photo_path: photo}}));
  const host = startHost({phases: [{name: 'queued', calls, atOnce: true, opens: 64}]},
                         {wrap: ['prlimit', '--nofile=1024', '--'], cwd: dir});
  const {answers, fds, ms} = await host.line(0);
  host.child.stdin.end();
  const ended = await host.exited;
  assert.deepEqual([ended.status, ended.signal], [0, null], host.log());
  assert.equal(answers.length, n);
  succeeded(answers, 'getPhotoInfo');
  // The route: the host looked while calls waited.
  assert.ok(fds.probes > 0, JSON.stringify(fds));
  assert.deepEqual(fds.refused, [], `the host could not open files while calls waited (${fds.most} descriptors at most)`);
  assert.ok(fds.most < 256, `${fds.most} descriptors held while ${n} calls waited`);
  t.diagnostic(`${n} calls in ${ms.toFixed(0)} ms, at most ${fds.most} descriptors, ${fds.probes} looks`);
});

test('photo calls that succeed say nothing on the standard error', async () => {
  const photo = stereoPhoto(file);
  const host = startHost({phases: [{name: 'calls', calls: [convert(photo, file('quiet-conv.jpg')),
    {fn: 'splitStereoPhoto', fields: {input_file: photo, left_eye_output_file: file('quiet-left.jpg'),
                                      right_eye_output_file: file('quiet-right.jpg'),
                                      metadata_output_file: file('quiet-side.bin')}},
    {fn: 'mergeStereoPhoto', fields: {left_eye_input_file: file('quiet-left.jpg'), right_eye_input_file: file('quiet-right.jpg'),
                                      metadata_input_file: file('quiet-side.bin'), output_file: file('quiet-merged.jpg')}}]}]});
  const {answers} = await host.line(0);
  host.child.stdin.end();
  await host.exited;
  await host.stderrEnded;
  succeeded(answers, 'photo call');
  const tags = JSON.parse(run('exiftool', ['-j', '-XMP-GPano:ProjectionType', file('quiet-left.jpg')]))[0];
  assert.equal(tags.ProjectionType, 'equirectangular');
  assert.equal(host.log(), '', 'the host\'s standard error');
});

test('an idle job process gives back the memory of its last photo within seconds', async (t) => {
  const photo = bigStereoPhoto('big.jpg', 4096, 2048);
  const host = startHost({phases: [{name: 'one', calls: [convert(photo, file('big-conv.jpg'))]}], stay: true});
  try {
    const {answers} = await host.line(0);
    succeeded(answers, 'the big photo conversion');
    await host.line(1);
    const pids = jobProcessesOf(host.child.pid);
    // The route: the process that served the call held the 8192x4096 RGB
    // picture (96 MB), and more with every core its threads ran on. Its
    // peak, since a busy machine may read it only after it gave them back.
    const held = Math.max(...pids.map((pid) => peakKb(pid) ?? 0));
    assert.ok(held > 96 * 1024, `the idle processes held ${held} kB at most`);
    // Given back: under half its peak, and under 60 MB (about 36 MB seen).
    const back = Math.min(60 * 1024, held / 2);
    let now = held;
    for (const start = Date.now(); Date.now() - start < 60000; await sleep(250)) {
      now = Math.max(0, ...jobProcessesOf(host.child.pid).map(rssKb));
      if (now < back) break;
    }
    t.diagnostic(`idle processes held ${held} kB at most, ${now} kB later`);
    assert.ok(now < back, `an idle process still holds ${now} kB (${held} kB at its peak)`);
  } finally {
    host.child.stdin.end();
    await host.exited;
  }
  const tags = JSON.parse(run('exiftool', ['-j', '-ImageWidth', '-ImageHeight', file('big-conv.jpg')]))[0];
  assert.deepEqual([tags.ImageWidth, tags.ImageHeight], [8192, 4096], 'the eyes one above the other');
});

// A memory cgroup of the test's own (v2, or v1 where the machine has that),
// or null where none can be made here.
function memoryCgroup(name) {
  const lines = fs.readFileSync('/proc/self/cgroup', 'utf8').split('\n');
  const v1 = lines.map((l) => l.split(':')).find(([, controllers]) => controllers && controllers.split(',').includes('memory'));
  const v2 = lines.map((l) => l.split(':')).find(([id, controllers]) => id === '0' && controllers === '');
  const tries = [];
  if (v2 && fs.existsSync('/sys/fs/cgroup/cgroup.controllers')) {
    tries.push({at: path.join('/sys/fs/cgroup', v2[2], name), limit: 'memory.max', peak: 'memory.peak'});
  }
  if (v1) tries.push({at: path.join('/sys/fs/cgroup/memory', v1[2], name), limit: 'memory.limit_in_bytes', peak: 'memory.max_usage_in_bytes'});
  for (const cg of tries) {
    try {
      fs.mkdirSync(cg.at);
      if (!fs.existsSync(path.join(cg.at, cg.limit))) {
        fs.rmdirSync(cg.at);
        continue;
      }
      return {...cg, wrap: ['sh', '-c', 'echo $$ > "$0/cgroup.procs" && exec "$@"', cg.at],
              setLimit: (bytes) => fs.writeFileSync(path.join(cg.at, cg.limit), String(bytes)),
              peakBytes: () => Number(fs.readFileSync(path.join(cg.at, cg.peak), 'utf8')),
              remove: async () => {
                for (let i = 0; i < 100; i++) {
                  try {
                    fs.rmdirSync(cg.at);
                    return;
                  } catch {
                    await sleep(100);
                  }
                }
              }};
    } catch {
      // Not here.
    }
  }
  return null;
}

test('under a memory limit no photo call of a burst is killed that fits alone', async (t) => {
  if (process.getuid() !== 0) return t.skip('needs root to make a memory cgroup');
  const photo = bigStereoPhoto('big.jpg', 4096, 2048);
  const out = fs.mkdirSync(file('limited'), {recursive: true}) || file('limited');
  // One call alone, in a cgroup of its own without a limit: what it takes,
  // the host and its job processes with it.
  const alone = memoryCgroup(`lathe-pool-alone-${process.pid}`);
  if (!alone) return t.skip('no memory cgroup can be made here');
  let peak;
  try {
    const host = startHost({phases: [{name: 'alone', calls: [convert(photo, path.join(out, 'alone.jpg'))]}]}, {wrap: alone.wrap});
    succeeded((await host.line(0)).answers, 'the call alone');
    await host.exited;
    peak = alone.peakBytes();
  } finally {
    await alone.remove();
  }
  const limited = memoryCgroup(`lathe-pool-limited-${process.pid}`);
  // Room for the call alone and a half more: a dozen at once, each in a
  // process of its own, would be far beyond it.
  const limit = Math.round(peak * 1.5);
  limited.setLimit(limit);
  const n = 12;
  try {
    const calls = Array.from({length: n}, (_, i) => convert(photo, path.join(out, `at-once-${i}.jpg`)));
    const host = startHost({phases: [{name: 'at once', calls, atOnce: true}]}, {wrap: limited.wrap});
    const {answers} = await host.line(0);
    const ended = await host.exited;
    assert.equal(ended.status, 0, `the host ended ${ended.status} ${ended.signal}: ${host.log()}`);
    t.diagnostic(`${n} calls at once under ${limit} bytes, the call alone took ${peak}`);
    succeeded(answers, `under ${limit} bytes (the call alone took ${peak}), call`);
  } finally {
    await limited.remove();
  }
  const reference = md5(path.join(out, 'alone.jpg'));
  for (let i = 0; i < n; i++) assert.equal(md5(path.join(out, `at-once-${i}.jpg`)), reference, `output ${i} whole`);
});

test('with the cache folder on a share that stalls, the host\'s standard error ends with its exit', async (t) => {
  await withStallingShare(t, dir, 'stall', async ({mountpoint, control}) => {
    const cache = path.join(mountpoint, 'cache');
    fs.mkdirSync(path.join(cache, 'DIOPTRA Lathe'), {recursive: true});
    // Every call on the share waits (up to a minute): the sweep the load
    // starts is held there.
    fs.writeFileSync(control, 'all');
    try {
      const child = spawn(process.execPath, ['-e', `require(${JSON.stringify(modulePath)}); setTimeout(() => process.exit(0), 1500);`],
                          {env: {...process.env, HOME: file('home'), XDG_CACHE_HOME: cache}, stdio: ['ignore', 'ignore', 'pipe']});
      let log = '';
      child.stderr.on('data', (d) => { log += d; });
      const exited = new Promise((resolve) => child.on('exit', (status, signal) => resolve({status, signal, at: Date.now()})));
      const stderrEnded = new Promise((resolve) => child.stderr.on('end', () => resolve(Date.now())));
      const ended = await exited;
      assert.equal(ended.status, 0, `the host ended ${ended.status} ${ended.signal}: ${log}`);
      // The route: something of the engine's is still held by the share.
      assert.ok(processesNaming(child.pid).length > 0, 'a sweep is held by the share after the host\'s exit');
      const end = await Promise.race([stderrEnded, sleep(20000).then(() => null)]);
      assert.notEqual(end, null, `the host's standard error did not end within 20 s of its exit: ${log}`);
    } finally {
      fs.rmSync(control, {force: true});
    }
  });
});
