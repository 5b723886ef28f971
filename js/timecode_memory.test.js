'use strict';
// A clip with a timecode track converts in the memory the same clip takes
// without it, and keeps its timecode. The muxer interleaves the streams it
// writes by time, holding each packet until every stream has one at least as
// late; copied, a timecode track's one sample kept it holding every encoded
// frame up to its interleave limit (10 s of DNxHR: gigabytes at 4K). The job
// process's peak resident memory (the kernel's high-water mark, VmHWM) is
// read until the process exits, for the same conversion with and without
// the track.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const {execFileSync} = require('node:child_process');

const {loadInTempHome, jobsOf, transcodeAlone, dnxhrScaleRequest: request, mp4Boxes: boxes} = require('./support/lathe');

const {mod, dir, file} = loadInTempHome(test, 'lathe-timecode-memory-');
const {transcodeMeasured} = jobsOf(mod);

const TIMECODE = '01:00:00;00';

const clip = (name, args) => {
  execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args, file(name)]);
  return file(name);
};
// `seconds` of a small NTSC-rate picture, which the conversion scales up to
// the size it encodes: decoding stays cheap.
const ntsc = (seconds) => ['-f', 'lavfi', '-i', `testsrc2=duration=${seconds}:size=256x256:rate=30000/1001`,
                           '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p'];

// The movie box alone, read from a file too large to read whole.
function movieBox(p) {
  const fd = fs.openSync(p, 'r');
  try {
    const size = fs.fstatSync(fd).size;
    const header = Buffer.alloc(16);
    for (let at = 0; at + 8 <= size;) {
      fs.readSync(fd, header, 0, 16, at);
      let length = header.readUInt32BE(0);
      if (length === 1) length = Number(header.readBigUInt64BE(8));
      if (length === 0) length = size - at;
      if (length < 8) break;
      if (header.toString('latin1', 4, 8) === 'moov') {
        const moov = Buffer.alloc(length);
        fs.readSync(fd, moov, 0, length, at);
        return moov;
      }
      at += length;
    }
  } finally {
    fs.closeSync(fd);
  }
  assert.fail(`${p} has no movie box`);
}

// The flags of every timecode track's sample entry (bit 0: drop frame).
function timecodeFlags(p) {
  const buf = movieBox(p);
  const child = (box, type) => box && boxes(buf, box.payload, box.at + box.size).find((b) => b.type === type);
  const moov = boxes(buf)[0];
  return boxes(buf, moov.payload, moov.at + moov.size).filter((b) => b.type === 'trak').flatMap((trak) => {
    const mdia = child(trak, 'mdia');
    if (buf.toString('latin1', child(mdia, 'hdlr').payload + 8, child(mdia, 'hdlr').payload + 12) !== 'tmcd') return [];
    const stsd = child(child(child(mdia, 'minf'), 'stbl'), 'stsd');
    // The entry follows the version, flags and count; its flags follow its
    // header, 6 reserved bytes, the data reference index and 4 reserved.
    return [buf.readUInt32BE(stsd.payload + 8 + 8 + 12)];
  });
}

// Each stream's codec tag, timecode tag and packet count (a DNxHR packet is
// a frame), as ffprobe reads them.
const streams = (p) => JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-count_packets', '-show_entries',
                                                          'stream=codec_tag_string,nb_read_packets:stream_tags=timecode',
                                                          '-of', 'json', p], {encoding: 'utf8'})).streams
    .map((s) => [s.codec_tag_string, s.tags && s.tags.timecode, Number(s.nb_read_packets)]);

test('a timecode track costs a conversion no memory, and its drop-frame start is kept', async () => {
  // 12 s: past the muxer's interleave limit, so that a hold would reach it.
  // Before the track was written anew: 99 MB without it, 234 MB with it.
  const SIZE = 1024;
  const frames = Math.round(12 * 30000 / 1001);
  const plain = clip('plain.mov', ntsc(12));
  const timecoded = clip('timecoded.mov', [...ntsc(12), '-timecode', TIMECODE]);
  assert.deepEqual(streams(timecoded), [['avc1', TIMECODE, frames], ['tmcd', TIMECODE, 1]], 'the fixture');
  assert.deepEqual(timecodeFlags(timecoded), [1], 'the fixture is drop frame');
  const peaks = {};
  for (const [name, input, want] of [
    ['without a timecode track', plain, [['AVdh', undefined, frames]]],
    ['with a timecode track', timecoded, [['AVdh', TIMECODE, frames], ['tmcd', TIMECODE, 1]]],
  ]) {
    const output = file('out.mov');
    const {job, peak} = await transcodeMeasured(request(input, output, SIZE));
    assert.equal(job.job_status, 'STATUS_COMPLETED', `${name}: ${JSON.stringify(job)}`);
    assert.deepEqual(streams(output), want, name);
    assert.deepEqual(timecodeFlags(output), want.length > 1 ? [1] : [], `${name}: the timecode entry's flags`);
    peaks[name] = peak;
    fs.rmSync(output);
  }
  const ratio = peaks['with a timecode track'] / peaks['without a timecode track'];
  assert.ok(ratio <= 1.3, `peak resident memory ${JSON.stringify(peaks)} kB: ${ratio.toFixed(2)} times`);
});

test('a conversion in the engine\'s own process keeps the drop-frame timecode too', () => {
  const input = clip('short.mov', [...ntsc(1), '-timecode', TIMECODE]);
  const output = file('alone.mov');
  const job = transcodeAlone(dir, request(input, output, 256));
  assert.equal(job.job_status, 'STATUS_COMPLETED', JSON.stringify(job));
  assert.match(job.log, /the conversion runs in the engine's own process/);
  assert.deepEqual(streams(output), [['AVdh', TIMECODE, 30], ['tmcd', TIMECODE, 1]]);
  assert.deepEqual(timecodeFlags(output), [1]);
});
