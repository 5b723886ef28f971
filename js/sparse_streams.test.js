'use strict';
// A copied stream with one or a few packets costs a conversion no memory, and
// reaches the output whole. A muxer that writes the streams in time order
// waits for such a stream's next packet up to its interleave limit (10 s),
// holding every encoded frame meanwhile: gigabytes of DNxHR at 4K.
// Each clip here is converted to DNxHR HQ through the job process, whose
// peak resident memory (VmHWM) is compared with that of the same video
// without the stream; the streams are judged by ffprobe and ffmpeg against
// ffmpeg's own copy of the input (`-map 0 -c copy`).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const crypto = require('node:crypto');

const {loadInTempHome, jobsOf, transcodeAlone, dnxhrScaleRequest: request, clipWriter, clipParts, run} =
    require('./support/lathe');

const {mod, dir, file} = loadInTempHome(test, 'lathe-sparse-streams-');
const {transcodeMeasured} = jobsOf(mod);
const clip = clipWriter(file);

// 8 s of a small picture, which the conversion scales up to the size it
// encodes (decoding stays cheap): shorter than the muxer's 10-s limit, so
// that a hold would keep every frame to the end.
const SECONDS = 8;
const SIZE = 1024;
const video = (seconds) => ['-f', 'lavfi', '-i', `testsrc2=duration=${seconds}:size=256x256:rate=30`];

const CUE = 'A single cue';
const SRT = `1\n00:00:01,000 --> 00:00:02,500\n${CUE}\n`;
// ffmpeg's raw "data" demuxer reads up to 1024 bytes as one packet.
const DATA = Buffer.from(Array.from({length: 1000}, (_, i) => (i * 7 + 3) & 0xff));
const DATA_MD5 = `MD5=${crypto.createHash('md5').update(DATA).digest('hex')}\n`;

// Each stream as ffprobe reads it: type, codec, tag, packets, and the tags
// that say what it is (language, handler, timecode).
const streams = (p) => JSON.parse(run('ffprobe', ['-v', 'error', '-count_packets', '-show_entries',
                                                 'stream=codec_type,codec_name,codec_tag_string,nb_read_packets:' +
                                                 'stream_tags=language,handler_name,timecode', '-of', 'json', p])).streams
    .map((s) => ({type: s.codec_type, codec: s.codec_name, tag: s.codec_tag_string, packets: Number(s.nb_read_packets),
                  tags: s.tags || {}}));

// One kind of stream's packets as ffmpeg reads them, with their times in
// seconds: the times of a packet do not depend on the time base its file
// keeps them in.
const packets = (p, which) => run('ffprobe', ['-v', 'error', '-select_streams', which, '-show_entries',
                                              'packet=pts_time,dts_time,duration_time,size', '-of', 'csv=p=0', p]);
const packetMd5 = (p, which) => run('ffmpeg', ['-nostdin', '-v', 'error', '-i', p, '-map', `0:${which}`, '-c', 'copy',
                                              '-f', 'md5', '-']);

// The fixtures, each the same video with one kind of sparse stream:
// mov_text from a one-cue .srt; a data track of one packet (ffmpeg's raw
// "data" demuxer reads a file as one packet, tagged 'gpmd' so that the .mov
// muxer can describe it, which makes it bin_data); two copies of one
// timecode track (of which the muxer would make only one itself); audio that
// ends after 1 s of the 8.
function fixtures() {
  fs.writeFileSync(file('cue.srt'), SRT);
  fs.writeFileSync(file('data.bin'), DATA);
  const x264 = clipParts.x264;
  const timecoded = clip('timecoded.mov', [...video(SECONDS), ...x264, '-timecode', '01:02:03:04']);
  return {
    plain: clip('plain.mov', [...video(SECONDS), ...x264]),
    cases: [
      {name: 'a one-cue subtitle', kind: 's',
       input: clip('subtitle.mov', [...video(SECONDS), '-i', file('cue.srt'), ...x264, '-c:s', 'mov_text'])},
      {name: 'a single data packet', kind: 'd',
       input: clip('data.mov', [...video(SECONDS), '-f', 'data', '-i', file('data.bin'), '-map', '0', '-map', '1',
                                ...x264, '-c:d', 'copy', '-tag:d', 'gpmd'])},
      {name: 'two timecode tracks', kind: 'd',
       input: clip('two_timecodes.mov', ['-i', timecoded, '-map', '0:v', '-map', '0:d', '-map', '0:d', '-c', 'copy'])},
      {name: 'audio that ends early', kind: 'a',
       input: clip('short_audio.mov', [...video(SECONDS), '-f', 'lavfi', '-i', 'sine=duration=1', ...x264,
                                       '-c:a', 'aac'])},
    ],
  };
}

