'use strict';
// convertStereoPhoto as the desktop shell calls it (through Node, the module
// loaded once) against ffmpeg doing the same work on the command line, from
// the same two eyes to an over-under JPEG of the same size, projection and
// quantization:
//   ours:   the stereo photo (the left eye as the image, the right eye as it
//           was encoded, in its XMP), GPano pose heading 90 undone, to an
//           over-under equirectangular JPEG, quality 90;
//   ffmpeg: the same two eye JPEGs, vstack, v360 (equirectangular in and out,
//           over-under in and out, yaw -90: v360 turns the view, not the
//           scene; bilinear), JPEG.
// What makes the two the same work, checked before any timing:
//   - the eyes: ffmpeg reads the very JPEGs the stereo photo holds;
//   - the output: its size and chroma sampling (ffprobe, both), and the PSNR
//     between the two outputs (about 33 dB on this noisy content; a turn the
//     wrong way gives about 8, and is refused below 25);
//   - the JPEG quality: ffmpeg is given our output's own quantization tables
//     (-q:v 8 -intra_matrix -chroma_intra_matrix, which ffmpeg scales by
//     q/8) and our kind of Huffman tables (standard or optimized); the tables
//     of both outputs are compared and every difference printed (ffmpeg's
//     JPEG encoder fixes the DC step at 8, so that one entry differs);
//   - the threads: both get every core this script may use (run it under
//     taskset to confine both alike): ours sizes its pools from them, ffmpeg
//     decodes, filters (filter threads: auto) and encodes in that many
//     slices (-threads N -thread_type slice; its default frame threading
//     encodes one picture on one core). Most of ffmpeg's time is single
//     threaded all the same: ffmpeg 5.1's v360 builds its remap tables on
//     one thread, and more filter threads do not shorten it.
// ffmpeg's time includes its process start, as a user running it pays; ours
// is from the call to its callback in a process that loaded the module once
// and converted once before the timing. With --first-call, ours is instead
// each run's first call in a host of its own that loaded the module
// --settle milliseconds before (default 1000: the shell's window opening
// before the user's first call), as the shell's first call pays it. The two alternate, the order swapping every run, on a
// fixture made once; medians and the spread of each are printed, with the
// load average at the start and end.
//
//   node bench/photo_convert_node_bench.js [--runs=7] [--size=8000x4000]
//                                          [--first-call [--settle=1000]]
//                                          [--baseline=/path/to/other/dioptra_editor.node]
//                                          [--dir=/tmp/kept]  (fixture made once, kept)
//
// With --baseline, a second build of the module (say the landed one) runs the
// same call in the same interleaving, for a before/after ratio on one load.
//
// Needs build/dioptra_editor.node and build/dioptra_lathe_job (or
// LATHE_BINARY_DIR), ffmpeg, ffprobe and exiftool. Prints one summary line
// per measure (the lines starting "photo ") and exits 0.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {execFileSync, fork, spawnSync} = require('node:child_process');

const {modulePath, encode, decode} = require('../js/support/lathe');


const args = Object.fromEntries(process.argv.slice(2).map((a) => a.replace(/^--/, '').split('=')));
const runs = Number(args.runs || 7);
const [width, height] = (args.size || '8000x4000').split('x').map(Number);
const QUALITY = 90;
const threads = os.availableParallelism();
const firstCall = 'first-call' in args;
const settleMs = Number(args.settle ?? 1000);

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
}

function probe(p) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries',
                                       'stream=width,height,pix_fmt', '-of', 'csv=p=0', p], {encoding: 'utf8'});
  return out.trim();
}

