'use strict';
// How much the conversion job's memory grows over a long clip, against
// ffmpeg's v360 and libx264 doing the same conversion of the same clip.
//
// The clip: a side-by-side pair of 180-degree eyes, 1280x640 at 30 fps,
// 400 s (12,000 frames) with 48 kHz AAC, made here with ffmpeg's lavfi
// sources. Ours: a Node process (the host) loads the module and calls
// addTranscodeJob with the reprojection processor (to a 768x768 top-bottom
// pair of full panoramas, H.264 at the standard quality profile, which is
// x264 "ultrafast" at CRF 23, the audio copied), then getJobStatus until the
// job ends. The conversion runs in the job process "dioptra_lathe_job"; the
// resident set of that process and of the host is read from /proc every
// SAMPLE_MS. Peer: `ffmpeg -i in.mp4 -vf v360=...:w=768:h=384 -c:v libx264
// -preset ultrafast -crf 23 -c:a copy` (v360 takes one eye's size: a
// 768x768 frame), its resident set read the same way, its progress from
// -progress. Both outputs are checked with ffprobe (768x768, every frame,
// the audio there) before any figure is printed.
//
// Printed per run: the resident set at 20% of the frames and at the end
// (the largest over the last tenth of the frames), the growth between the
// two, that growth per frame, and the peak (VmHWM). Growth from 20% on is
// what the job accumulates: by then every pool, codec thread and map of the
// conversion is in place.
//
//   LATHE_BINARY_DIR=build node bench/memory_growth_bench.js
// LATHE_BENCH_SECONDS sets the clip's length (default 400; e.g. 60 for a
// quick look), LATHE_BENCH_REPS the number of runs of each (default 1).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawn, execFileSync} = require('node:child_process');

const {encode, decode, modulePath, sbsToTopBottomRequest} = require('../js/support/lathe');

const SECONDS = Number(process.env.LATHE_BENCH_SECONDS || 400);
const REPS = Math.max(1, Number(process.env.LATHE_BENCH_REPS || 1));
const FPS = 30;
const FRAMES = SECONDS * FPS;
const SIZE = 768;
const SAMPLE_MS = 100;
const JOB_PROGRAM = 'dioptra_lathe_job';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const mb = (kb) => (kb / 1024).toFixed(1);

// VmRSS and VmHWM of a process in kB, or null once it is gone.
function memory(pid) {
  let text;
  try {
    text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  } catch (e) {
    return null;
  }
  const field = (name) => Number((text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm')) || [])[1]);
  const rss = field('VmRSS');
  // A process that has ended but not been reaped has no memory to show.
  return Number.isFinite(rss) ? {rss, hwm: field('VmHWM')} : null;
}

// The child of `parent` that runs `program`, or 0.
function childRunning(parent, program) {
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      // The command name is in parentheses and may hold spaces; the fields
      // after it start with the state and the parent's id.
      const close = stat.lastIndexOf(')');
      const ppid = Number(stat.slice(close + 2).split(' ')[1]);
      if (ppid !== parent) continue;
      const exe = fs.readlinkSync(`/proc/${name}/exe`);
      if (path.basename(exe) === program) return Number(name);
    } catch (e) {
      // Gone meanwhile.
    }
  }
  return 0;
}

// The resident set at 20% of the frames (the first sample there) and at the
// end: the largest over the last tenth of the frames, which the job holds
// until its output is closed (the very last samples may already see the
// codecs freed). `progress` is the fraction done when the sample was taken.
class Track {
  constructor() {
    this.at20 = null;
    this.end = null;
    this.peak = 0;
  }
  add(progress, sample) {
    if (sample === null) return;
    if (this.at20 === null && progress >= 0.2) this.at20 = sample.rss;
    if (progress >= 0.9 && (this.end === null || sample.rss > this.end)) this.end = sample.rss;
    this.peak = Math.max(this.peak, sample.hwm);
  }
  result() {
    if (this.at20 === null || this.end === null) throw new Error('no samples at 20% and at the end');
    const growth = this.end - this.at20;
    return {at20: this.at20, end: this.end, peak: this.peak, growth, perFrame: (growth * 1024) / (FRAMES * 0.8)};
  }
}

// Runs in the host process: converts and samples, prints one JSON line.
async function child(input, output) {
  process.env.HOME = path.dirname(output);
  delete process.env.XDG_CONFIG_HOME;
  delete process.env.DIOPTRA_LATHE_USAGE_LOG_SERVER;
  delete process.env.DIOPTRA_LATHE_VERSION_SERVER;
  const mod = require(modulePath);
  const request = encode('AddTranscodeJobRequest', sbsToTopBottomRequest(input, output, SIZE));
  const answer = decode('AddTranscodeJobResponse', mod.addTranscodeJob(request));
  if (!answer.status.success) throw new Error(`job refused: ${answer.status.error_detail}`);
  const id = answer.job_status.job_id;
  const job = new Track();
  const host = new Track();
  let jobPid = 0;
  for (;;) {
    const s = decode('GetJobStatusResponse', mod.getJobStatus(encode('GetJobStatusRequest', {job_id: id})))
        .job_status;
    if (s.job_status !== 'STATUS_QUEUED' && s.job_status !== 'STATUS_PROCESSING') {
      if (s.job_status !== 'STATUS_COMPLETED') throw new Error(`conversion failed: ${JSON.stringify(s)}`);
      break;
    }
    if (jobPid === 0) jobPid = childRunning(process.pid, JOB_PROGRAM);
    if (jobPid !== 0) job.add(s.progress, memory(jobPid));
    host.add(s.progress, memory(process.pid));
    await sleep(SAMPLE_MS);
  }
  if (jobPid === 0) throw new Error(`no ${JOB_PROGRAM} process ran the job`);
  process.stdout.write(JSON.stringify({job: job.result(), host: host.result()}) + '\n');
}

