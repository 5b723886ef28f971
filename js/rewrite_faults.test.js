'use strict';
// A disk that fills in the rewrite after the encode: the camera-motion
// samples carried over from the source into a .mov, or the spherical boxes
// injected into an .mp4. The output goes to an 8 MB tmpfs filled so that
// the encoded file fits but the finished one does not (a few pages short of
// what it needs, found by a first run elsewhere). The job must end FAILED
// with the write error, through the job process and the in-host fallback;
// where nothing was at the output's name before, what is left there opens
// with every frame, one movie box and no box past its end; where an
// earlier export was there, it is left as it was.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const {spawnSync} = require('node:child_process');

const {addCammTrackTool, conversionRoads, loadInTempHome, mp4Boxes, run, clipWriter, clipParts, jobsOf,
       transcodeAlone, userFilesHost} = require('./support/lathe');

const {mod, dir, file} = loadInTempHome(test, 'lathe-rewrite-faults-');
const {transcode} = jobsOf(mod);
const ffmpeg = clipWriter(file);
const {x264, tone, reproject} = clipParts;
const kPage = 4096;
const state = {disk: undefined};

// Mounts an 8 MB tmpfs at a new folder; no folder (but the reason) where
// this process may not mount. Unmounted and removed after the file's tests.
function smallDisk() {
  const where = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'lathe-small-disk-'));
  const mounted = spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=8m', 'tmpfs', where], {encoding: 'utf8'});
  if (mounted.status !== 0) {
    fs.rmdirSync(where);
    return {where: null, why: (mounted.stderr || String(mounted.error || '')).trim().split('\n')[0]};
  }
  return {where};
}
test.after(() => {
  if (!state.disk || !state.disk.where) return;
  spawnSync('umount', [state.disk.where]);
  fs.rmdirSync(state.disk.where);
});

