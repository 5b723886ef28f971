'use strict';
// What a module load and the first call after it cost, against another
// build (the previous release's): each run is a fresh host (Node) that loads
// the module, makes one call (none, a preview, a conversion, or a photo
// conversion), waits a second for what the load started and exits. Per run:
// the first call's time as the host sees it, and the processor time of the
// host and the processes it collected (GNU time's user + system), which
// includes the job programs the load and the call started. The builds
// alternate within each repetition, their order rotating; medians and the
// ratio (this build / the other) are printed, the load average beside them.
//
//   LATHE_BINARY_DIR=build LATHE_BASE_BINARY_DIR=/path/to/base/build \
//     node bench/load_cost_bench.js
// LATHE_BENCH_REPS sets the repetitions (default 6); run it on quiet cores
// (e.g. under taskset -c 2,3) for figures worth comparing.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawnSync, execFileSync} = require('node:child_process');

const {stereoPhoto, sbsToTopBottomRequest} = require('../js/support/lathe');

const REPS = Math.max(1, Number(process.env.LATHE_BENCH_REPS || 6));
const builds = [
  {name: 'this', dir: path.resolve(process.env.LATHE_BINARY_DIR || 'build')},
  {name: 'base', dir: process.env.LATHE_BASE_BINARY_DIR && path.resolve(process.env.LATHE_BASE_BINARY_DIR)},
];
if (!builds[1].dir) throw new Error('LATHE_BASE_BINARY_DIR names the build to compare with');

const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-load-cost-'));
const file = (name) => path.join(dir, name);
const photo = stereoPhoto(file);
const clip = file('clip.mp4');
execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=duration=1:size=640x320:rate=24',
                        '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', clip]);

// The host's script: argv[1] is {module, lathe, call, output}.
const HOST = `
const {module, lathe, call, output} = JSON.parse(process.argv[1]);
const {encode, decode} = require(lathe);
const mod = require(module);
const done = (ms) => { process.stdout.write(String(ms) + '\\n'); setTimeout(() => process.exit(0), 1000); };
const start = process.hrtime.bigint();
const elapsed = () => Number(process.hrtime.bigint() - start) / 1e6;
if (call.kind === 'none') done(0);
if (call.kind === 'preview') {
  mod.getFramePreview(encode('GetFramePreviewRequest', call.request), (b) => {
    const s = decode('GetFramePreviewResponse', b).status;
    if (!s.success) throw new Error(s.error_detail);
    done(elapsed());
  });
}
if (call.kind === 'photo') {
  mod.convertStereoPhoto(encode('ConvertStereoPhotoRequest', {...call.request, output_file: output}), (b) => {
    const s = decode('ConvertStereoPhotoResponse', b).status;
    if (!s.success) throw new Error(s.error_detail);
    done(elapsed());
  });
}
if (call.kind === 'conversion') {
  const id = decode('AddTranscodeJobResponse', mod.addTranscodeJob(encode('AddTranscodeJobRequest',
      {...call.request, output_video_path: output}))).job_status.job_id;
  const poll = () => {
    const s = decode('GetJobStatusResponse', mod.getJobStatus(encode('GetJobStatusRequest', {job_id: id}))).job_status;
    if (s.job_status === 'STATUS_QUEUED' || s.job_status === 'STATUS_PROCESSING') return setTimeout(poll, 5);
    if (s.job_status !== 'STATUS_COMPLETED') throw new Error(JSON.stringify(s));
    done(elapsed());
  };
  poll();
}`;

const CALLS = [
  {kind: 'none', name: 'load only'},
  {kind: 'preview', name: 'first preview', request: {input_video_paths: [clip], position: 0.5, max_output_width: 160,
                                                      max_output_height: 160, frame_processor_options: {processor_type: 'TYPE_SCALE'}}},
  {kind: 'conversion', name: 'first conversion', request: sbsToTopBottomRequest(clip, '', 640), ext: 'mp4'},
  {kind: 'photo', name: 'first photo conversion', request: {input_file: photo, jpeg_quality: 80}, ext: 'jpg'},
];

function runOnce(build, call, i) {
  const home = file(`home-${build.name}-${i}`);
  fs.mkdirSync(home, {recursive: true});
  const output = file(`out-${build.name}-${call.kind}-${i}.${call.ext || 'out'}`);
  const spec = {module: path.join(build.dir, 'dioptra_editor.node'), lathe: path.join(__dirname, '..', 'js', 'support', 'lathe.js'),
                call, output};
  const r = spawnSync('/usr/bin/time', ['-f', 'TIME %U %S', process.execPath, '-e', HOST, JSON.stringify(spec)],
                      {encoding: 'utf8', env: {...process.env, HOME: home, XDG_CACHE_HOME: '', LATHE_BINARY_DIR: build.dir}});
  const cpu = /TIME ([0-9.]+) ([0-9.]+)/.exec(r.stderr);
  if (r.status !== 0 || !cpu) throw new Error(`${build.name} ${call.name}: ${r.status} ${r.stderr}`);
  return {ms: Number(r.stdout.trim()), cpu: Number(cpu[1]) + Number(cpu[2])};
}

const results = {};
for (let rep = 0; rep < REPS; ++rep) {
  for (const call of CALLS) {
    const order = rep % 2 ? [...builds].reverse() : builds;
    for (const build of order) {
      const key = `${call.name}/${build.name}`;
      (results[key] = results[key] || []).push(runOnce(build, call, rep));
    }
  }
  console.log(`repetition ${rep + 1} of ${REPS} done (load ${load()})`);
}
for (const call of CALLS) {
  const [mine, base] = builds.map((b) => results[`${call.name}/${b.name}`]);
  const ms = [mine, base].map((r) => median(r.map((x) => x.ms)));
  const cpu = [mine, base].map((r) => median(r.map((x) => x.cpu)));
  console.log(`${call.name}: call ${ms[0].toFixed(0)} ms vs ${ms[1].toFixed(0)} ms (ratio ${(ms[0] / Math.max(ms[1], 1e-9)).toFixed(2)}), ` +
              `host CPU ${cpu[0].toFixed(3)} s vs ${cpu[1].toFixed(3)} s (ratio ${(cpu[0] / cpu[1]).toFixed(2)})`);
}
fs.rmSync(dir, {recursive: true, force: true});
