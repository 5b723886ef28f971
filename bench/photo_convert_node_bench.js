'use strict';
// convertStereoPhoto as the desktop shell calls it (through Node, the module
// loaded once) against ffmpeg's v360 filter run once on the command line,
// on the same photo and the same 8000x8000 over-under output:
//   ours: the stereo photo (left eye as the image, right eye in its XMP,
//         GPano pose heading 90 undone) to an over-under JPEG, quality 90;
//   v360: the two eyes stacked over-under in one JPEG, yaw 90, bilinear,
//         to a JPEG of the same size (ffprobe checks both sizes).
// Runs alternate between the two; the medians are printed with the load
// average at the start and end of each side's runs.
//
//   node bench/photo_convert_node_bench.js [--runs=5] [--size=8000x4000]
//                                          [--baseline=/path/to/other/dioptra_editor.node]
//                                          [--dir=/tmp/kept]  (fixture made once, kept)
//
// With --baseline, a second build of the module (say the landed one) runs the
// same call in the same interleaving, for a before/after ratio on one load.
//
// Needs the module built in build/ (or LATHE_BINARY_DIR), ffmpeg, ffprobe
// and exiftool.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {execFileSync, fork} = require('node:child_process');

const {modulePath, encode, decode} = require('../js/support/lathe');


const args = Object.fromEntries(process.argv.slice(2).map((a) => a.replace(/^--/, '').split('=')));
const runs = Number(args.runs || 5);
const [width, height] = (args.size || '8000x4000').split('x').map(Number);

const keep = Boolean(args.dir);
const dir = args.child ? '' : args.dir || fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-photo-bench-'));
const file = (name) => path.join(dir, name);
const run = (cmd, argv) => execFileSync(cmd, argv, {stdio: ['ignore', 'pipe', 'inherit']});

function makeFixture() {
  // Camera-like content: detail everywhere, so the JPEGs are photo-sized.
  const source = (seed) => `testsrc2=size=${width}x${height},noise=alls=12:allf=t:all_seed=${seed}`;
  for (const [name, seed] of [['left.jpg', 1], ['right.jpg', 2]]) {
    run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', source(seed), '-frames:v', '1',
                   '-q:v', '2', file(name)]);
  }
  fs.copyFileSync(file('left.jpg'), file('stereo.jpg'));
  run('exiftool', ['-q', '-overwrite_original', `-XMP-GPano:FullPanoWidthPixels=${width}`,
                   `-XMP-GPano:FullPanoHeightPixels=${height}`, '-XMP-GPano:CroppedAreaLeftPixels=0',
                   '-XMP-GPano:CroppedAreaTopPixels=0', `-XMP-GPano:CroppedAreaImageWidthPixels=${width}`,
                   `-XMP-GPano:CroppedAreaImageHeightPixels=${height}`,
                   '-XMP-GPano:ProjectionType=equirectangular', '-XMP-GPano:PoseHeadingDegrees=90',
                   '-XMP-GImage:ImageMimeType=image/jpeg', `-XMP-GImage:ImageData<=${file('right.jpg')}`,
                   file('stereo.jpg')]);
  run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-i', file('left.jpg'), '-i', file('right.jpg'),
                 '-filter_complex', 'vstack', '-q:v', '2', file('over_under.jpg')]);
}

function frameSize(p) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries',
                                       'stream=width,height', '-of', 'csv=p=0', p], {encoding: 'utf8'});
  return out.trim();
}

// Each build of the module runs in its own Node process (two copies of one
// module cannot share a process: their protobuf registries collide), loaded
// once and asked over IPC for one timed call at a time.
function childMain(module) {
  const mod = require(path.resolve(module));
  process.on('message', ({input, output}) => {
    const request = encode('ConvertStereoPhotoRequest', {input_file: input, output_file: output,
                                                         stabilize_heading: true, jpeg_quality: 90});
    const start = process.hrtime.bigint();
    mod.convertStereoPhoto(request, (bytes) => {
      const seconds = Number(process.hrtime.bigint() - start) / 1e9;
      const answer = decode('ConvertStereoPhotoResponse', bytes);
      process.send({seconds, error: answer.status.success ? null : answer.status.error_detail});
    });
  });
}

