'use strict';
// Short calls (the photo calls, the reading calls) that find the engine's
// budget for them taken wait for their turn without a thread of the API's
// pool (twenty threads): a burst of more of them than that leaves the pool
// free, so a call that needs no room in the budget (the application's
// information, a video information the host keeps) answers at once. The
// budget is taken by a call whose job process is stopped at its first
// file (support/crash_at.c), in a host confined to one core (the budget
// runs a call per core at most, as many as the memory holds). Once the
// stopped process goes on, every call waiting runs, each answered once,
// with its file (ffprobe) or its error; a host that exits while calls wait
// ends at once.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawn, spawnSync} = require('node:child_process');

const {clipParts, clipWriter, modulePath, probeVideo, stereoPhoto} = require('./support/lathe');
const {crashShim, literal} = require('./support/crash_steps');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-waiting-calls-'));
fs.chmodSync(dir, 0o755);
test.after(() => fs.rmSync(dir, {recursive: true, force: true}));
const file = (name) => path.join(dir, name);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The host: each line it reads is a list of calls {tag, fn, fields}, made at
// once; each answer is a line {tag, ...status, ms} as it comes. It exits
// (process.exit) when its input ends.
const HOST = `
const {encode, decode} = require(process.argv[1]);
const mod = require(process.argv[2]);
const call = ({tag, fn, fields}) => {
  const start = Date.now();
  const method = fn[0].toUpperCase() + fn.slice(1);
  mod[fn](encode(method + 'Request', fields), (bytes) => {
    const {status} = decode(method + 'Response', bytes);
    process.stdout.write(JSON.stringify({tag, ...status, ms: Date.now() - start}) + '\\n');
  });
};
require('node:readline').createInterface({input: process.stdin})
    .on('line', (line) => JSON.parse(line).forEach(call))
    .on('close', () => process.exit(0));
process.stdout.write('"loaded"\\n');
`;

// The first core this test may run on: the host is confined to it.
const core = fs.readFileSync('/proc/self/status', 'utf8').match(/^Cpus_allowed_list:\s*(\d+)/m)[1];

function startHost(env) {
  const child = spawn('taskset', ['-c', core, process.execPath, '-e', HOST, path.join(__dirname, 'support', 'lathe.js'),
                                  modulePath], {env: {...process.env, HOME: file('home'), ...env},
                                                stdio: ['pipe', 'pipe', 'pipe']});
  const answers = [];
  let buffered = '';
  let log = '';
  child.stdout.on('data', (d) => {
    buffered += d;
    for (let at; (at = buffered.indexOf('\n')) >= 0; buffered = buffered.slice(at + 1)) {
      answers.push(JSON.parse(buffered.slice(0, at)));
    }
  });
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => child.on('exit', (status, signal) => resolve({status, signal})));
  const answered = (tag) => answers.filter((a) => a.tag === tag);
  return {
    child,
    answered,
    loaded: () => answers[0] === 'loaded',
    log: () => log,
    calls: (list) => child.stdin.write(`${JSON.stringify(list)}\n`),
    // Whether `holds()` comes true within `ms`.
    until: async (holds, ms) => {
      for (const start = Date.now(); !holds(); await sleep(10)) {
        if (Date.now() - start > ms) return false;
      }
      return true;
    },
    exited,
  };
}

