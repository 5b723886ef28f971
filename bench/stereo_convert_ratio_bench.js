'use strict';
// The stereo conversion through the Node module against the limit a user can
// reproduce with ffmpeg alone, in one run:
//   node   addTranscodeJob as the desktop shell calls it (bench/stereo_convert_node.js,
//          a fresh Node process each time: the module spawns its job process):
//          a 3840x1920, 150-frame side-by-side clip of two 180-degree eyes to a
//          3840x3840 top-bottom pair of full panoramas, H.264 at the standard
//          quality (x264 "ultrafast", CRF 23)
//   x264   ffmpeg -f rawvideo ... -c:v libx264 -preset ultrafast -crf 23: x264
//          alone on the engine's own 150 output frames, read raw from /dev/shm
//          (decoded once, before the timing)
//   v360   ffmpeg's v360 filter and libx264 on the same work, from the clip
// The three alternate within each repetition (LATHE_BENCH_REPS, default 5),
// the order rotating; medians are compared. The load average is printed beside
// each repetition: the machine may not be ours alone.
//
// Before any figure, every output is checked with ffprobe (size, frame count,
// rate, codec, profile, pixel format; the colour range of the Node outputs)
// and the x264 settings the encoders wrote into their streams are compared
// (all but the thread counts).
// The md5 of the Node output's encoded video packets and of its decoded
// frames are printed, so that a change to the engine can be shown to leave
// the output as it was.
//
//   LATHE_BINARY_DIR=build node bench/stereo_convert_ratio_bench.js
// LATHE_BENCH_FRAMES changes the clip's length; LATHE_BENCH_KEEP=1 keeps the
// scratch folder (its path is printed). LATHE_BENCH_OTHER_BUILD=<build folder>
// adds a fourth kind, "other": the same Node conversion with the module of
// another build (an older commit's, say), interleaved with the rest, for a
// before-and-after in one run; its output is checked like the others.
// LATHE_BENCH_CPUS=0-3 runs every kind confined to those cores (taskset), as on
// a smaller machine: the engine sizes its pools from the cores it may use.
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {execFileSync} = require('node:child_process');

const {repoDir, binaryDir} = require('../js/support/lathe');

const FRAMES = Number(process.env.LATHE_BENCH_FRAMES || 150);
const REPS = Math.max(1, Number(process.env.LATHE_BENCH_REPS || 5));
const SIZE = 3840;
const V360 = `v360=input=hequirect:output=e:in_stereo=sbs:out_stereo=tb:interp=linear:w=${SIZE}:h=${SIZE / 2}`;

