'use strict';
// The conversion job through the Node module, quiet and while the host
// spawns a process every 100 ms, in one run: the desktop shell starts
// children (ffprobe, a shell, an updater) while a job runs, and every fork
// of its process used to copy and write-protect the engine's memory. The
// work is the stereo conversion of bench/stereo_convert_bench: a 3840x1920,
// 150-frame side-by-side clip of two 180-degree eyes to a 3840x3840
// top-bottom pair of full panoramas, x264 "ultrafast" at CRF 23. The two
// runs alternate within each repetition (LATHE_BENCH_REPS, default 3), their
// order rotating; medians are compared, the load average printed beside.
// The output's size and frame count are checked with ffprobe.
//
//   LATHE_BINARY_DIR=build node bench/host_spawn_bench.js
// LATHE_BENCH_SPAWN_MS changes the spawn interval, LATHE_BENCH_FRAMES the
// clip's length.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawn, execFileSync} = require('node:child_process');

const {encode, decode, modulePath, sbsToTopBottomRequest} = require('../js/support/lathe');

const FRAMES = Number(process.env.LATHE_BENCH_FRAMES || 150);
const REPS = Math.max(1, Number(process.env.LATHE_BENCH_REPS || 3));
const SPAWN_MS = Number(process.env.LATHE_BENCH_SPAWN_MS || 100);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'host_spawn_bench.'));
process.env.HOME = dir;
delete process.env.XDG_CONFIG_HOME;
delete process.env.DIOPTRA_LATHE_USAGE_LOG_SERVER;
delete process.env.DIOPTRA_LATHE_VERSION_SERVER;
const mod = require(path.resolve(modulePath));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function convert(input, output) {
  const request = encode('AddTranscodeJobRequest', sbsToTopBottomRequest(input, output, 3840));
  const answer = decode('AddTranscodeJobResponse', mod.addTranscodeJob(request));
  if (!answer.status.success) throw new Error(`job refused: ${answer.status.error_detail}`);
  const start = process.hrtime.bigint();
  for (;;) {
    const s = decode('GetJobStatusResponse',
                     mod.getJobStatus(encode('GetJobStatusRequest', {job_id: answer.job_status.job_id}))).job_status;
    if (s.job_status === 'STATUS_COMPLETED') break;
    if (s.job_status !== 'STATUS_QUEUED' && s.job_status !== 'STATUS_PROCESSING') {
      throw new Error(`conversion failed: ${JSON.stringify(s)}`);
    }
    await sleep(20);
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const [stream] = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v', '-show_entries',
                                                       'stream=width,height,nb_frames', '-of', 'json', output],
                                           {encoding: 'utf8'})).streams;
  if (stream.width !== 3840 || stream.height !== 3840 || Number(stream.nb_frames) !== FRAMES) {
    throw new Error(`unexpected output ${JSON.stringify(stream)}`);
  }
  fs.rmSync(output);
  return seconds;
}

// `true` every SPAWN_MS while `work` runs, as a shell's poller would start it.
async function whileSpawning(work) {
  let children = 0;
  const timer = setInterval(() => {
    spawn('true', [], {stdio: 'ignore'}).on('exit', () => ++children);
  }, SPAWN_MS);
  try {
    return {seconds: await work(), children};
  } finally {
    clearInterval(timer);
  }
}

async function main() {
  const input = path.join(dir, 'in.mp4');
  execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=1920x1920:rate=30',
                          '-filter_complex', '[0:v]split[l][r];[r]hflip[rf];[l][rf]hstack', '-frames:v', `${FRAMES}`,
                          '-c:v', 'libx264', '-preset', 'veryfast', '-g', '30', '-pix_fmt', 'yuv420p', input]);
  console.log(`${os.cpus().length} hardware threads; spawning every ${SPAWN_MS} ms; ` +
              `load average at start: ${load()}`);
  const quiet = [];
  const busy = [];
  for (let i = 0; i < REPS; ++i) {
    for (let k = 0; k < 2; ++k) {
      if ((i + k) % 2 === 0) {
        const s = await convert(input, path.join(dir, 'quiet.mp4'));
        quiet.push(s);
        console.log(`rep ${i + 1} quiet     ${s.toFixed(2)} s  (load ${load()})`);
      } else {
        const r = await whileSpawning(() => convert(input, path.join(dir, 'busy.mp4')));
        busy.push(r.seconds);
        console.log(`rep ${i + 1} spawning  ${r.seconds.toFixed(2)} s, ${r.children} children  (load ${load()})`);
      }
    }
  }
  const q = median(quiet);
  const b = median(busy);
  console.log(`medians: quiet ${q.toFixed(2)} s, spawning every ${SPAWN_MS} ms ${b.toFixed(2)} s; ` +
              `ratio ${(b / q).toFixed(2)} (goal <= 1.5); load average at end: ${load()}`);
}

main().catch((e) => {
  console.error(e.message);
  process.exitCode = 1;
}).finally(() => {
  fs.rmSync(dir, {recursive: true, force: true});
  // The module's workers keep the loop alive.
  setImmediate(() => process.exit());
});
