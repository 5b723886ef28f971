'use strict';
// What a conversion's output carries besides its boxes in use: the rewrite
// after the encode (the spherical boxes injected into an .mp4, the camera
// motion carried over into a .mov) works on the job's own unfinished file,
// so it leaves no freed movie box behind. ffmpeg's own 8-byte free box after
// the file type stays. Judged through the job process and the in-host
// fallback by ffprobe (every frame, the camera-motion stream, the spherical
// side data) and by the top-level box listing.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');

const {addCammTrackTool, FALLBACK, loadInTempHome, mp4Boxes, run, clipWriter, clipParts, jobsOf,
       transcodeAlone} = require('./support/lathe');

const {mod, dir, file} = loadInTempHome(test, 'lathe-free-space-');
const {transcode} = jobsOf(mod);
const ffmpeg = clipWriter(file);
const {x264, tone, reproject, scale} = clipParts;
// The largest free box a finished output may hold: ffmpeg's own, after the
// file type.
const kFfmpegFree = 8;

const request = (input, output, processor) => ({
  input_video_paths: [input], output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
  frame_processor_options: processor,
  encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264', video_quality_profile: 'CODEC_QUALITY_PROFILE_LOW'}});

const roads = [
  ['job process', async (r) => transcode(r)],
  ['in-host fallback', async (r) => {
    const s = transcodeAlone(dir, r);
    assert.match(s.log, FALLBACK, 'the conversion ran in the host');
    return s;
  }],
];

// ffprobe's view of the streams: frames of the first video stream, the
// codec tags of the others, and the video's spherical side data.
function probe(p) {
  const {streams} = JSON.parse(run('ffprobe', ['-v', 'error', '-count_frames', '-show_streams', '-of', 'json', p]));
  const video = streams.find((s) => s.codec_type === 'video');
  const side = (video.side_data_list || []).map((d) => d.side_data_type);
  return {frames: Number(video.nb_read_frames), tags: streams.map((s) => s.codec_tag_string).sort(),
          spherical: side.includes('Spherical Mapping')};
}

const cases = [
  {name: '.mp4 with spherical metadata', ext: '.mp4', processor: reproject, spherical: true, frames: 50,
   source: () => ffmpeg('plain.mp4', ['-f', 'lavfi', '-i', 'testsrc=duration=2:size=320x160:rate=25', ...x264])},
  {name: '.mov with the camera motion carried over', ext: '.mov', processor: scale, spherical: false, frames: 10,
   camm: true, source: () => {
     const p = ffmpeg('camm.mov', [...clipParts.picture, ...tone, ...x264, '-c:a', 'aac', '-movflags', '+faststart']);
     run(addCammTrackTool, [p, '400']);
     return p;
   }},
];

for (const c of cases) {
  test(`a conversion's output (${c.name}) holds no freed movie box`, async () => {
    const source = c.source();
    for (const [road, convert] of roads) {
      const output = file(`out_${road.replace(/\W+/g, '_')}${c.ext}`);
      const s = await convert(request(source, output, c.processor));
      assert.equal(s.job_status, 'STATUS_COMPLETED', `${road}: ${JSON.stringify(s.status)}`);
      const bytes = fs.readFileSync(output);
      const top = mp4Boxes(bytes);
      const listing = top.map((b) => `${b.type}:${b.size}`).join(' ');
      const last = top[top.length - 1];
      assert.equal(last.at + last.size, bytes.length, `${road}: the boxes end where the file ends (${listing})`);
      assert.equal(top.filter((b) => b.type === 'moov').length, 1, `${road}: one movie box (${listing})`);
      for (const b of top.filter((x) => x.type === 'free' || x.type === 'skip')) {
        assert.ok(b.size <= kFfmpegFree, `${road}: a free box of ${b.size} bytes (${listing})`);
      }
      const probed = probe(output);
      assert.equal(probed.frames, c.frames, road);
      assert.equal(probed.spherical, c.spherical, `${road}: spherical side data`);
      if (c.camm) assert.ok(probed.tags.includes('camm'), `${road}: the camera-motion track (${probed.tags})`);
    }
  });
}