// The coding tables of a baseline JPEG, read from its header: quantization
// tables (zigzag order) by id, Huffman tables by class and id, each
// component's sampling and table, and the restart interval.
function jpegTables(p) {
  const d = fs.readFileSync(p);
  const tables = {dqt: {}, dht: {}, components: [], restart: 0, frame: null};
  for (let at = 2; at + 4 <= d.length;) {
    if (d[at] !== 0xFF) throw new Error(`${p}: no marker at ${at}`);
    const marker = d[at + 1];
    const length = d.readUInt16BE(at + 2);
    const seg = d.subarray(at + 4, at + 2 + length);
    if (marker === 0xDB) {
      for (let i = 0; i < seg.length;) {
        const precision = seg[i] >> 4;
        const n = precision ? 128 : 64;
        const values = [];
        for (let k = 0; k < 64; ++k) values.push(precision ? seg.readUInt16BE(i + 1 + 2 * k) : seg[i + 1 + k]);
        tables.dqt[seg[i] & 15] = values;
        i += 1 + n;
      }
    } else if (marker === 0xC4) {
      for (let i = 0; i < seg.length;) {
        const bits = [...seg.subarray(i + 1, i + 17)];
        const count = bits.reduce((a, b) => a + b, 0);
        tables.dht[`${seg[i] >> 4 ? 'AC' : 'DC'}${seg[i] & 15}`] = seg.subarray(i + 1, i + 17 + count).toString('hex');
        i += 17 + count;
      }
    } else if (marker === 0xDD) {
      tables.restart = seg.readUInt16BE(0);
    } else if (marker >= 0xC0 && marker <= 0xCF && marker !== 0xC4 && marker !== 0xC8 && marker !== 0xCC) {
      tables.frame = marker === 0xC0 ? 'baseline' : `SOF${marker - 0xC0}`;
      for (let c = 0; c < seg[5]; ++c) {
        const b = seg.subarray(6 + 3 * c, 9 + 3 * c);
        tables.components.push({h: b[1] >> 4, v: b[1] & 15, table: b[2]});
      }
    } else if (marker === 0xDA) {
      break;
    }
    at += 2 + length;
  }
  return tables;
}

const ZIGZAG = [0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48, 41, 34, 27, 20,
                13, 6, 7, 14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59,
                52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63];
// A table in zigzag order (as stored) in raster order (as ffmpeg takes it).
function raster(zigzag) {
  const out = new Array(64);
  ZIGZAG.forEach((r, z) => { out[r] = zigzag[z]; });
  return out;
}

// ffmpeg's encoder settings that give our output's quantization and kind of
// Huffman tables.
function jpegSettings(ours, huffman) {
  const [y, c] = ours.components;
  const subsampling = {'2x2': 'yuvj420p', '2x1': 'yuvj422p', '1x1': 'yuvj444p'}[`${y.h / c.h}x${y.v / c.v}`];
  if (!subsampling) throw new Error(`no ffmpeg pixel format for our sampling ${JSON.stringify(ours.components)}`);
  return ['-pix_fmt', subsampling, '-q:v', '8', '-intra_matrix', raster(ours.dqt[y.table]).join(','),
          '-chroma_intra_matrix', raster(ours.dqt[c.table]).join(','), '-huffman', huffman,
          '-threads', String(threads), '-thread_type', 'slice'];
}

// Every way the coding tables of ffmpeg's output differ from ours.
function tableDifferences(ours, theirs) {
  const out = [];
  if (ours.frame !== theirs.frame) out.push(`frame ${ours.frame} vs ${theirs.frame}`);
  ours.components.forEach((o, i) => {
    const t = theirs.components[i];
    if (!t || o.h !== t.h || o.v !== t.v) out.push(`component ${i} sampling differs`);
    if (!t) return;
    const a = ours.dqt[o.table];
    const b = theirs.dqt[t.table];
    const entries = a.map((v, k) => (v === b[k] ? null : `[${k}] ${v} vs ${b[k]}`)).filter(Boolean);
    if (entries.length) out.push(`component ${i} quantization ${entries.join(', ')}`);
  });
  const hk = (t) => Object.keys(t.dht).sort().map((k) => `${k}:${t.dht[k]}`).join(' ');
  if (hk(ours) !== hk(theirs)) out.push('Huffman tables differ');
  return out;
}

