'use strict';
// The calls that read the user's files, as the desktop shell makes them,
// against another build of the module (--baseline, say the commit before
// they moved into job processes), interleaved run by run, the order
// swapping every run. Each run is a host of its own that loads the module,
// waits --settle milliseconds (default 1000: the shell's window opening),
// then times, from the call to its callback:
//   photo info        getPhotoInfo of a stereo photo (--photo=4000x2000)
//   video info first  getVideoInfo of a clip (--clip=1920x960, 3 s)
//   video info cached the same again
//   preview first     a session's first preview of that clip (640 wide)
//   preview later     the median of the session's next 10, at other positions
// and, after 100 more previews of the session, the host's RSS (VmRSS, kB).
// Medians over --runs (default 9) per build, their ratio (ours/baseline),
// and the load average at the start and end.
//
//   node bench/reading_calls_bench.js --baseline=/work/wt/info-base/build/dioptra_editor.node
//                                     [--runs=9] [--settle=1000] [--dir=/tmp/kept]
//
// Needs build/dioptra_editor.node and build/dioptra_lathe_job (or
// LATHE_BINARY_DIR) and the baseline's beside it, ffmpeg and exiftool.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {execFileSync, spawnSync} = require('node:child_process');

const {modulePath} = require('../js/support/lathe');

const args = Object.fromEntries(process.argv.slice(2).map((a) => a.replace(/^--/, '').split('=')));

if (args.child) {
  // One host: the measures of one run, as one JSON line.
  const {encode, decode} = require('../js/support/lathe');
  const {module: mod, photo, clip, settle} = JSON.parse(args.child);
  const lathe = require(mod);
  const timed = (fn, fields) => new Promise((resolve) => {
    const method = `${fn[0].toUpperCase()}${fn.slice(1)}`;
    const start = process.hrtime.bigint();
    lathe[fn](encode(`${method}Request`, fields), (bytes) => {
      const ms = Number(process.hrtime.bigint() - start) / 1e6;
      const answer = decode(`${method}Response`, bytes);
      if (!answer.status.success) throw new Error(`${fn}: ${answer.status.error_detail}`);
      resolve(ms);
    });
  });
  const preview = (position) => timed('getFramePreview', {
    input_video_paths: [clip], position, session_id: 1, max_output_width: 640, max_output_height: 640,
    frame_processor_options: {processor_type: 'TYPE_SCALE'}});
  const rss = () => Number(fs.readFileSync('/proc/self/status', 'utf8').match(/VmRSS:\s+(\d+)/)[1]);
  (async () => {
    await new Promise((r) => setTimeout(r, settle));
    const out = {};
    out.photo_info = await timed('getPhotoInfo', {input_photo_path: photo});
    out.video_info_first = await timed('getVideoInfo', {input_video_path: clip});
    out.video_info_cached = await timed('getVideoInfo', {input_video_path: clip});
    out.preview_first = await preview(0.5);
    const later = [];
    for (let i = 1; i <= 10; ++i) later.push(await preview(i / 11));
    later.sort((a, b) => a - b);
    out.preview_later = later[5];
    for (let i = 0; i < 100; ++i) await preview((i % 29) / 29);
    out.rss_after_previews_kb = rss();
    process.stdout.write(`${JSON.stringify(out)}\n`);
    process.exit(0);
  })();
  return;
}

const runs = Number(args.runs || 9);
const settle = Number(args.settle || 1000);
const ours = path.resolve(args.module || modulePath);
const baseline = args.baseline && path.resolve(args.baseline);
const dir = args.dir || fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-reading-bench-'));
fs.mkdirSync(dir, {recursive: true});
const file = (name) => path.join(dir, name);
const ffmpeg = (a) => execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...a]);

const [pw, ph] = (args.photo || '4000x2000').split('x').map(Number);
const [cw, ch] = (args.clip || '1920x960').split('x').map(Number);
const photo = file('photo.jpg');
if (!fs.existsSync(photo)) {
  ffmpeg(['-f', 'lavfi', '-i', `testsrc2=size=${pw}x${ph}`, '-frames:v', '1', '-q:v', '3', file('left.jpg')]);
  ffmpeg(['-f', 'lavfi', '-i', `testsrc=size=${pw}x${ph}`, '-frames:v', '1', '-q:v', '3', file('right.jpg')]);
  fs.copyFileSync(file('left.jpg'), photo);
  execFileSync('exiftool', ['-q', '-overwrite_original', `-XMP-GPano:FullPanoWidthPixels=${2 * pw}`,
                            `-XMP-GPano:FullPanoHeightPixels=${ph}`, `-XMP-GPano:CroppedAreaLeftPixels=${pw / 2}`,
                            '-XMP-GPano:CroppedAreaTopPixels=0', `-XMP-GPano:CroppedAreaImageWidthPixels=${pw}`,
                            `-XMP-GPano:CroppedAreaImageHeightPixels=${ph}`,
                            '-XMP-GPano:ProjectionType=equirectangular', '-XMP-GImage:ImageMimeType=image/jpeg',
                            `-XMP-GImage:ImageData<=${file('right.jpg')}`, photo]);
}
const clip = file('clip.mp4');
if (!fs.existsSync(clip)) {
  ffmpeg(['-f', 'lavfi', '-i', `testsrc2=duration=3:size=${cw}x${ch}:rate=30`, '-c:v', 'libx264', '-preset', 'fast',
          '-g', '30', '-pix_fmt', 'yuv420p', clip]);
}

const builds = [['ours', ours], ...(baseline ? [['baseline', baseline]] : [])];
const results = Object.fromEntries(builds.map(([name]) => [name, []]));
const load = () => os.loadavg().map((l) => l.toFixed(2)).join(' ');
const loadStart = load();
for (let r = 0; r < runs; ++r) {
  const order = r % 2 === 0 ? builds : [...builds].reverse();
  for (const [name, mod] of order) {
    const child = spawnSync(process.execPath, [__filename, `--child=${JSON.stringify({module: mod, photo, clip, settle})}`],
                            {encoding: 'utf8', timeout: 300000,
                             env: {...process.env, HOME: fs.mkdtempSync(file('home-'))}});
    if (child.status !== 0) throw new Error(`${name}: ${child.stderr}`);
    results[name].push(JSON.parse(child.stdout.trim().split('\n').pop()));
  }
}
const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const measures = Object.keys(results.ours[0]);
for (const measure of measures) {
  const m = Object.fromEntries(builds.map(([name]) => [name, median(results[name].map((x) => x[measure]))]));
  const spread = (name) => {
    const v = results[name].map((x) => x[measure]);
    return `${Math.min(...v).toFixed(1)}..${Math.max(...v).toFixed(1)}`;
  };
  const ratio = baseline ? ` ratio ${(m.ours / m.baseline).toFixed(3)}` : '';
  console.log(`reading ${measure}: ours ${m.ours.toFixed(2)} (${spread('ours')})` +
              (baseline ? ` baseline ${m.baseline.toFixed(2)} (${spread('baseline')})` : '') + ratio);
}
console.log(`reading runs ${runs}, load ${loadStart} -> ${load()}`);
if (!args.dir) fs.rmSync(dir, {recursive: true, force: true});