const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;
const CPUS = process.env.LATHE_BENCH_CPUS;
// A command, confined to LATHE_BENCH_CPUS when that is set.
const confined = (file, args) => (CPUS ? ['taskset', ['-c', CPUS, file, ...args]] : [file, args]);
const ffmpeg = (args) => execFileSync(...confined('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args]),
                                      {stdio: ['ignore', 'ignore', 'inherit']});

// The conversion through the module: the seconds from addTranscodeJob to the
// completed status as the script measured them, and the whole child's.
function node(dir, input, output, build = binaryDir) {
  const start = process.hrtime.bigint();
  const out = execFileSync(...confined(process.execPath, [path.join(repoDir, 'bench', 'stereo_convert_node.js'),
                                                          input, output, String(SIZE), String(SIZE)]),
                           {encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'],
                            env: {...process.env, HOME: dir, LATHE_SOURCE_DIR: repoDir,
                                  LATHE_BINARY_DIR: build}});
  const whole = seconds(start);
  const result = JSON.parse(out.trim().split('\n').pop());
  return {seconds: result.seconds, whole, cpu: result.cpu};
}

function timed(args) {
  const start = process.hrtime.bigint();
  ffmpeg(args);
  const s = seconds(start);
  return {seconds: s, whole: s};
}

function probe(file) {
  const [s] = JSON.parse(execFileSync('ffprobe', [
    '-v', 'error', '-select_streams', 'v:0', '-count_packets', '-show_entries',
    'stream=codec_name,profile,pix_fmt,width,height,r_frame_rate,color_range,nb_read_packets',
    '-of', 'json', file], {encoding: 'utf8'})).streams;
  return s;
}

// The settings x264 writes into the stream's first SEI, without the thread
// counts (each tool picks its own for this machine).
function x264Settings(file) {
  const fd = fs.openSync(file, 'r');
  const head = Buffer.alloc(1 << 20);
  const n = fs.readSync(fd, head, 0, head.length, 0);
  fs.closeSync(fd);
  const text = head.subarray(0, n).toString('latin1');
  const match = /x264 - core \d+[^\0]*? - options: ([^\0]*)/.exec(text);
  if (!match) return null;
  return match[1].split(' ').filter((o) => !/^(threads|lookahead_threads|sliced_threads)=/.test(o)).join(' ');
}

function check(who, file, expected) {
  const got = probe(file);
  for (const key of Object.keys(expected)) {
    if (String(got[key]) !== String(expected[key])) {
      throw new Error(`${who}: ${key} is ${got[key]}, not ${expected[key]}: not the same work`);
    }
  }
  return got;
}

function md5Of(args) {
  return crypto.createHash('md5').update(execFileSync('ffmpeg', ['-nostdin', '-v', 'error', ...args],
                                                       {maxBuffer: 1 << 26})).digest('hex');
}

function md5OfFile(file) {
  const hash = crypto.createHash('md5');
  const chunk = Buffer.alloc(1 << 24);
  const fd = fs.openSync(file, 'r');
  for (let n; (n = fs.readSync(fd, chunk, 0, chunk.length, null)) > 0;) hash.update(chunk.subarray(0, n));
  fs.closeSync(fd);
  return hash.digest('hex');
}

function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'stereo_convert_ratio.'));
  const raw = `/dev/shm/stereo_convert_ratio.${process.pid}.yuv`;
  try {
    const input = path.join(dir, 'in.mp4');
    // Two 1920x1920 eyes side by side, the right one mirrored so the halves
    // differ; a key frame every second as cameras write them.
    ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=1920x1920:rate=30', '-filter_complex',
            '[0:v]split[l][r];[r]hflip[rf];[l][rf]hstack', '-frames:v', String(FRAMES),
            '-c:v', 'libx264', '-preset', 'veryfast', '-g', '30', '-pix_fmt', 'yuv420p', input]);
    console.log(`${os.cpus().length} hardware threads${CPUS ? `, every run confined to cores ${CPUS}` : ''}; ` +
                `load average at start: ${load()}`);

    // The engine's own frames, from a first (untimed) conversion.
    const first = path.join(dir, 'first.mp4');
    node(dir, input, first);
    const expected = probe(first);
    const want = {width: SIZE, height: SIZE, codec_name: 'h264', nb_read_packets: FRAMES};
    for (const key of Object.keys(want)) {
      if (String(expected[key]) !== String(want[key])) {
        throw new Error(`the Node conversion wrote ${key} ${expected[key]}, not ${want[key]}`);
      }
    }
    ffmpeg(['-i', first, '-f', 'rawvideo', '-pix_fmt', 'yuv420p', raw]);
    const settings = x264Settings(first);
    if (!settings) throw new Error('the Node output carries no x264 settings to compare');
    console.log(`Node output: ${expected.width}x${expected.height} ${expected.codec_name} ` +
                `${expected.profile} ${expected.pix_fmt} ${expected.color_range} ${expected.r_frame_rate}, ` +
                `${expected.nb_read_packets} frames`);
    console.log(`  md5 of its video packets ${md5Of(['-i', first, '-map', '0:v', '-c', 'copy', '-f', 'framemd5', '-'])}, ` +
                `of its decoded frames ${md5OfFile(raw)}`);
    console.log(`  x264 settings: ${settings}`);

    const same = {width: SIZE, height: SIZE, codec_name: 'h264', profile: expected.profile,
                  pix_fmt: expected.pix_fmt, r_frame_rate: expected.r_frame_rate, nb_read_packets: FRAMES};
    const kinds = {
      node: () => node(dir, input, path.join(dir, 'node.mp4')),
      x264: () => timed(['-f', 'rawvideo', '-pix_fmt', 'yuv420p', '-s', `${SIZE}x${SIZE}`,
                         '-r', expected.r_frame_rate, '-i', raw, '-c:v', 'libx264', '-preset', 'ultrafast',
                         '-crf', '23', path.join(dir, 'x264.mp4')]),
      v360: () => timed(['-i', input, '-vf', V360, '-c:v', 'libx264', '-preset', 'ultrafast', '-crf', '23',
                         path.join(dir, 'v360.mp4')]),
    };
    const other = process.env.LATHE_BENCH_OTHER_BUILD;
    if (other) kinds.other = () => node(dir, input, path.join(dir, 'other.mp4'), path.resolve(other));
    // Writing and hashing the raw frames leaves the kernel reclaiming memory;
    // the first conversion after it was always the slowest of a run. One more
    // untimed one takes that.
    node(dir, input, path.join(dir, 'settle.mp4'));
    const names = Object.keys(kinds);
    const runs = Object.fromEntries(names.map((name) => [name, []]));
    const wholes = Object.fromEntries(names.map((name) => [name, []]));
    for (let i = 0; i < REPS; ++i) {
      const order = names.map((_, k) => names[(i + k) % names.length]);
      const line = [];
      for (const name of order) {
        const r = kinds[name]();
        runs[name].push(r.seconds);
        wholes[name].push(r.whole);
        line.push(`${name} ${r.seconds.toFixed(2)} s` + (r.cpu !== undefined ? ` (process ${r.whole.toFixed(2)} s)` : ''));
      }
      const n = runs.node[i];
      console.log(`repetition ${i + 1} (load ${load()}): ${line.join(', ')}; node / x264 ${(n / runs.x264[i]).toFixed(3)}, ` +
                  `node / v360 ${(n / runs.v360[i]).toFixed(3)}`);
      if (i === 0) {
        check('the Node conversion', path.join(dir, 'node.mp4'), {...same, color_range: expected.color_range});
        check('x264 alone', path.join(dir, 'x264.mp4'), same);
        check('v360', path.join(dir, 'v360.mp4'), same);
        if (other) {
          check('the other build', path.join(dir, 'other.mp4'), {...same, color_range: expected.color_range});
          const packets = (file) => md5Of(['-i', path.join(dir, file), '-map', '0:v', '-c', 'copy', '-f', 'framemd5', '-']);
          console.log(`  the two builds' video packets are ${packets('node.mp4') === packets('other.mp4') ? 'the same' : 'NOT the same'}`);
        }
        for (const [who, file] of [['x264 alone', 'x264.mp4'], ['v360', 'v360.mp4']]) {
          const theirs = x264Settings(path.join(dir, file));
          if (theirs !== settings) throw new Error(`${who} encoded with other settings: ${theirs}`);
        }
      }
    }
    const n = median(runs.node);
    const x = median(runs.x264);
    const v = median(runs.v360);
    console.log(`\nstereo conversion 3840x1920 sbs -> 3840x3840 tb, ${FRAMES} frames, x264 ultrafast crf 23 ` +
                `(sizes, frame counts and x264 settings checked), medians of ${REPS}:`);
    console.log(`  through Node ${n.toFixed(2)} s (the Node process whole ${median(wholes.node).toFixed(2)} s), ` +
                `x264 alone on the engine's frames ${x.toFixed(2)} s, v360 ${v.toFixed(2)} s`);
    console.log(`  node / x264 alone ${(n / x).toFixed(3)}, node / v360 ${(n / v).toFixed(3)}; ` +
                `ratios per repetition node / x264: ${runs.node.map((t, i) => (t / runs.x264[i]).toFixed(3)).join(' ')}`);
    if (other) {
      const o = median(runs.other);
      console.log(`  other build ${o.toFixed(2)} s: other / x264 alone ${(o / x).toFixed(3)}, other / v360 ${(o / v).toFixed(3)}, ` +
                  `node / other ${(n / o).toFixed(3)}; per repetition other / x264: ` +
                  `${runs.other.map((t, i) => (t / runs.x264[i]).toFixed(3)).join(' ')}`);
    }
    console.log(`load average at end: ${load()}`);
  } finally {
    fs.rmSync(raw, {force: true});
    if (process.env.LATHE_BENCH_KEEP === '1') {
      console.log(`kept ${dir}`);
    } else {
      fs.rmSync(dir, {recursive: true, force: true});
    }
  }
}

main();
