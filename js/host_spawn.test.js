'use strict';
// The engine lives in the host's process, and the host starts children while
// a job runs. The engine's own buffers are kept out of the host's forks, and
// a conversion runs whole in a process of its own ("dioptra_lathe_job",
// beside the module), so that its threads and memory are not the host's at
// all. A conversion writes the same file wherever it runs, also while JS
// spawns processes; the process is really used, dies with a clear error when
// killed and serves jobs from worker threads. It stays out of the host's
// way: a terminal's Ctrl-C to the host's group does not end it, and a
// stopped job process holds back no call of the host. How much spawning
// slows a job is bench/host_spawn_bench.js's business.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {spawn, spawnSync} = require('node:child_process');
const {Worker} = require('node:worker_threads');

const {encode, decode, jobProcesses, processesAtLoad, loadInTempHome, modulePath, run, sbsToTopBottomRequest, transcodeAlone, jobsOf} = require('./support/lathe');

const {mod, dir, file} = loadInTempHome(test, 'lathe-host-spawn-');
const atLoad = processesAtLoad();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const FRAMES = 24;

const {status, finish} = jobsOf(mod);

function add(input, output, size = 1024) {
  const request = encode('AddTranscodeJobRequest', sbsToTopBottomRequest(input, output, size));
  const answer = decode('AddTranscodeJobResponse', mod.addTranscodeJob(request));
  assert.ok(answer.status.success, answer.status.error_detail);
  return answer.job_status.job_id;
}

async function convert(input, output, size = 1024) {
  const start = process.hrtime.bigint();
  const s = await finish(add(input, output, size));
  assert.equal(s.job_status, 'STATUS_COMPLETED', JSON.stringify(s));
  return Number(process.hrtime.bigint() - start) / 1e9;
}

// The conversions' processes: the one started at the load serves the first
// conversion and leaves with it; each later one starts its own.
const helpers = jobProcesses;

const setPaused = (paused) => assert.ok(
    decode('PauseJobsResponse', mod.pauseJobs(encode('PauseJobsRequest', {is_paused: paused}))).status.success);

// Starts `true` every `ms` milliseconds until stopped; counts the children
// that exited cleanly and those that did not.
function spawnEvery(ms) {
  const counts = {ok: 0, failed: 0};
  const timer = setInterval(() => {
    const child = spawn('true', [], {stdio: 'ignore'});
    child.on('exit', (code) => (code === 0 ? ++counts.ok : ++counts.failed));
    child.on('error', () => ++counts.failed);
  }, ms);
  return {counts, stop: async () => {
    clearInterval(timer);
    await sleep(200);
  }};
}

const frameHashes = (p) => run('ffmpeg', ['-nostdin', '-v', 'error', '-i', p, '-map', '0:v', '-f', 'framemd5', '-'])
    .split('\n').filter((line) => line && !line.startsWith('#'));
// The encoded packets themselves, not what they decode to.
const packetHashes = (p) => run('ffmpeg', ['-nostdin', '-v', 'error', '-i', p, '-map', '0:v', '-c', 'copy', '-f', 'framemd5', '-'])
    .split('\n').filter((line) => line && !line.startsWith('#'));