// Each build of the module runs in its own Node process (two copies of one
// module cannot share a process: their protobuf registries collide), loaded
// once and asked over IPC for one timed call at a time.
function childMain(module, settle) {
  const mod = require(path.resolve(module));
  setTimeout(() => process.send({ready: true}), settle);
  process.on('message', ({input, output}) => {
    const request = encode('ConvertStereoPhotoRequest', {input_file: input, output_file: output,
                                                         stabilize_heading: true, jpeg_quality: QUALITY});
    const start = process.hrtime.bigint();
    mod.convertStereoPhoto(request, (bytes) => {
      const seconds = Number(process.hrtime.bigint() - start) / 1e9;
      const answer = decode('ConvertStereoPhotoResponse', bytes);
      process.send({seconds, error: answer.status.success ? null : answer.status.error_detail});
    });
  });
}

class Converter {
  constructor(module, settle = 0) {
    this.child = fork(__filename, [`--child=${module}`, `--settle=${settle}`],
                      {stdio: ['ignore', 'ignore', 'ignore', 'ipc'], env: {...process.env, HOME: dir}});
    this.ready = new Promise((resolve) => this.child.once('message', resolve));
  }
  async convert(output) {
    await this.ready;
    return new Promise((resolve, reject) => {
      this.child.once('message', ({seconds, error}) => (error ? reject(new Error(error)) : resolve(seconds)));
      this.child.send({input: file('stereo.jpg'), output});
    });
  }
  close() { this.child.kill(); }
}

// One call in a host of its own that loaded `module` `settle` ms before.
async function convertFirst(module, output) {
  const host = new Converter(module, settleMs);
  try {
    return await host.convert(output);
  } finally {
    host.close();
  }
}

const FILTER = '[0:v][1:v]vstack,v360=input=e:output=e:in_stereo=tb:out_stereo=tb:yaw=-90:interp=linear';
function ffmpeg(settings, output) {
  const start = process.hrtime.bigint();
  run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-i', file('left.jpg'), '-i', file('right.jpg'),
                 '-filter_complex', FILTER, ...settings, output]);
  return Number(process.hrtime.bigint() - start) / 1e9;
}

function psnr(a, b) {
  const out = spawnSync('ffmpeg', ['-nostdin', '-i', a, '-i', b, '-lavfi', 'psnr', '-f', 'null', '-'],
                        {encoding: 'utf8', stdio: ['ignore', 'ignore', 'pipe']}).stderr;
  const m = / average:([\d.inf]+)/.exec(out);
  return m ? m[1] : '?';
}