class Converter {
  constructor(module) {
    this.child = fork(__filename, [`--child=${module}`], {stdio: ['ignore', 'ignore', 'ignore', 'ipc']});
  }
  convert(output) {
    return new Promise((resolve, reject) => {
      this.child.once('message', ({seconds, error}) => (error ? reject(new Error(error)) : resolve(seconds)));
      this.child.send({input: file('stereo.jpg'), output});
    });
  }
  close() { this.child.kill(); }
}

function v360() {
  const start = process.hrtime.bigint();
  // ffmpeg's -q:v 2 is about libjpeg quality 90.
  run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-i', file('over_under.jpg'), '-vf',
                 'v360=input=e:output=e:in_stereo=tb:out_stereo=tb:yaw=90:interp=linear',
                 '-q:v', '2', file('v360.jpg')]);
  return Number(process.hrtime.bigint() - start) / 1e9;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const load = () => os.loadavg()[0].toFixed(2);

async function main() {
  if (!fs.existsSync(file('over_under.jpg'))) {
    fs.mkdirSync(dir, {recursive: true});
    console.log(`making ${width}x${height} eyes in ${dir} ...`);
    makeFixture();
  }
  const times = {ours: [], v360: [], baseline: [], oursLoad: [], v360Load: [], baselineLoad: []};
  const ours = new Converter(modulePath);
  const before = args.baseline ? new Converter(args.baseline) : null;
  try {
    // The first call pays for loading the kernels, as the shell's does once.
    await ours.convert(file('ours.jpg'));
    if (before) await before.convert(file('baseline.jpg'));
    for (let i = 0; i < runs; ++i) {
      if (before) {
        times.baselineLoad.push(load());
        times.baseline.push(await before.convert(file('baseline.jpg')));
      }
      times.oursLoad.push(load());
      times.ours.push(await ours.convert(file('ours.jpg')));
      times.v360Load.push(load());
      times.v360.push(v360());
    }
  } finally {
    ours.close();
    if (before) before.close();
  }
  const sizes = [frameSize(file('ours.jpg')), frameSize(file('v360.jpg'))];
  if (sizes[0] !== sizes[1]) throw new Error(`output sizes differ: ${sizes.join(' vs ')}`);
  console.log(`output ${sizes[0]} (ffprobe, both), ${runs} interleaved runs, median seconds`);
  console.log(`convertStereoPhoto via Node ${median(times.ours).toFixed(3)}  ` +
              `(1-min load ${times.oursLoad.join(' ')})`);
  console.log(`ffmpeg v360 one-shot        ${median(times.v360).toFixed(3)}  ` +
              `(1-min load ${times.v360Load.join(' ')})`);
  console.log(`ratio ours / v360           ${(median(times.ours) / median(times.v360)).toFixed(3)}`);
  if (args.baseline) {
    console.log(`baseline module via Node    ${median(times.baseline).toFixed(3)}  ` +
                `(1-min load ${times.baselineLoad.join(' ')})`);
    console.log(`ratio baseline / v360       ${(median(times.baseline) / median(times.v360)).toFixed(3)}`);
    console.log(`ratio ours / baseline       ${(median(times.ours) / median(times.baseline)).toFixed(3)}`);
  }
  console.log(`runs ours: ${times.ours.map((t) => t.toFixed(3)).join(' ')}`);
  console.log(`runs v360: ${times.v360.map((t) => t.toFixed(3)).join(' ')}`);
}

if (args.child) {
  childMain(args.child);
} else {
  main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
  }).finally(() => {
    if (!keep) fs.rmSync(dir, {recursive: true, force: true});
  });
}
