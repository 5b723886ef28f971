'use strict';
// A conversion runs in a job process of its own ("dioptra_lathe_job"), and
// that process meets what the host does not: it may stop (a hung network
// share, a debugger), even before it answers, inherit a standard error nobody
// reads or a limit on file size, or read a recording still being written.
// None of it may hang the queue or lose the user's work: a cancel ends the
// job within seconds and the next job runs, a write that cannot be made
// fails the job with its cause, and a growing input converts what is there.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {spawn} = require('node:child_process');

const {encode, decode, jobProcesses, loadInTempHome, preloadShim, run, sbsToTopBottomRequest} = require('./support/lathe');

const {mod, dir, file} = loadInTempHome(test, 'lathe-job-faults-');
// A file whose decoder loops on the processor (support/read_spin.c).
const spinShim = preloadShim(dir, 'read_spin');
const SPIN_MARK = file('spin.mark');
const spinEnv = {LD_PRELOAD: spinShim, READ_SPIN: 'spinme', READ_SPIN_MARK: SPIN_MARK};
// The job processes that looped, by the mark's lines.
const spun = () => (fs.existsSync(SPIN_MARK) ? fs.readFileSync(SPIN_MARK, 'utf8').split('\n').filter((l) => l)
    .map((l) => l.split('\t')).filter(([program]) => program === 'dioptra_lathe_job').map(([, pid]) => Number(pid)) : []);
function spinningInput() {
  const input = file('spinme.mp4');
  if (!fs.existsSync(input)) fs.copyFileSync(sbsClip('long.mp4', 60), input);
  return input;
}
// The process started at the load serves the first conversion and leaves
// with it; each later one starts its own: the job processes are the
// conversions'.
const conversionProcesses = jobProcesses;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const SIZE = 320;
const ACTIVE = new Set(['STATUS_QUEUED', 'STATUS_PROCESSING']);

const status = (id) => decode('GetJobStatusResponse',
                              mod.getJobStatus(encode('GetJobStatusRequest', {job_id: id}))).job_status;

function add(input, output) {
  const answer = decode('AddTranscodeJobResponse', mod.addTranscodeJob(
      encode('AddTranscodeJobRequest', sbsToTopBottomRequest(input, output, SIZE))));
  assert.ok(answer.status.success, answer.status.error_detail);
  return answer.job_status.job_id;
}

// The job's last status, or the one it has after `limitMs`.
async function finish(id, limitMs = 60000) {
  const until = Date.now() + limitMs;
  for (;;) {
    const s = status(id);
    if (!ACTIVE.has(s.job_status) || Date.now() > until) return s;
    await sleep(5);
  }
}

const pauseJobs = (paused) => decode('PauseJobsResponse',
                                     mod.pauseJobs(encode('PauseJobsRequest', {is_paused: paused}))).status;


// /proc/<pid> is gone: the process ended and was collected.
const gone = (pid) => !fs.existsSync(`/proc/${pid}`);

const probe = (p) => JSON.parse(run('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-count_frames', '-show_entries',
                                                'stream=width,height,nb_read_frames', '-of', 'json', p])).streams[0];

