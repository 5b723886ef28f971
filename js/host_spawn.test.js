'use strict';
// The engine lives in the host's process, and the host starts children while
// a job runs; its buffers are kept out of the host's forks. A conversion run
// while JS spawns a process every few milliseconds must write the same
// frames as the same conversion run quietly (ffmpeg's framemd5 decides), and
// the children must run normally. Timing is the benchmark's business
// (bench/host_spawn_bench.js), not this test's.
const test = require('node:test');
const assert = require('node:assert/strict');
const {spawn} = require('node:child_process');

const {encode, decode, loadInTempHome, run, sbsToTopBottomRequest} = require('./support/lathe');

const {mod, file} = loadInTempHome(test, 'lathe-host-spawn-');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const FRAMES = 24;

async function finish(id) {
  for (;;) {
    const s = decode('GetJobStatusResponse', mod.getJobStatus(encode('GetJobStatusRequest', {job_id: id}))).job_status;
    if (s.job_status !== 'STATUS_QUEUED' && s.job_status !== 'STATUS_PROCESSING') return s;
    await sleep(5);
  }
}

async function convert(input, output) {
  const request = encode('AddTranscodeJobRequest', sbsToTopBottomRequest(input, output, 1024));
  const answer = decode('AddTranscodeJobResponse', mod.addTranscodeJob(request));
  assert.ok(answer.status.success, answer.status.error_detail);
  const s = await finish(answer.job_status.job_id);
  assert.equal(s.job_status, 'STATUS_COMPLETED', JSON.stringify(s));
}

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

test('a conversion while the host spawns processes writes the frames of a quiet one', async () => {
  // Two 1024x1024 eyes side by side: frames above a megabyte each, so the
  // decoder's, the processor's and the encoder's buffers are all mapped ones.
  const input = file('sbs.mp4');
  run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=size=1024x1024:rate=24`,
                 '-filter_complex', '[0:v]split[l][r];[r]hflip[rf];[l][rf]hstack', '-frames:v', `${FRAMES}`,
                 '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '8', '-pix_fmt', 'yuv420p', input]);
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
