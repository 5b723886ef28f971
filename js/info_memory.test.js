'use strict';
// The memory a call uses is returned when it ends: getVideoInfo of a small
// file with hundreds of video tracks has ffmpeg open and probe each of them,
// and the host (this process) must not keep what that took. Judged by the
// host's resident memory before and after, with a generous bound.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');

const {decode, encode, loadInTempHome, run} = require('./support/lathe');

const {mod, file} = loadInTempHome(test, 'lathe-info-memory-');

const info = (p) => new Promise((resolve) => mod.getVideoInfo(
    encode('GetVideoInfoRequest', {input_video_path: p}), (bytes) => resolve(decode('GetVideoInfoResponse', bytes))));
const rssMb = () => Number(/^VmRSS:\s+(\d+) kB$/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) / 1024;

test('getVideoInfo of a file with 500 video tracks leaves the host near the memory it had', async () => {
  const ffmpeg = (args) => run('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args]);
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=duration=0.2:size=64x32:rate=10', '-c:v', 'libx264', '-pix_fmt', 'yuv420p',
          file('one.mp4')]);
  ffmpeg(['-i', file('one.mp4'), ...Array(500).fill(['-map', '0:v']).flat(), '-c', 'copy', file('many.mp4')]);
  assert.equal(run('ffprobe', ['-v', 'error', '-show_entries', 'format=nb_streams', '-of', 'csv=p=0', file('many.mp4')])
      .trim(), '500');
  // Each call at a path of its own: an answer kept for a path would hide the
  // probe behind it.
  const copies = [1, 2].map((i) => {
    fs.copyFileSync(file('many.mp4'), file(`many${i}.mp4`));
    return file(`many${i}.mp4`);
  });
  // The pool's threads and the libraries' own first allocations come with the
  // first call of any size.
  const small = await info(file('one.mp4'));
  assert.equal(small.status.success, true, JSON.stringify(small));
  const before = rssMb();
  for (const p of copies) {
    const answer = await info(p);
    assert.equal(answer.status.success, true, JSON.stringify(answer.status));
    assert.equal(answer.video_info.width, 64);
  }
  const after = rssMb();
  assert.ok(after - before < 60, `resident memory ${before.toFixed(0)} MB before, ${after.toFixed(0)} MB after`);
});