// Two 160x160 eyes side by side.
function sbsClip(name, seconds) {
  const input = file(name);
  if (!fs.existsSync(input)) {
    run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=size=${SIZE}x${SIZE / 2}:rate=30`,
                   '-t', String(seconds), '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', input]);
  }
  return input;
}

// The ways a job process may hang: each returns the input to give the job
// and, once the job runs, makes its process hang and answers its pid.
const HANGS = [
  {
    // SIGSTOP stands in for a network share that stopped answering.
    name: 'stopped',
    input: () => sbsClip('long.mp4', 60),
    async hang(id) {
      let pids = [];
      for (;;) {
        const s = status(id);
        assert.ok(ACTIVE.has(s.job_status), `the job ended early: ${JSON.stringify(s)}`);
        if (pids.length === 0) pids = conversionProcesses();
        if (pids.length === 1 && s.progress > 0.05) break;
        await sleep(1);
      }
      // Held between two frames, so that it cannot end before the stop,
      // whatever the machine's speed; resumed (the message waits unread) so
      // that the queue's gate lets the next job through.
      assert.ok(pauseJobs(true).success);
      await sleep(100);
      process.kill(pids[0], 'SIGSTOP');
      assert.ok(pauseJobs(false).success);
      return pids[0];
    },
  },
  {
    // Stopped before it answered the host: the cancel must not wait out the
    // time a process is given to start.
    name: 'stopped at its start',
    input: () => sbsClip('long.mp4', 60),
    async hang(id) {
      let pids = [];
      while (pids.length !== 1) {
        const s = status(id);
        assert.ok(ACTIVE.has(s.job_status), `the job ended early: ${JSON.stringify(s)}`);
        pids = conversionProcesses();
        if (pids.length !== 1) await sleep(1);
      }
      process.kill(pids[0], 'SIGSTOP');
      return pids[0];
    },
  },
  {
    // A decoder that loops on its input: the process uses the processor
    // without end, but converts, reads and writes nothing. Its processor
    // time is no sign of a close at work, and it is killed as a silent one
    // is. The job processes started from now on load the shim, until it is
    // reached; one idle since before (the load's) leaves first.
    name: 'looping in its decoder',
    input: () => {
      const input = spinningInput();
      Object.assign(process.env, spinEnv);
      for (const pid of conversionProcesses()) process.kill(pid, 'SIGKILL');
      return input;
    },
    async hang(id) {
      const before = spun().length;
      try {
        while (spun().length === before) {
          const s = status(id);
          assert.ok(ACTIVE.has(s.job_status), `the job ended early: ${JSON.stringify(s)}`);
          await sleep(5);
        }
      } finally {
        for (const name of Object.keys(spinEnv)) delete process.env[name];
      }
      // Well past its last frame (it had none).
      await sleep(1000);
      assert.equal(status(id).progress, 0);
      return spun().pop();
    },
  },
];

const CANCELS = [
  {name: 'cancelJob', cancel: (id) => decode('CancelJobResponse', mod.cancelJob(encode('CancelJobRequest', {job_id: id}))).status},
  {name: 'cancelAllJobs', cancel: () => decode('CancelAllJobsResponse', mod.cancelAllJobs(encode('CancelAllJobsRequest', {}))).status},
];

// A cancel ends the job whatever its process is doing: the process is killed
// when it has not ended a short while after the cancel, the job ends
// CANCELLED within seconds, and the queue goes on. The call itself returns at
// once.
for (const hang of HANGS) {
  for (const {name, cancel} of CANCELS) {
    test(`${name} ends a job whose process is ${hang.name}, and the queue goes on`, async (t) => {
      const small = sbsClip('small.mp4', 1);
      const hung = add(hang.input(), file(`hung_${hang.name}_${name}.mp4`));
      const nextOutput = file(`next_${hang.name}_${name}.mp4`);
      let next = add(small, nextOutput);
      const pid = await hang.hang(hung);
      assert.equal(status(hung).job_status, 'STATUS_PROCESSING');

      const start = Date.now();
      const answer = cancel(hung);
      const callMs = Date.now() - start;
      assert.ok(answer.success, answer.error_detail);
      assert.ok(callMs < 250, `${name} took ${callMs} ms`);
      const s = await finish(hung, 15000);
      const endedMs = Date.now() - start;
      assert.equal(s.job_status, 'STATUS_CANCELLED', JSON.stringify(s));
      assert.ok(endedMs < 8000, `the job ended ${endedMs} ms after the cancel`);
      t.diagnostic(`${name} took ${callMs} ms; the job ended ${endedMs} ms after it`);
      assert.ok(gone(pid), 'the job process was ended and collected');

      if (name === 'cancelAllJobs') {
        // The queued job was cancelled with the rest; a job added now runs.
        assert.equal(status(next).job_status, 'STATUS_CANCELLED');
        next = add(small, nextOutput);
      }
      const n = await finish(next);
      assert.equal(n.job_status, 'STATUS_COMPLETED', JSON.stringify(n));
      const stream = probe(nextOutput);
      assert.deepEqual([stream.width, stream.height, Number(stream.nb_read_frames)], [SIZE, SIZE, 30]);
    });
  }
}

// Runs support/job_child.js (one conversion, its last status) in a host of
// its own: through `sh -c` when `shell` is given, and with its standard error
// closed at our end at once when `deadStderr` is set (a pipe whose reader
// has ended, as with `app 2>&1 | tee log` once tee is gone).
function host({input, output, shell, deadStderr, env = {}}) {
  const child = path.join(__dirname, 'support', 'job_child.js');
  const args = [child, input, output, String(SIZE)];
  const childEnv = {...process.env, HOME: dir, ...env};
  const proc = shell ? spawn('sh', ['-c', `${shell}; exec "$0" "$@"`, process.execPath, ...args],
                             {stdio: ['ignore', 'pipe', 'pipe'], env: childEnv})
                     : spawn(process.execPath, args, {stdio: ['ignore', 'pipe', 'pipe'], env: childEnv});
  let out = '';
  let err = '';
  proc.stdout.on('data', (d) => (out += d));
  if (deadStderr) {
    proc.stderr.destroy();
  } else {
    proc.stderr.on('data', (d) => (err += d));
  }
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      proc.kill('SIGKILL');
      reject(new Error(`the host did not answer within 60 s: ${err}`));
    }, 60000);
    proc.on('exit', (code, signal) => {
      clearTimeout(timer);
      if (code !== 0) return reject(new Error(`the host failed (${code ?? signal}): ${err}`));
      resolve(JSON.parse(out.trim().split('\n').pop()));
    });
  });
}

// A recording whose first second is cut off: the decoder complains (the
// job process's log gets lines) until the first whole picture, and the rest
// converts.
function cutRecording() {
  const cut = file('cut.ts');
  if (!fs.existsSync(cut)) {
    const whole = file('whole.ts');
    run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=size=${SIZE}x${SIZE / 2}:rate=30`,
                   '-t', '4', '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '30', '-f', 'mpegts', whole]);
    // Whole transport packets of 188 bytes.
    fs.writeFileSync(cut, fs.readFileSync(whole).subarray(188 * 100));
  }
  return cut;
}