// Two 1024x1024 eyes side by side: frames above a megabyte each, so the
// decoder's, the processor's and the encoder's buffers are all mapped ones.
function sbsClip(name, frames, eye = 1024, pixFmt = 'yuv420p') {
  const input = file(name);
  if (!fs.existsSync(input)) {
    run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=size=${eye}x${eye}:rate=24`,
                   '-filter_complex', '[0:v]split[l][r];[r]hflip[rf];[l][rf]hstack', '-frames:v', `${frames}`,
                   '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '8', '-pix_fmt', pixFmt, input]);
  }
  return input;
}

// Converts in a Node process of its own with the module alone in a folder,
// without the job process beside it: the engine then converts in its own
// process, as before, and says so in its log (its standard error).
const convertInProcess = (input, output, size = 1024) => {
  const answer = transcodeAlone(dir, sbsToTopBottomRequest(input, output, size));
  return {status: answer.job_status, log: answer.log};
};

const FALLBACK_WARNING = /The conversion process ".*\/alone\/dioptra_lathe_job" cannot be run: No such file or directory; the conversion runs in the engine's own process/;

// The load starts the job program ahead, so that the first call, a
// conversion's too, need not wait for a program's start: the conversion
// runs in that process, the only one of the host's, which leaves with it.
test('the first conversion runs in the process the load started', async () => {
  assert.equal(atLoad.size, 1, 'one job process started at the load');
  const id = add(sbsClip('sbs.mp4', FRAMES), file('first.mp4'));
  const seen = new Set();
  for (let s = status(id); s.job_status === 'STATUS_QUEUED' || s.job_status === 'STATUS_PROCESSING'; s = status(id)) {
    for (const pid of helpers()) seen.add(pid);
    await sleep(5);
  }
  assert.equal(status(id).job_status, 'STATUS_COMPLETED');
  assert.deepEqual([...seen], [...atLoad], 'the process started at the load, and no other, served it');
  assert.deepEqual(helpers(), [], 'and left with it');
  assert.equal(frameHashes(file('first.mp4')).length, FRAMES);
});

test('a conversion while the host spawns processes writes the frames of a quiet one', async () => {
  const input = sbsClip('sbs.mp4', FRAMES);
  await convert(input, file('quiet.mp4'));
  const spawner = spawnEvery(5);
  await convert(input, file('busy.mp4'));
  // A second job in the same process reuses the pooled buffers of the first.
  await convert(input, file('busy_again.mp4'));
  await spawner.stop();
  assert.equal(spawner.counts.failed, 0, 'every child ran');
  assert.ok(spawner.counts.ok > 3, `children ran during the jobs (${spawner.counts.ok})`);

  const quiet = frameHashes(file('quiet.mp4'));
  assert.equal(quiet.length, FRAMES);
  assert.deepEqual(frameHashes(file('busy.mp4')), quiet);
  assert.deepEqual(frameHashes(file('busy_again.mp4')), quiet);
  const [stream] = JSON.parse(run('ffprobe', ['-v', 'error', '-select_streams', 'v', '-show_entries',
                                              'stream=width,height,nb_frames', '-of', 'json', file('busy.mp4')])).streams;
  assert.deepEqual([stream.width, stream.height, Number(stream.nb_frames)], [1024, 1024, FRAMES]);
});

test('the conversion runs in a job process, into the file the engine wrote before', async () => {
  const input = sbsClip('sbs.mp4', FRAMES);
  const id = add(input, file('there.mp4'));
  let seen = [];
  for (let s = status(id); s.job_status === 'STATUS_QUEUED' || s.job_status === 'STATUS_PROCESSING'; s = status(id)) {
    if (seen.length === 0) seen = helpers();
    await sleep(5);
  }
  assert.equal(status(id).job_status, 'STATUS_COMPLETED');
  assert.equal(seen.length, 1, 'a job process ran during the job');
  assert.deepEqual(helpers(), [], 'and left with it');

  const here = convertInProcess(input, file('here.mp4'));
  assert.equal(here.status, 'STATUS_COMPLETED');
  assert.match(here.log, FALLBACK_WARNING);
  // ffmpeg reads the same packets, byte for byte, from both files.
  const packets = packetHashes(file('there.mp4'));
  assert.equal(packets.length, FRAMES);
  assert.deepEqual(packets, packetHashes(file('here.mp4')));
  assert.deepEqual(frameHashes(file('there.mp4')), frameHashes(file('here.mp4')));
});

test('a killed job process fails the job with the cause; the host goes on', async () => {
  const input = sbsClip('long.mp4', 240, 512);
  const id = add(input, file('killed.mp4'), 512);
  while (status(id).progress <= 0.1) {
    assert.ok(['STATUS_QUEUED', 'STATUS_PROCESSING'].includes(status(id).job_status), 'the job still runs');
    await sleep(5);
  }
  // Held while it is listed and killed: a running job could end between the
  // two on a busy machine, and the test would kill nothing.
  setPaused(true);
  const victims = helpers();
  assert.equal(victims.length, 1, `one job process: ${JSON.stringify(status(id))}`);
  process.kill(victims[0], 'SIGKILL');
  setPaused(false);
  const s = await finish(id);
  assert.equal(s.job_status, 'STATUS_FAILED');
  const match = /The conversion process \(dioptra_lathe_job, pid (\d+)\) ended unexpectedly: it was killed by signal 9/
      .exec(s.status.error_detail);
  assert.ok(match, s.status.error_detail);
  assert.equal(Number(match[1]), victims[0]);
  assert.deepEqual(helpers(), []);
  // The next job runs normally.
  await convert(sbsClip('sbs.mp4', FRAMES), file('after.mp4'));
  assert.equal(frameHashes(file('after.mp4')).length, FRAMES);
});

// Camera-shaped inputs (10-bit 4:2:2, full-range 4:2:0) converted in the
// job process give the frames the engine gives converting them itself.
test('camera-shaped inputs convert to the same frames wherever they are decoded', async () => {
  for (const pixFmt of ['yuv422p10le', 'yuvj420p']) {
    const input = sbsClip(`camera_${pixFmt}.mp4`, 12, 256, pixFmt);
    await convert(input, file(`there_${pixFmt}.mp4`), 512);
    const here = convertInProcess(input, file(`here_${pixFmt}.mp4`), 512);
    assert.equal(here.status, 'STATUS_COMPLETED');
    const frames = frameHashes(file(`there_${pixFmt}.mp4`));
    assert.equal(frames.length, 12);
    assert.deepEqual(frames, frameHashes(file(`here_${pixFmt}.mp4`)));
  }
});

test('jobs added from a worker thread, two at once, run in job processes', async () => {
  const input = sbsClip('sbs.mp4', FRAMES);
  const outputs = [file('worker_a.mp4'), file('worker_b.mp4')];
  const worker = new Worker(`
    const {parentPort, workerData} = require('node:worker_threads');
    const {encode, decode, sbsToTopBottomRequest} = require(workerData.lathe);
    const mod = require(workerData.module);
    const ids = workerData.outputs.map((output) => decode('AddTranscodeJobResponse', mod.addTranscodeJob(
        encode('AddTranscodeJobRequest', sbsToTopBottomRequest(workerData.input, output, 1024)))).job_status.job_id);
    const poll = () => {
      const states = ids.map((id) => decode('GetJobStatusResponse', mod.getJobStatus(
          encode('GetJobStatusRequest', {job_id: id}))).job_status.job_status);
      if (states.some((s) => s === 'STATUS_QUEUED' || s === 'STATUS_PROCESSING')) return setTimeout(poll, 5);
      parentPort.postMessage(states);
    };
    poll();`, {eval: true, workerData: {lathe: path.join(__dirname, 'support', 'lathe'), module: modulePath, input, outputs}});
  let seen = 0;
  const sampler = setInterval(() => { seen = Math.max(seen, helpers().length); }, 20);
  const states = await new Promise((resolve, reject) => {
    worker.on('message', resolve);
    worker.on('error', reject);
  });
  clearInterval(sampler);
  await worker.terminate();
  assert.deepEqual(states, ['STATUS_COMPLETED', 'STATUS_COMPLETED']);
  assert.ok(seen >= 1, 'job processes served them');
  const quiet = frameHashes(outputs[0]);
  assert.equal(quiet.length, FRAMES);
  assert.deepEqual(frameHashes(outputs[1]), quiet);
});

// Runs support/host_child.js's scenario in a host that leads a process group
// of its own; its observations, or a failure when it does not answer in time
// (a host whose JavaScript thread is held never does).
function host(scenario, input, output, size, ...rest) {
  const child = spawn(process.execPath, [path.join(__dirname, 'support', 'host_child.js'), scenario, input, output,
                                         String(size), ...rest],
                      {detached: true, stdio: ['ignore', 'pipe', 'pipe'], env: {...process.env, HOME: dir}});
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (err += d));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      // The whole group: the host, and with it (parent-death signal) its job process.
      process.kill(-child.pid, 'SIGKILL');
      reject(new Error(`the host did not answer within 120 s; its log:\n${err}`));
    }, 120000);
    child.on('exit', (code) => {
      clearTimeout(timer);
      if (code !== 0) return reject(new Error(`the host failed (${code}): ${err}`));
      resolve(JSON.parse(out.trim().split('\n').pop()));
    });
  });
}

const readFrames = (p) => parseInt(run('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-count_frames', '-show_entries',
                                                 'stream=nb_read_frames', '-of', 'csv=p=0', p]), 10);

// A terminal sends Ctrl-C (and Ctrl-\) to its foreground process group: the
// shell's, when the user started it from a terminal. A shell that handles the
// signal goes on, and so does its conversion, to the last frame.
test('a terminal\'s signal to the host\'s group leaves the conversion running', async () => {
  const input = sbsClip('long.mp4', 240, 512);
  for (const signal of ['SIGINT', 'SIGQUIT']) {
    const output = file(`signalled_${signal}.mp4`);
    const r = await host('signal', input, output, 512, signal);
    assert.equal(r.state, 'STATUS_COMPLETED', `${signal}: ${r.error}`);
    assert.equal(r.received, 1, `${signal}: the host got the signal and went on`);
    assert.ok(r.midJob, `${signal}: the signal came in the middle of the job`);
    assert.equal(readFrames(output), 240, `${signal}: ffprobe reads every frame`);
  }
});

// A job process stopped by a signal, a debugger or a frozen cgroup reads
// nothing; its socket fills after a few hundred messages. The host's calls
// still return at once, and the job completes once the process runs again,
// resumed by the last call.
test('a stopped job process holds back no call of the host', async () => {
  const input = sbsClip('long.mp4', 240, 512);
  const output = file('stopped.mp4');
  const r = await host('stopped', input, output, 512);
  assert.equal(r.refused, 0, 'every pauseJobs call succeeded');
  assert.ok(r.slowestPause < 250, `the slowest of ${r.calls} pauseJobs calls took ${r.slowestPause} ms`);
  assert.ok(r.slowestStatus < 250, `the slowest status poll took ${r.slowestStatus} ms`);
  assert.equal(r.polls, 40, 'the job was processing at every poll');
  assert.equal(r.state, 'STATUS_COMPLETED', r.error);
  assert.equal(readFrames(output), 240, 'ffprobe reads every frame');
});

// The sweep of leftovers that the module's load starts runs in a process of
// its own (the job program's sweep mode), which the host never waits for
// and still collects: none is left running, and no child of the host is left
// unreaped (a zombie, its arguments gone).
test('the sweep started at the load is a process of its own, collected once it ends', async () => {
  const left = () => spawnSync('ps', ['-o', 'pid=,stat=,args=', '--ppid', String(process.pid)], {encoding: 'utf8'})
      .stdout.split('\n').map((line) => line.trim().split(/\s+/))
      .filter(([, stat, ...args]) => stat && (stat.startsWith('Z') || args.join(' ').endsWith(' --sweep')));
  for (let i = 0; i < 200 && left().length > 0; i++) await sleep(25);
  assert.deepEqual(left(), []);
});