test('short calls waiting for their turn hold no thread of the pool', async (t) => {
  const shim = crashShim(dir);
  if (!shim) return t.skip('no C compiler to build the crash shim');
  if (spawnSync('taskset', ['-c', core, 'true']).status !== 0) return t.skip('no taskset to confine the host to a core');
  fs.mkdirSync(file('home'));
  const photo = stereoPhoto(file);
  const clip = clipWriter(file)('clip.mp4', [...clipParts.picture, ...clipParts.x264]);
  const missing = file('missing.jpg');
  const cases = [
    {name: 'the calls waiting run in their turn once the budget has room', exit: false},
    {name: 'the host exits while calls wait', exit: true},
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const tag = c.exit ? 'exit' : 'run';
      const stopped = file(`stopped-${tag}`);
      const out = file(`out-${tag}`);
      const mark = file(`mark-${tag}`);
      for (const folder of [stopped, out]) fs.mkdirSync(folder);
      const host = startHost({LD_PRELOAD: shim, CRASH_ROOTS: stopped, CRASH_MARK: mark, CRASH_ONCE: '1',
                              CRASH_AT: ['dioptra_lathe_job', 'create', '1', `^${literal(stopped)}/`].join('\t')});
      let pid = null;
      try {
        assert.ok(await host.until(() => host.loaded() || host.child.exitCode !== null, 60000) && host.loaded(),
                  `the host did not load: ${host.log()}`);
        // Read once, in a job process: the host keeps the answer.
        host.calls([{tag: 'read', fn: 'getVideoInfo', fields: {input_video_path: clip}}]);
        assert.ok(await host.until(() => host.answered('read').length === 1, 60000), host.log());
        assert.ok(host.answered('read')[0].success, JSON.stringify(host.answered('read')));
        // The call that takes the budget: its job process stops at its
        // output.
        host.calls([{tag: 'stopped', fn: 'convertStereoPhoto',
                     fields: {input_file: photo, output_file: path.join(stopped, 'out.jpg'), jpeg_quality: 90}}]);
        assert.ok(await host.until(() => fs.existsSync(mark) && fs.readFileSync(mark, 'utf8').length > 0, 60000),
                  `the shim never stopped the job process: ${host.log()}`);
        pid = Number(fs.readFileSync(mark, 'utf8').match(/\d+/)[0]);
        // More calls than the pool has threads: photo information, one of
        // a file that is not there, and conversions.
        const burst = [
          ...Array.from({length: 22}, (_, i) => ({tag: `info-${i}`, fn: 'getPhotoInfo', fields: {input_photo_path: photo}})),
          {tag: 'missing', fn: 'getPhotoInfo', fields: {input_photo_path: missing}},
          ...Array.from({length: 3}, (_, i) => ({tag: `convert-${i}`, fn: 'convertStereoPhoto',
                                                 fields: {input_file: photo, output_file: path.join(out, `${i}.jpg`), jpeg_quality: 90}})),
        ];
        host.calls(burst);
        await sleep(500);
        assert.deepEqual(burst.filter((b) => host.answered(b.tag).length > 0).map((b) => b.tag), [],
                         'calls ran while the budget was taken');
        // Calls that need no room: answered while the others wait.
        const prompt = [{tag: 'application', fn: 'getApplicationInfo', fields: {}},
                        {tag: 'kept', fn: 'getVideoInfo', fields: {input_video_path: clip}}];
        host.calls(prompt);
        const promptly = await host.until(() => prompt.every((p) => host.answered(p.tag).length > 0), 5000);
        assert.ok(promptly, `${prompt.filter((p) => host.answered(p.tag).length === 0).map((p) => p.fn)} ` +
                  'not answered in 5 s while short calls waited for the budget');
        for (const p of prompt) assert.ok(host.answered(p.tag)[0].success, JSON.stringify(host.answered(p.tag)));
        assert.ok(fs.readFileSync(`/proc/${pid}/stat`, 'utf8').match(/\) T /), 'the stopped process went on');
        if (c.exit) {
          host.child.stdin.end();
          const ended = await Promise.race([host.exited, sleep(15000).then(() => null)]);
          assert.deepEqual(ended, {status: 0, signal: null}, `the host did not end with calls waiting: ${host.log()}`);
          return;
        }
        process.kill(pid, 'SIGCONT');
        const all = ['stopped', ...burst.map((b) => b.tag)];
        assert.ok(await host.until(() => all.every((a) => host.answered(a).length > 0), 120000),
                  `not answered: ${all.filter((a) => host.answered(a).length === 0)}: ${host.log()}`);
        host.child.stdin.end();
        assert.deepEqual(await host.exited, {status: 0, signal: null}, host.log());
        // Each answered once, as it would without the wait.
        for (const a of [...all, 'read', ...prompt.map((p) => p.tag)]) assert.equal(host.answered(a).length, 1, a);
        for (const a of all.filter((x) => x !== 'missing')) {
          assert.ok(host.answered(a)[0].success, `${a}: ${JSON.stringify(host.answered(a)[0])}`);
        }
        assert.equal(host.answered('missing')[0].success, false);
        assert.equal(host.answered('missing')[0].error_detail, `Cannot open input file: ${missing}: No such file or directory`);
        for (const p of [path.join(stopped, 'out.jpg'), ...[0, 1, 2].map((i) => path.join(out, `${i}.jpg`))]) {
          const made = probeVideo(p);
          assert.ok(made && made.width === 1280 && made.height === 1280, `${p}: ${JSON.stringify(made)}`);
        }
      } finally {
        if (host.child.exitCode === null) host.child.kill('SIGKILL');
        if (pid) {
          try {
            process.kill(pid, 'SIGKILL');
          } catch {
            // Gone with the host.
          }
        }
      }
    });
  }
});