const request = (input, output) => ({
  input_video_paths: [input], output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
  frame_processor_options: reproject,
  encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264', video_quality_profile: 'CODEC_QUALITY_PROFILE_LOW'}});

const viaJobProcess = (input, output) => transcode(request(input, output));
const inHost = async (input, output) => transcodeAlone(dir, request(input, output));
const modes = [['job process', viaJobProcess], ['in-host fallback', inHost]];

const md5 = (p) => crypto.createHash('md5').update(fs.readFileSync(p)).digest('hex');
const pages = (bytes) => Math.ceil(bytes / kPage);
const freeBytes = (where) => {
  const s = fs.statfsSync(where);
  return s.bavail * s.bsize;
};

// A finished conversion's size, and how much the rewrite after the encode
// added to it: the boxes the spherical injection puts into the first video
// track (st3d, sv3d in its sample entry, the version-1 uuid box).
function injected(p) {
  const buf = fs.readFileSync(p);
  const inside = (box) => mp4Boxes(buf, box.payload, box.at + box.size);
  const moov = mp4Boxes(buf).find((b) => b.type === 'moov');
  const trak = inside(moov).filter((b) => b.type === 'trak').find((t) => {
    const hdlr = inside(inside(t).find((b) => b.type === 'mdia')).find((b) => b.type === 'hdlr');
    return buf.toString('latin1', hdlr.payload + 8, hdlr.payload + 12) === 'vide';
  });
  let added = inside(trak).filter((b) => b.type === 'uuid').reduce((n, b) => n + b.size, 0);
  const mdia = inside(trak).find((b) => b.type === 'mdia');
  const stbl = inside(inside(mdia).find((b) => b.type === 'minf')).find((b) => b.type === 'stbl');
  const stsd = inside(stbl).find((b) => b.type === 'stsd');
  const entry = mp4Boxes(buf, stsd.payload + 8, stsd.at + stsd.size)[0];
  // A visual sample entry's boxes follow its 78 bytes of fields.
  for (const b of mp4Boxes(buf, entry.payload + 78, entry.at + entry.size)) {
    if (b.type === 'st3d' || b.type === 'sv3d') added += b.size;
  }
  return added;
}

// What a failed job may leave at an output's name where nothing was before:
// nothing, or a file that opens with every frame, whose boxes end where it
// ends, with one movie box.
function assertPlayableOrAbsent(p, n) {
  if (!fs.existsSync(p)) return;
  const buf = fs.readFileSync(p);
  const top = mp4Boxes(buf);
  const end = top.length ? top[top.length - 1].at + top[top.length - 1].size : 0;
  assert.equal(end, buf.length, `the boxes of ${p} end where it ends`);
  assert.equal(top.filter((b) => b.type === 'moov').length, 1, `${p} holds one movie box`);
  assert.equal(frames(p), n);
}

// The number of frames ffprobe reads from the first video stream; it fails
// on a file libavformat cannot open.
function frames(p) {
  const probed = spawnSync('ffprobe', ['-v', 'error', '-count_frames', '-select_streams', 'v:0', '-show_entries',
                                       'stream=nb_read_frames', '-of', 'json', p], {encoding: 'utf8'});
  assert.equal(probed.status, 0, `ffprobe opens ${p}: ${probed.stderr}`);
  return JSON.parse(probed.stdout).streams[0].nb_read_frames;
}

// The two rewrites after the encode. `clip(i)` makes the i-th candidate
// source; `short` is how many pages short of the finished file the disk is
// left (for the .mov, 8 fails in the samples, 2 in the movie box's rewrite
// after them); `error` what the job's message must say.
const cases = [
  {name: 'camera-motion samples into .mov', ext: '.mov', short: [2, 8],
   error: /Failed to write the camera-motion (samples|track) into .*No space left on device/,
   clip: (i) => {
     const p = ffmpeg(`camm_${i}.mov`, ['-f', 'lavfi', '-i', `testsrc=duration=0.4:size=320x160:rate=25`, ...tone,
                                       ...x264, '-c:a', 'aac', '-movflags', '+faststart']);
     // Some tens of kilobytes of samples: the rewrite needs pages the
     // encode does not.
     run(addCammTrackTool, [p, '3000']);
     return p;
   }},
  {name: 'spherical boxes into .mp4', ext: '.mp4', short: [1],
   error: /inject spherical metadata after transcode.*No space left on device/,
   // The injection adds about a kilobyte: of a few clips one whose finished
   // file takes a page more than its encoded one is taken.
   clip: (i) => ffmpeg(`plain_${i}.mp4`, ['-f', 'lavfi', '-i', `testsrc=duration=${(0.4 + 0.04 * i).toFixed(2)}:size=320x160:rate=25`,
                                           ...x264])},
];

// The source, the finished size and the number of frames, measured by a
// conversion outside the small disk.
async function measure(c) {
  for (let i = 0; i < 6; ++i) {
    const source = c.clip(i);
    const reference = file(`reference_${i}${c.ext}`);
    const s = await viaJobProcess(source, reference);
    assert.equal(s.job_status, 'STATUS_COMPLETED', s.status && s.status.error_detail);
    const size = fs.statSync(reference).size;
    const encoded = size - injected(reference);
    // The .mov rewrite adds far more than a page; the .mp4 one must cross one.
    if (c.ext === '.mov' || pages(encoded) < pages(size)) {
      return {source, reference, size, frames: frames(reference)};
    }
  }
  assert.fail('no candidate clip needs a page more after its encode');
}

// Runs `convert` into `output` on `disk` filled to leave `short` pages less
// than `size` needs, after `before()` set up what the output's name holds.
async function runShort(disk, convert, source, output, size, short, before) {
  for (const name of fs.readdirSync(disk)) fs.rmSync(path.join(disk, name), {force: true});
  before();
  const filler = path.join(disk, 'filler');
  const want = (pages(size) - short) * kPage;
  const extra = freeBytes(disk) - want;
  assert.ok(extra >= 0, 'the disk has room for the finished file');
  fs.writeFileSync(filler, Buffer.alloc(extra));
  assert.equal(freeBytes(disk), want, 'the disk is filled as planned');
  const s = await convert(source, output);
  const left = fs.readdirSync(disk).filter((n) => n !== 'filler').sort();
  fs.rmSync(filler);
  return {s, left};
}

function diskOrSkip(t) {
  if (state.disk === undefined) state.disk = smallDisk();
  if (!state.disk.where) {
    t.skip(`cannot mount a tmpfs here: ${state.disk.why}`);
    return null;
  }
  return state.disk.where;
}

for (const c of cases) {
  let measured = null;
  const measuredOnce = async () => (measured = measured || await measure(c));

  test(`a full disk in the rewrite after the encode (${c.name}) fails the job and leaves a playable file or none`, async (t) => {
    const disk = diskOrSkip(t);
    if (!disk) return;
    const {source, size, frames: n} = await measuredOnce();
    for (const [mode, convert] of modes) {
      const output = path.join(disk, `out${c.ext}`);
      let rewriteFailures = 0;
      for (const short of c.short) {
        const {s, left} = await runShort(disk, convert, source, output, size, short, () => {});
        if (s.job_status === 'STATUS_FAILED' && c.error.test(s.status.error_detail)) {
          ++rewriteFailures;
          // The rewrite reaches the file through the job's descriptors; the
          // message names the user's paths.
          assert.doesNotMatch(s.status.error_detail, /\/proc\/|partial-/, mode);
          if (c.ext === '.mov') assert.ok(s.status.error_detail.includes(`into ${output}: `), `${mode}: ${s.status.error_detail}`);
          assertPlayableOrAbsent(output, n);
          assert.deepEqual(left, fs.existsSync(output) ? [path.basename(output)] : [],
                           `${mode}: nothing hidden is left beside the output`);
        }
      }
      assert.ok(rewriteFailures > 0, `${mode}: some filling fails the job in its rewrite`);
    }
  });

  test(`a full disk in the rewrite after the encode (${c.name}) leaves an earlier export as it was`,
       async (t) => {
    const disk = diskOrSkip(t);
    if (!disk) return;
    // A complete export of the same clip.
    const {source, reference: earlier, size} = await measuredOnce();
    const sum = md5(earlier);
    for (const [mode, convert] of modes) {
      const output = path.join(disk, `out${c.ext}`);
      let rewriteFailures = 0;
      for (const short of c.short) {
        const {s, left} = await runShort(disk, convert, source, output, size, short,
                                         () => fs.copyFileSync(earlier, output));
        if (s.job_status === 'STATUS_FAILED' && c.error.test(s.status.error_detail)) {
          ++rewriteFailures;
          assert.doesNotMatch(s.status.error_detail, /\/proc\/|partial-/, mode);
          assert.equal(md5(output), sum, `${mode}: the earlier export is unchanged`);
          assert.deepEqual(left, [path.basename(output)], `${mode}: no file is left beside it`);
        }
      }
      assert.ok(rewriteFailures > 0, `${mode}: some filling fails the job in its rewrite`);
    }
  });
}

// An injection into the file itself on a full disk: the job fails with the
// write error and the file is left as it was, its bytes and its
// modification time (as a copy would leave it), through the job process and
// the in-host fallback.
test('a full disk in an injection in place leaves the file as it was, its modification time included', (t) => {
  const disk = diskOrSkip(t);
  if (!disk) return;
  // A minute with sound: a movie box larger than a page, so that the slack
  // of the file's last page cannot take the new one.
  const clip = ffmpeg('in_place_full.mp4', ['-f', 'lavfi', '-i', 'testsrc=duration=60:size=160x80:rate=25',
                                            '-f', 'lavfi', '-i', 'sine=duration=60', ...x264, '-c:a', 'aac']);
  const moov = mp4Boxes(fs.readFileSync(clip)).find((b) => b.type === 'moov');
  assert.ok(moov.size > kPage, `the movie box takes more than a page (${moov.size} bytes)`);
  for (const road of conversionRoads(dir)) {
    for (const name of fs.readdirSync(disk)) fs.rmSync(path.join(disk, name), {force: true});
    const p = path.join(disk, 'clip.mp4');
    fs.copyFileSync(clip, p);
    // A time no write of this test can fall on.
    fs.utimesSync(p, new Date('2001-02-03T04:05:06Z'), new Date('2001-02-03T04:05:06.789Z'));
    const before = {md5: md5(p), mtime: fs.statSync(p, {bigint: true}).mtimeNs};
    const filler = path.join(disk, 'filler');
    fs.writeFileSync(filler, Buffer.alloc(freeBytes(disk)));
    assert.equal(freeBytes(disk), 0, 'the disk is full');
    const {answers} = userFilesHost(dir, road, [{op: 'inject', request: {
      input_video_path: p, output_video_path: p,
      projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'}}}]);
    fs.rmSync(filler);
    assert.equal(answers[0].job_status, 'STATUS_FAILED', `${road.name}: ${JSON.stringify(answers[0])}`);
    assert.match(answers[0].status.error_detail, /No space left on device/, road.name);
    assert.equal(md5(p), before.md5, `${road.name}: the bytes are as they were`);
    assert.equal(fs.statSync(p, {bigint: true}).mtimeNs, before.mtime, `${road.name}: the modification time is as it was`);
    assert.deepEqual(fs.readdirSync(disk), ['clip.mp4'], `${road.name}: nothing is left beside the file`);
  }
});