// The host ignores SIGPIPE and SIGXFSZ (Node does); the job process must too,
// so that a write they would punish fails with an error instead of killing
// the job: the log line to a standard error nobody reads is lost and the job
// completes; a file beyond the size limit fails the job with its cause, as
// in the host's own process.
const INHERITED = [
  {name: 'a standard error nobody reads', deadStderr: true, want: 'STATUS_COMPLETED'},
  // dash counts 512-byte blocks: 32 KiB, less than the output needs.
  {name: 'a file-size limit below the output\'s size', shell: 'ulimit -f 64', want: 'STATUS_FAILED', error: /File too large/},
];

for (const c of INHERITED) {
  test(`a job whose host has ${c.name}`, async () => {
    const output = file(`inherited_${c.want}.mp4`);
    const r = await host({input: cutRecording(), output, shell: c.shell, deadStderr: c.deadStderr});
    assert.equal(r.state, c.want, JSON.stringify(r));
    if (c.error) {
      assert.match(r.error, c.error);
      assert.doesNotMatch(r.error, /killed by signal/);
    } else {
      const stream = probe(output);
      assert.deepEqual([stream.width, stream.height], [SIZE, SIZE]);
      assert.ok(Number(stream.nb_read_frames) >= 60, `ffprobe read ${stream.nb_read_frames} frames`);
    }
  });
}

// A conversion whose decoder loops on its input makes no progress, however
// much processor time it uses: its process is ended once the bound without
// progress (here shortened) has passed, and the job fails naming that.
test('a conversion whose decoder loops fails once it has made no progress for the bound', async () => {
  const limitMs = 3000;
  const before = spun().length;
  const start = Date.now();
  const r = await host({input: spinningInput(), output: file('spun.mp4'),
                        env: {...spinEnv, DIOPTRA_LATHE_TEST_STALL_LIMIT_MS: String(limitMs)}});
  const ms = Date.now() - start;
  assert.ok(spun().length > before, 'its decoder looped');
  assert.equal(r.state, 'STATUS_FAILED', JSON.stringify(r));
  assert.match(r.error, /made no progress for 3 s \(it used the processor, but read, wrote and converted nothing\)/);
  assert.ok(ms < limitMs + 20000, `it failed after ${ms} ms`);
  assert.ok(!fs.existsSync(file('spun.mp4')));
});

// A recording still being written (a .ts that grows while it is read): the
// job converts what is there, its progress never passes 1, and the output
// opens in ffprobe.
test('a recording still being written converts what is there', async () => {
  const input = file('growing.ts');
  const output = file('growing.mp4');
  const writer = spawn('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-re', '-f', 'lavfi', '-i',
                                  `testsrc2=size=${SIZE}x${SIZE / 2}:rate=30`, '-t', '6', '-c:v', 'libx264',
                                  '-preset', 'ultrafast', '-g', '15', '-flush_packets', '1', '-f', 'mpegts', input],
                       {stdio: 'ignore'});
  const written = new Promise((resolve) => writer.on('exit', resolve));
  try {
    // About a second of it first.
    while (!fs.existsSync(input) || fs.statSync(input).size < 40000) await sleep(20);
    const id = add(input, output);
    let highest = 0;
    let s;
    const until = Date.now() + 60000;
    for (s = status(id); ACTIVE.has(s.job_status) && Date.now() < until; s = status(id)) {
      highest = Math.max(highest, s.progress);
      await sleep(2);
    }
    assert.equal(s.job_status, 'STATUS_COMPLETED', JSON.stringify(s));
    assert.ok(highest <= 1, `progress reached ${highest}`);
    const stream = probe(output);
    assert.deepEqual([stream.width, stream.height], [SIZE, SIZE]);
    // At least what was there when the job started.
    assert.ok(Number(stream.nb_read_frames) >= 10, `ffprobe read ${stream.nb_read_frames} frames`);
  } finally {
    writer.kill('SIGKILL');
    await written;
  }
});
