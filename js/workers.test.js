'use strict';
// The module in worker threads. The module declares itself worker-safe, so
// no way a worker ends may take the process down: every scenario runs in a
// child process (a crash there must not end this test file), and each is
// repeated because the faults it guards against are races.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawn} = require('node:child_process');

const {decode} = require('./support/lathe');

const RUNS = 3;
const CHILD_TIMEOUT_MS = 240000;
const RUNNING_MAJOR_VERSION = 4;

function runChild(args) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-workers-'));
  const env = {...process.env, HOME: home};
  delete env.XDG_CONFIG_HOME;
  for (const name of ['DIOPTRA_LATHE_USAGE_LOG_SERVER', 'DIOPTRA_LATHE_VERSION_SERVER']) delete env[name];
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath,
                        [path.join(__dirname, 'support', 'worker_child.js'), ...args.map(String)],
                        {env, stdio: ['ignore', 'pipe', 'pipe']});
    let stdout = '';
    let stderr = '';
    let timedOut = false;
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => { timedOut = true; child.kill('SIGKILL'); }, CHILD_TIMEOUT_MS);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      fs.rmSync(home, {recursive: true, force: true});
      const lines = stdout.trim().split('\n');
      let result = null;
      try { result = JSON.parse(lines[lines.length - 1]); } catch (e) { /* judged below */ }
      resolve({code, signal, stderr, timedOut, result});
    });
  });
}

function assertExitedNormally(child, what) {
  const tail = child.stderr.slice(-2000);
  assert.equal(child.timedOut, false, `${what}: still running after ${CHILD_TIMEOUT_MS} ms\n${tail}`);
  assert.equal(child.signal, null, `${what}: ended by ${child.signal}\n${tail}`);
  assert.equal(child.code, 0, `${what}: exit status ${child.code}\n${tail}`);
  assert.doesNotMatch(child.stderr, /open handles|uv_loop_close/, what);
  assert.notEqual(child.result, null, `${what}: no report line`);
}

test('a worker alone loads the module, uses it and ends by itself', async () => {
  for (let run = 0; run < RUNS; ++run) {
    const child = await runChild(['alone']);
    assertExitedNormally(child, `run ${run}`);
    assert.equal(child.result.exitCode, 0);
    assert.equal(child.result.error, null);
    assert.equal(child.result.answers, 1);
    assert.doesNotMatch(child.stderr, /^E\d{8} /m, 'a first start in a fresh home logs no error');
    const answer = decode('GetApplicationInfoResponse', Uint8Array.from(child.result.firstAnswer));
    assert.equal(answer.info.version_info.major_version, RUNNING_MAJOR_VERSION);
    // The engine's threads live on after the worker; each is named after its
    // pool and its own thread id, so the workers of a pool stay apart.
    const pools = {};
    for (const [tid, name] of child.result.threads) {
      const [pool, id] = name.split('/');
      assert.equal(id, tid, `${name} carries its thread id`);
      pools[pool] = (pools[pool] || 0) + 1;
    }
    assert.equal(pools.lt_api, 20, JSON.stringify(pools));
    assert.equal(pools.lt_job, 1);
    assert.equal(pools.lt_prev, 1);
  }
});

const PENDING_CASES = [
  {workers: 1, calls: 50, end: 'terminate'},
  {workers: 1, calls: 50, end: 'exit'},
  {workers: 8, calls: 50, end: 'terminate'},
  {workers: 8, calls: 50, end: 'exit'},
  {workers: 8, calls: 50, end: 'callback'},
];

for (const c of PENDING_CASES) {
  const how = {exit: 'process.exit()', terminate: 'terminate()',
               callback: 'process.exit() in its first callback'}[c.end];
  const name = `${c.workers} worker(s) ended by ${how} with ${c.calls} answers each still pending`;
  test(name, async () => {
    for (let run = 0; run < RUNS; ++run) {
      const child = await runChild(['pending', c.workers, c.calls, c.end]);
      assertExitedNormally(child, `run ${run}`);
      const {result} = child;
      assert.deepEqual(result.errors, Array(c.workers).fill(null));
      const wanted = c.end === 'terminate' ? 1 : 0;
      assert.deepEqual(result.exitCodes, Array(c.workers).fill(wanted), 'each worker ended as told');
      assert.equal(result.server.received, result.total,
                   'the work of ended workers still runs; only its answers are dropped');
    }
  });
}

test('a worker uses the module after the main thread loaded it, and ends by itself', async () => {
  for (let run = 0; run < RUNS; ++run) {
    const child = await runChild(['shared']);
    assertExitedNormally(child, `run ${run}`);
    assert.equal(child.result.mainStatus.success, true);
    assert.equal(child.result.exitCode, 0);
    assert.equal(child.result.error, null);
    assert.equal(child.result.answers, 1, 'the callback ran before the worker ended');
    const answer = decode('GetApplicationInfoResponse', Uint8Array.from(child.result.firstAnswer));
    assert.equal(answer.info.version_info.major_version, RUNNING_MAJOR_VERSION);
  }
});
