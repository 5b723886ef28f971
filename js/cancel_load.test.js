'use strict';
// A cancel's outcome does not depend on how busy the machine is. A job
// cancelled a few percent into a 4096x4096 output closes that output (its
// queued frames encoded, its index written) before it ends; on a core shared
// with other busy processes that takes many seconds. The job process must
// not be taken for stuck and killed meanwhile: the job ends CANCELLED with
// the same kind of file at the output's name as on an idle machine, through
// the job process and in the engine's own process alike. Each run is a Node
// host of its own; the files are checked by ffprobe.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawn, spawnSync} = require('node:child_process');

const {FALLBACK, conversionRoads, probeVideo: probe, run} = require('./support/lathe');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-cancel-load-'));
test.after(() => fs.rmSync(dir, {recursive: true, force: true}));
const file = (name) => path.join(dir, name);

// 300 tiny frames: the cancel lands after a few of them. Every frame a key
// frame, so that the progress (how far the file was read) goes with the
// frames: at the cancel 15 were read, more than the decoder's frame threads
// and read-ahead hold back, so some surely reached the encoder however slow
// the machine. With one key frame, a few packets passed the mark.
const input = file('input.mp4');
run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=64x64:rate=30', '-t', '10',
               '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '1', input]);
const FRAMES = 300;
const SIZE = 4096;
const CANCEL_AT = 0.05;

const ROADS = conversionRoads(dir);
const KILLED = /killing it/;

// The first processor this process may run on: the host and the busy
// processes share it.
const CORE = fs.readFileSync('/proc/self/status', 'utf8').match(/^Cpus_allowed_list:\s*(\d+)/m)[1];


// The host: converts `input` to a SIZE x SIZE H.264 `output`, cancels once
// the progress passes CANCEL_AT, and prints the job's end and how long it
// took from the cancel.
const HOST = `
  const {encode, decode} = require(${JSON.stringify(path.join(__dirname, 'support', 'lathe.js'))});
  const [modulePath, input, output] = process.argv.slice(1);
  const mod = require(modulePath);
  const answer = decode('AddTranscodeJobResponse', mod.addTranscodeJob(encode('AddTranscodeJobRequest', {
    input_video_paths: [input], output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
    frame_processor_options: {processor_type: 'TYPE_SCALE',
                              scale_frame_processor_options: {output_width: ${SIZE}, output_height: ${SIZE}}},
    encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264'}})));
  if (!answer.status.success) throw new Error(answer.status.error_detail);
  const id = answer.job_status.job_id;
  let cancelled;
  const poll = () => {
    const s = decode('GetJobStatusResponse', mod.getJobStatus(encode('GetJobStatusRequest', {job_id: id}))).job_status;
    const running = s.job_status === 'STATUS_QUEUED' || s.job_status === 'STATUS_PROCESSING';
    if (running && cancelled === undefined && s.progress > ${CANCEL_AT}) {
      mod.cancelJob(encode('CancelJobRequest', {job_id: id}));
      cancelled = {at: s.progress, time: Date.now()};
    }
    if (!running) {
      console.log(JSON.stringify({state: s.job_status, cancelledAt: cancelled && cancelled.at,
                                  endMs: cancelled && Date.now() - cancelled.time}));
      process.exit(0);
    }
    setTimeout(poll, 2);
  };
  poll();`;

function host(road, output, pinned) {
  const node = [process.execPath, '-e', HOST, road.module, input, output];
  const args = pinned ? ['taskset', '-c', CORE, ...node] : node;
  const child = spawnSync(args[0], args.slice(1), {encoding: 'utf8', env: {...process.env, HOME: dir},
                                                   stdio: ['ignore', 'pipe', 'pipe'], timeout: 180000});
  assert.equal(child.status, 0, `the host failed (${child.status ?? child.signal}): ${child.stderr}`);
  return {...JSON.parse(child.stdout.trim().split('\n').pop()), log: child.stderr};
}

// `threads` busy loops in one process on CORE, for at most a few minutes
// whatever becomes of this runner; resolves once all of them spin.
function busyCore(threads) {
  const script = `
    const {Worker} = require('node:worker_threads');
    const until = Date.now() + 180000;
    let online = 0;
    for (let i = 0; i < ${threads}; ++i) {
      new Worker('const until = ' + until + '; while (Date.now() < until) {}', {eval: true})
          .on('online', () => { if (++online === ${threads}) console.log('spinning'); });
    }
    setTimeout(() => process.exit(0), until - Date.now());`;
  const child = spawn('taskset', ['-c', CORE, process.execPath, '-e', script], {stdio: ['ignore', 'pipe', 'ignore']});
  return new Promise((resolve, reject) => {
    child.stdout.on('data', () => resolve(child));
    child.on('exit', (code) => reject(new Error(`the busy loops ended early (${code})`)));
  });
}

const partials = (folder) => fs.readdirSync(folder).filter((n) => n.includes('.partial-'));

test('a cancel on a busy core ends as on an idle one: the output closed, never the process killed', async (t) => {
  if (spawnSync('taskset', ['-c', CORE, 'true']).status !== 0) {
    t.skip('taskset cannot pin a process to one core here');
    return;
  }
  const outcomes = {};
  const runAll = (load, pinned) => {
    for (const road of ROADS) {
      const folder = file(`${load}-${road.fallback}`);
      fs.mkdirSync(folder);
      const output = path.join(folder, 'out.mp4');
      const r = host(road, output, pinned);
      const what = `${road.name}, ${load}`;
      outcomes[what] = probe(output);
      t.diagnostic(`${what}: cancelled at ${r.cancelledAt}, ended ${r.endMs} ms after the cancel; ` +
                   `the output: ${JSON.stringify(outcomes[what])}`);
      assert.equal(r.state, 'STATUS_CANCELLED', `${what}: ${JSON.stringify(r)}`);
      assert.ok(r.cancelledAt !== undefined, `${what}: the job ended before the cancel`);
      assert.equal(road.fallback, FALLBACK.test(r.log), `${what}: where the conversion ran`);
      assert.doesNotMatch(r.log, KILLED, `${what}: the job process was killed`);
      // The frames encoded before the cancel, finished with the file's index.
      assert.ok(outcomes[what] && outcomes[what].frames > 0 && outcomes[what].frames < FRAMES,
                `${what}: ${JSON.stringify(outcomes[what])}`);
      assert.deepEqual(partials(folder), [], what);
    }
  };
  runAll('idle', false);
  // A dozen busy loops: the job gets a small share of its core, and its
  // close takes several times the few seconds of silence after which a
  // cancelled process counts as stuck.
  const busy = await busyCore(12);
  try {
    runAll('busy core', true);
  } finally {
    busy.kill('SIGKILL');
  }
  for (const road of ROADS) {
    const {width, height} = outcomes[`${road.name}, busy core`];
    const idle = outcomes[`${road.name}, idle`];
    assert.deepEqual({width, height}, {width: idle.width, height: idle.height}, road.name);
    assert.deepEqual({width, height}, {width: SIZE, height: SIZE}, road.name);
  }
});