const sorted = (values) => [...values].sort((a, b) => a - b);
const median = (values) => {
  const s = sorted(values);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const spread = (values) => {
  const s = sorted(values);
  return `min ${s[0].toFixed(3)} max ${s[s.length - 1].toFixed(3)}`;
};
const load = () => os.loadavg().map((l) => l.toFixed(2)).join(' ');

async function main() {
  if (!fs.existsSync(file('stereo.jpg'))) {
    fs.mkdirSync(dir, {recursive: true});
    console.log(`making ${width}x${height} eyes in ${dir} ...`);
    makeFixture();
  }
  const ours = new Converter(modulePath);
  const before = args.baseline ? new Converter(args.baseline) : null;
  const times = {ours: [], ffmpeg: [], baseline: []};
  const startLoad = load();
  try {
    // The first call pays for loading the kernels, as the shell's does once;
    // its output gives the tables ffmpeg is asked to use.
    await ours.convert(file('ours.jpg'));
    if (before) await before.convert(file('baseline.jpg'));
    const ourTables = jpegTables(file('ours.jpg'));
    let settings = jpegSettings(ourTables, 'default');
    ffmpeg(settings, file('ffmpeg.jpg'));
    if (tableDifferences(ourTables, jpegTables(file('ffmpeg.jpg'))).includes('Huffman tables differ')) {
      settings = jpegSettings(ourTables, 'optimal');
      ffmpeg(settings, file('ffmpeg.jpg'));
    }
    const theirTables = jpegTables(file('ffmpeg.jpg'));
    const sizes = [probe(file('ours.jpg')), probe(file('ffmpeg.jpg'))];
    if (sizes[0] !== sizes[1]) throw new Error(`outputs differ (width,height,pix_fmt): ${sizes.join(' vs ')}`);
    const differences = tableDifferences(ourTables, theirTables);
    if (differences.some((d) => !/^component \d quantization \[0\] \d+ vs \d+$/.test(d))) {
      throw new Error(`ffmpeg's JPEG is not coded as ours: ${differences.join('; ')}`);
    }
    const db = psnr(file('ours.jpg'), file('ffmpeg.jpg'));
    if (!(Number(db) >= 25)) throw new Error(`the outputs differ (PSNR ${db} dB): not the same rendering`);
    console.log(`${threads} cores for each; output ${sizes[0]} (ffprobe, both), ` +
                `${fs.statSync(file('ours.jpg')).size} bytes ours, ${fs.statSync(file('ffmpeg.jpg')).size} ffmpeg's; ` +
                `PSNR between them ${Number(db).toFixed(2)} dB`);
    console.log(`JPEG coding: ${ourTables.frame}, Huffman ${settings[settings.indexOf('-huffman') + 1]} ` +
                `(same tables), restart interval ours ${ourTables.restart} ffmpeg ${theirTables.restart}; ` +
                `quantization the same but ${differences.length ? differences.join('; ') : 'nothing'}`);
    console.log(`ffmpeg ${FILTER} ${settings.join(' ').replace(/_matrix [\d,]+/g, '_matrix <ours>')}`);

    for (let i = 0; i < runs; ++i) {
      const kinds = [
        ['ours', () => (firstCall ? convertFirst(modulePath, file('ours.jpg')) : ours.convert(file('ours.jpg')))],
        ['ffmpeg', async () => ffmpeg(settings, file('ffmpeg.jpg'))],
        ...(before ? [['baseline', () => (firstCall ? convertFirst(args.baseline, file('baseline.jpg'))
                                                    : before.convert(file('baseline.jpg')))]] : []),
      ];
      if (i % 2) kinds.reverse();
      const line = [];
      for (const [name, go] of kinds) {
        times[name].push(await go());
        line.push(`${name} ${times[name][i].toFixed(3)}`);
      }
      console.log(`run ${i + 1} (load ${load()}): ${line.join(', ')}; ours / ffmpeg ` +
                  `${(times.ours[i] / times.ffmpeg[i]).toFixed(3)}`);
    }
  } finally {
    ours.close();
    if (before) before.close();
  }
  const ratios = times.ours.map((t, i) => t / times.ffmpeg[i]);
  console.log(`1-min, 5-min, 15-min load at start ${startLoad}, at end ${load()}; ${runs} interleaved runs, ` +
              `seconds, ${width}x${height} eyes to ${width}x${2 * height} over-under`);
  if (firstCall) console.log(`ours: each a fresh host's first call, ${settleMs} ms after its load`);
  console.log(`photo convertStereoPhoto via Node: median ${median(times.ours).toFixed(3)} s (${spread(times.ours)})`);
  console.log(`photo ffmpeg vstack+v360+JPEG:     median ${median(times.ffmpeg).toFixed(3)} s (${spread(times.ffmpeg)})`);
  console.log(`photo ratio ours / ffmpeg:         ${(median(times.ours) / median(times.ffmpeg)).toFixed(3)} ` +
              `(of the medians; per run median ${median(ratios).toFixed(3)}, ${spread(ratios)})`);
  if (before) {
    console.log(`photo baseline module via Node:    median ${median(times.baseline).toFixed(3)} s ` +
                `(${spread(times.baseline)}); ours / baseline ` +
                `${(median(times.ours) / median(times.baseline)).toFixed(3)}`);
  }
}

if (args.child) {
  childMain(args.child, Number(args.settle || 0));
} else {
  main().catch((error) => {
    console.error(error);
    process.exitCode = 1;
  }).finally(() => {
    if (!keep) fs.rmSync(dir, {recursive: true, force: true});
  });
}