function probe(file) {
  const info = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-count_packets', '-show_entries',
                                                   'stream=codec_type,width,height,nb_read_packets',
                                                   '-of', 'json', file], {encoding: 'utf8'}));
  const video = info.streams.find((s) => s.codec_type === 'video');
  const audio = info.streams.find((s) => s.codec_type === 'audio');
  if (!video || video.width !== SIZE || video.height !== SIZE || Number(video.nb_read_packets) !== FRAMES ||
      !audio || Number(audio.nb_read_packets) < SECONDS * 46) {
    throw new Error(`${file}: not the same work: ${JSON.stringify(info.streams)}`);
  }
}

async function ours(dir, input) {
  const output = path.join(dir, 'ours.mp4');
  const out = execFileSync(process.execPath, [__filename, '--child', input, output],
                           {encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit']});
  probe(output);
  fs.rmSync(output);
  return JSON.parse(out.trim().split('\n').pop());
}

async function ffmpeg(dir, input) {
  const output = path.join(dir, 'ffmpeg.mp4');
  const filter = `v360=input=hequirect:output=e:in_stereo=sbs:out_stereo=tb:interp=linear:w=${SIZE}:h=${SIZE / 2}`;
  const proc = spawn('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-progress', 'pipe:1', '-i', input, '-vf', filter,
                                '-c:v', 'libx264', '-preset', 'ultrafast', '-crf', '23', '-c:a', 'copy', output],
                     {stdio: ['ignore', 'pipe', 'inherit']});
  let frame = 0;
  let pending = '';
  proc.stdout.on('data', (chunk) => {
    pending += chunk;
    const lines = pending.split('\n');
    pending = lines.pop();
    for (const line of lines) {
      const m = line.match(/^frame=(\d+)/);
      if (m) frame = Number(m[1]);
    }
  });
  const ended = new Promise((resolve, reject) => proc.on('exit', (code) => (code === 0 ? resolve() : reject(
      new Error(`ffmpeg ended with ${code}`)))));
  let done = false;
  ended.then(() => (done = true), () => (done = true));
  const track = new Track();
  while (!done) {
    // The encoder is still at work after the last frame was read: the end
    // is the last sample the process gave.
    track.add(frame / FRAMES, memory(proc.pid));
    await sleep(SAMPLE_MS);
  }
  await ended;
  probe(output);
  fs.rmSync(output);
  return track.result();
}

function line(name, r) {
  return `${name.padEnd(24)} RSS at 20% ${mb(r.at20).padStart(7)} MB, at the end ${mb(r.end).padStart(7)} MB, ` +
         `growth ${mb(r.growth).padStart(6)} MB (${r.perFrame.toFixed(0).padStart(5)} bytes a frame), ` +
         `peak ${mb(r.peak)} MB`;
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'memory_growth_bench.'));
  try {
    const input = path.join(dir, 'in.mp4');
    // Two 640x640 eyes, the right one mirrored so the halves differ; a key
    // frame every second as cameras write them; a tone as the sound.
    execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=size=640x640:rate=${FPS}`,
                            '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000',
                            '-filter_complex', '[0:v]split[l][r];[r]hflip[rf];[l][rf]hstack[v]', '-map', '[v]',
                            '-map', '1:a', '-t', `${SECONDS}`, '-c:v', 'libx264', '-preset', 'veryfast', '-g', `${FPS}`,
                            '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-b:a', '128k', input]);
    console.log(`${os.cpus().length} hardware threads; clip 1280x640 side by side, ${FRAMES} frames ` +
                `(${SECONDS} s at ${FPS} fps), AAC 48 kHz; output ${SIZE}x${SIZE} top-bottom, x264 ultrafast ` +
                `crf 23, audio copied; load average at start: ${load()}`);
    for (let i = 0; i < REPS; ++i) {
      const runs = i % 2 === 0 ? ['ours', 'ffmpeg'] : ['ffmpeg', 'ours'];
      for (const which of runs) {
        if (which === 'ours') {
          const r = await ours(dir, input);
          console.log(`rep ${i + 1} ${line('job process', r.job)}`);
          console.log(`rep ${i + 1} ${line('host (Node)', r.host)}`);
        } else {
          console.log(`rep ${i + 1} ${line('ffmpeg v360 + libx264', await ffmpeg(dir, input))}  (load ${load()})`);
        }
      }
    }
    console.log(`goal: the job process grows at most 4 MB over 12,000 frames; load average at end: ${load()}`);
  } finally {
    fs.rmSync(dir, {recursive: true, force: true});
  }
}

// The host's run is this script again, with --child.
const run = process.argv[2] === '--child' ? child(...process.argv.slice(3)) : main();
run.catch((e) => {
  console.error(e.message);
  process.exitCode = 1;
}).finally(() => setImmediate(() => process.exit()));