// What ffmpeg keeps of the stream: its own copy of the input, all streams.
const ffmpegCopy = (input) => clip(`${input.split('/').pop()}.copy.mov`, ['-i', input, '-map', '0', '-c', 'copy']);

// The output holds the converted video and the sparse stream as ffmpeg's
// copy holds it: the same streams, packets, times and bytes.
function assertKept(name, kind, output, input) {
  const reference = ffmpegCopy(input);
  const got = streams(output);
  const want = streams(reference);
  assert.equal(got.length, want.length, `${name}: ${JSON.stringify(got)}`);
  assert.deepEqual(got[0], {type: 'video', codec: 'dnxhd', tag: 'AVdh', packets: SECONDS * 30, tags: got[0].tags},
                   `${name}: the converted video`);
  assert.deepEqual(got.slice(1), want.slice(1), `${name}: the copied streams`);
  assert.equal(packets(output, kind), packets(reference, kind), `${name}: the packets' times and sizes`);
  assert.equal(packetMd5(output, kind), packetMd5(reference, kind), `${name}: the packets' bytes`);
}

test('a sparse copied stream costs a conversion no memory and is kept whole', async (t) => {
  // Before the muxer's hold was bounded: 99 MB without a stream, 193 to
  // 206 MB with one.
  const {plain, cases} = fixtures();
  // The sparse streams of the fixtures: an empty cue before the one cue;
  // one data packet; one sample in each timecode track; 1 s of AAC.
  assert.deepEqual(cases.map(({input}) => streams(input).slice(1).map((s) => [s.type, s.codec, s.packets])), [
    [['subtitle', 'mov_text', 2]], [['data', 'bin_data', 1]], [['data', undefined, 1], ['data', undefined, 1]],
    [['audio', 'aac', 45]]], 'the fixtures');
  const measured = await transcodeMeasured(request(plain, file('plain_out.mov'), SIZE));
  assert.equal(measured.job.job_status, 'STATUS_COMPLETED', JSON.stringify(measured.job));
  const peaks = {'without the stream': measured.peak};
  for (const {name, kind, input} of cases) {
    const output = file('out.mov');
    const {job, peak} = await transcodeMeasured(request(input, output, SIZE));
    assert.equal(job.job_status, 'STATUS_COMPLETED', `${name}: ${JSON.stringify(job)}`);
    assertKept(name, kind, output, input);
    if (name === 'a one-cue subtitle') {
      assert.equal(run('ffmpeg', ['-nostdin', '-v', 'error', '-i', output, '-map', '0:s', '-f', 'srt', '-']).trim(),
                   SRT.trim(), 'the cue\'s text and times');
    }
    if (name === 'a single data packet') assert.equal(packetMd5(output, 'd'), DATA_MD5);
    peaks[name] = peak;
    fs.rmSync(output);
  }
  t.diagnostic(`peak resident memory in kB: ${JSON.stringify(peaks)}`);
  for (const {name} of cases) {
    const ratio = peaks[name] / peaks['without the stream'];
    assert.ok(ratio <= 1.3, `${name}: peak resident memory ${JSON.stringify(peaks)} kB: ${ratio.toFixed(2)} times`);
  }
});

test('a conversion in the engine\'s own process keeps the sparse streams too', () => {
  fs.writeFileSync(file('cue.srt'), SRT);
  fs.writeFileSync(file('data.bin'), DATA);
  const input = clip('both.mov', [...video(1), '-i', file('cue.srt'), '-f', 'data', '-i', file('data.bin'),
                                  '-map', '0', '-map', '1', '-map', '2', ...clipParts.x264, '-c:s', 'mov_text',
                                  '-c:d', 'copy', '-tag:d', 'gpmd']);
  const output = file('alone.mov');
  const job = transcodeAlone(dir, request(input, output, 256));
  assert.equal(job.job_status, 'STATUS_COMPLETED', JSON.stringify(job));
  assert.match(job.log, /the conversion runs in the engine's own process/);
  const got = streams(output);
  assert.deepEqual(got.map((s) => [s.type, s.codec, s.packets]),
                   [['video', 'dnxhd', 30], ['subtitle', 'mov_text', 2], ['data', 'bin_data', 1]]);
  assert.equal(packetMd5(output, 'd'), DATA_MD5);
});
