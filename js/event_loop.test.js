'use strict';
// The module keeps Node's event loop alive while its work is pending, as
// Node's own modules do: a script that queues a conversion and returns lives
// until the job has ended, then exits by itself with the output in place;
// `process.exit` still ends it at once; an idle module keeps nothing alive.
// Each case is a host of its own; outputs are judged by ffprobe.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawn} = require('node:child_process');

const {modulePath, probeVideo, run} = require('./support/lathe');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-event-loop-'));
test.after(() => fs.rmSync(dir, {recursive: true, force: true}));
const file = (name) => path.join(dir, name);
const hidden = (folder) => fs.readdirSync(folder).filter((n) => n.startsWith('.'));

const input = file('in.mp4');
run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=duration=3:size=640x320:rate=25',
               '-c:v', 'libx264', '-pix_fmt', 'yuv420p', input]);

const request = (output) => ({
  input_video_paths: [input], output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
  frame_processor_options: {processor_type: 'TYPE_SCALE',
                            scale_frame_processor_options: {output_width: 320, output_height: 160}},
  encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264'}});

// Runs `code` in a node of its own (with `mod`, `encode`, `decode` at hand)
// and resolves once it has exited by itself: its exit, its output and how
// long it lived. Killed after `limitMs`, which the case then fails on.
function host(code, limitMs = 120000) {
  const script = `const {encode, decode} = require(${JSON.stringify(require.resolve('./support/lathe'))});
    const mod = require(${JSON.stringify(modulePath)});
    ${code}`;
  const started = Date.now();
  const child = spawn(process.execPath, ['-e', script], {env: {...process.env, HOME: dir, XDG_CACHE_HOME: ''},
                                                          stdio: ['ignore', 'pipe', 'pipe']});
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (err += d));
  const timer = setTimeout(() => child.kill('SIGKILL'), limitMs);
  return new Promise((resolve) => child.on('exit', (code, signal) => {
    clearTimeout(timer);
    resolve({code, signal, ms: Date.now() - started, out, err});
  }));
}

// The job's status as the host saw it last, printed as it exits.
const QUEUE = (output) => `
  const id = decode('AddTranscodeJobResponse', mod.addTranscodeJob(encode('AddTranscodeJobRequest',
      ${JSON.stringify(request(output))}))).job_status.job_id;
  process.on('exit', () => console.log(JSON.stringify(decode('GetJobStatusResponse',
      mod.getJobStatus(encode('GetJobStatusRequest', {job_id: id}))).job_status)));`;

// A script that queues a conversion and does nothing else, on the main
// thread or in a worker thread of its own: the host lives until the job has
// ended, then exits by itself, the output complete and nothing hidden left.
for (const where of ['main thread', 'worker thread']) {
  test(`a conversion queued on the ${where} keeps the host until it ends`, async () => {
    const folder = fs.mkdtempSync(file('out-'));
    const output = path.join(folder, 'out.mp4');
    const code = where === 'main thread' ? QUEUE(output) : `
      const {Worker} = require('node:worker_threads');
      new Worker(${JSON.stringify(`const {encode, decode} = require(${JSON.stringify(require.resolve('./support/lathe'))});
        const mod = require(${JSON.stringify(modulePath)});
        ${QUEUE(output)}`)}, {eval: true});`;
    const ended = await host(code);
    assert.deepEqual([ended.code, ended.signal], [0, null], ended.err);
    const status = JSON.parse(ended.out.trim().split('\n').pop());
    assert.equal(status.job_status, 'STATUS_COMPLETED', JSON.stringify(status));
    assert.deepEqual(probeVideo(output), {width: 320, height: 160, frames: 75});
    assert.deepEqual(hidden(folder), [], 'no hidden partial left');
  });
}

// process.exit right after the call ends the host at once, as before; an
// idle module (a call answered, nothing pending) keeps nothing alive.
test('process.exit ends a host with a queued conversion at once, and an idle module holds nothing', async () => {
  const cases = [
    {name: 'process.exit after queueing', code: `${QUEUE(file('exited.mp4'))} process.exit(0);`, pending: true},
    {name: 'an idle module', code: `mod.getJobStatus(encode('GetJobStatusRequest', {job_id: 0}));`},
  ];
  for (const c of cases) {
    const ended = await host(c.code, 30000);
    assert.deepEqual([ended.code, ended.signal], [0, null], `${c.name}: ${ended.err}`);
    // Node's own start and the module's load take most of it, slow on a
    // loaded machine; one that waited for anything would be killed at the
    // limit above.
    assert.ok(ended.ms < 10000, `${c.name}: the host lived ${ended.ms} ms`);
    if (c.pending) {
      const status = JSON.parse(ended.out.trim().split('\n').pop());
      assert.ok(['STATUS_QUEUED', 'STATUS_PROCESSING'].includes(status.job_status),
                `${c.name}: the host did not wait for the job: ${JSON.stringify(status)}`);
    }
  }
});

// process.exit while a conversion writes: the exit ends the job and does not
// wait for it, and its hidden partial file goes right after (a 4K export's
// would hold gigabytes until the next start); the output's name stays free.
test('process.exit mid-conversion leaves no hidden partial behind', async () => {
  const folder = fs.mkdtempSync(file('exit-'));
  const output = path.join(folder, 'out.mp4');
  const ended = await host(`${QUEUE(output)}
    const fs = require('node:fs');
    const poll = () => {
      const s = decode('GetJobStatusResponse', mod.getJobStatus(encode('GetJobStatusRequest', {job_id: id}))).job_status;
      if (s.progress > 0 && fs.readdirSync(${JSON.stringify(folder)}).some((n) => n.startsWith('.'))) process.exit(0);
      setTimeout(poll, 5);
    };
    poll();`, 60000);
  assert.deepEqual([ended.code, ended.signal], [0, null], ended.err);
  const status = JSON.parse(ended.out.trim().split('\n').pop());
  assert.equal(status.job_status, 'STATUS_PROCESSING', `the exit came mid-job: ${JSON.stringify(status)}`);
  const start = Date.now();
  while (hidden(folder).length > 0 && Date.now() - start < 5000) await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(hidden(folder), [], `the partial file stayed ${Date.now() - start} ms after the exit`);
  assert.ok(!fs.existsSync(output), 'the ended job\'s file never takes the output\'s name');
});
