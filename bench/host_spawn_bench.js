'use strict';
// The conversion job through the Node module, quiet and while the host
// spawns a process every 100 ms: the desktop shell starts children (ffprobe,
// a shell, an updater) while a job runs, and every fork of its process copies
// and write-protects the memory the engine holds in it. The work is the
// stereo conversion of bench/stereo_convert_bench: a 3840x1920, 150-frame
// side-by-side clip of two 180-degree eyes to a 3840x3840 top-bottom pair of
// full panoramas, x264 "ultrafast" at CRF 23.
//
// Two engines run the same job: the module as built, which runs the whole
// conversion in a process of its own ("dioptra_lathe_job", found beside the
// module), and a copy of the module alone in a folder, which converts in the
// host's process (its large buffers kept out of the forks). Every run
// is a fresh Node process (the host) that loads the module, converts once
// and reports the job's time; the kinds of run alternate within each repetition
// (LATHE_BENCH_REPS, default 3), their order rotating. Medians are
// compared, the load average printed beside each figure; the output's size
// and frame count are checked with ffprobe.
//
//   LATHE_BINARY_DIR=build node bench/host_spawn_bench.js
// LATHE_BENCH_SPAWN_MS changes the spawn interval, LATHE_BENCH_FRAMES the
// clip's length, LATHE_BENCH_IN_PROCESS=0 leaves the in-process engine out
// (its runs while spawning are the slow ones).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawn, execFileSync} = require('node:child_process');

const {encode, decode, modulePath, sbsToTopBottomRequest} = require('../js/support/lathe');

const FRAMES = Number(process.env.LATHE_BENCH_FRAMES || 150);
const REPS = Math.max(1, Number(process.env.LATHE_BENCH_REPS || 3));
const SPAWN_MS = Number(process.env.LATHE_BENCH_SPAWN_MS || 100);
const IN_PROCESS = process.env.LATHE_BENCH_IN_PROCESS !== '0';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// One run, in a Node process of its own: loads `module`, converts `input`
// (spawning `true` every SPAWN_MS when asked) and prints the job's seconds.
async function child(module, input, output, spawning) {
  process.env.HOME = path.dirname(output);
  delete process.env.XDG_CONFIG_HOME;
  delete process.env.DIOPTRA_LATHE_USAGE_LOG_SERVER;
  delete process.env.DIOPTRA_LATHE_VERSION_SERVER;
  const mod = require(module);
  let children = 0;
  const timer = spawning === '1' ? setInterval(() => {
    spawn('true', [], {stdio: 'ignore'}).on('exit', () => ++children);
  }, SPAWN_MS) : null;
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
  if (timer) clearInterval(timer);
  process.stdout.write(JSON.stringify({seconds, children}) + '\n');
}

async function measure(dir, module, input, spawning) {
  const output = path.join(dir, 'out.mp4');
  const out = execFileSync(process.execPath, [__filename, '--child', module, input, output, spawning ? '1' : '0'],
                           {encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore']});
  const result = JSON.parse(out.trim().split('\n').pop());
  const [stream] = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v', '-show_entries',
                                                       'stream=width,height,nb_frames', '-of', 'json', output],
                                           {encoding: 'utf8'})).streams;
  if (stream.width !== 3840 || stream.height !== 3840 || Number(stream.nb_frames) !== FRAMES) {
    throw new Error(`unexpected output ${JSON.stringify(stream)}`);
  }
  fs.rmSync(output);
  return result;
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'host_spawn_bench.'));
  try {
    const input = path.join(dir, 'in.mp4');
    execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=1920x1920:rate=30',
                            '-filter_complex', '[0:v]split[l][r];[r]hflip[rf];[l][rf]hstack', '-frames:v', `${FRAMES}`,
                            '-c:v', 'libx264', '-preset', 'veryfast', '-g', '30', '-pix_fmt', 'yuv420p', input]);
    // The module alone.
    const alone = path.join(dir, 'alone');
    fs.mkdirSync(alone);
    fs.copyFileSync(path.resolve(modulePath), path.join(alone, 'dioptra_editor.node'));
    const engines = [{name: 'job process', module: path.resolve(modulePath)}];
    if (IN_PROCESS) engines.push({name: 'in-process', module: path.join(alone, 'dioptra_editor.node')});
    const kinds = [];
    for (const engine of engines) {
      for (const spawning of [false, true]) kinds.push({engine, spawning, times: []});
    }
    console.log(`${os.cpus().length} hardware threads; spawning every ${SPAWN_MS} ms; ` +
                `load average at start: ${load()}`);
    for (let i = 0; i < REPS; ++i) {
      for (let k = 0; k < kinds.length; ++k) {
        const kind = kinds[(i + k) % kinds.length];
        const r = await measure(dir, kind.engine.module, input, kind.spawning);
        kind.times.push(r.seconds);
        console.log(`rep ${i + 1} ${kind.engine.name.padEnd(15)} ${kind.spawning ? 'spawning' : 'quiet   '} ` +
                    `${r.seconds.toFixed(2)} s${kind.spawning ? `, ${r.children} children` : ''}  (load ${load()})`);
      }
    }
    for (const engine of engines) {
      const [quiet, busy] = kinds.filter((k) => k.engine === engine).map((k) => median(k.times));
      console.log(`${engine.name}: medians quiet ${quiet.toFixed(2)} s, spawning every ${SPAWN_MS} ms ` +
                  `${busy.toFixed(2)} s; ratio ${(busy / quiet).toFixed(2)} (goal <= 1.5)`);
    }
    console.log(`load average at end: ${load()}`);
  } finally {
    fs.rmSync(dir, {recursive: true, force: true});
  }
}

if (process.argv[2] === '--child') {
  child(...process.argv.slice(3)).catch((e) => {
    console.error(e.message);
    process.exitCode = 1;
  }).finally(() => setImmediate(() => process.exit()));
} else {
  main().catch((e) => {
    console.error(e.message);
    process.exitCode = 1;
  });
}
