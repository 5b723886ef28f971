'use strict';
// What camera files carry in their movie box beside the picture, through a
// conversion (addTranscodeJob) and through metadata injection
// (addInjectMetadataJob): data tracks whose codec ffmpeg does not know, a
// drop-frame timecode, the ambisonic description of spatial audio, and the
// version-1 spherical XML. Fixtures are ffmpeg lavfi clips edited box by
// box here; every output is opened by ffprobe and its boxes read back with
// the byte walker below, and ffmpeg's own conversion of the same file is the
// measure of what a conversion keeps.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const {spawnSync} = require('node:child_process');

const {addCammTrackTool, encode, decode, loadInTempHome, mp4Boxes: boxes, run} = require('./support/lathe');

const {mod, file} = loadInTempHome(test, 'lathe-camera-tracks-');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function ffmpeg(name, args) {
  run('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args, file(name)]);
  return file(name);
}

const x264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p'];
// Ten frames of 320x160 at 25 per second.
const picture = ['-f', 'lavfi', '-i', 'testsrc=duration=0.4:size=320x160:rate=25'];
const tone = ['-f', 'lavfi', '-i', 'sine=duration=0.4'];

const scale = {processor_type: 'TYPE_SCALE', scale_frame_processor_options: {output_width: 160, output_height: 160}};
const reproject = {processor_type: 'TYPE_DIOPTRA', dioptra_frame_processor_options: {
  output_width: 256, output_height: 128, output_stereo_mode: 'STEREO_MODE_MONO',
  output_projection_type: 'PROJECTION_TYPE_EQUIRECT', crop_mode: 'CROP_MODE_360',
  projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_MONO'}}};

async function finish(jobId) {
  for (;;) {
    const s = decode('GetJobStatusResponse', mod.getJobStatus(encode('GetJobStatusRequest', {job_id: jobId}))).job_status;
    if (s.job_status !== 'STATUS_QUEUED' && s.job_status !== 'STATUS_PROCESSING') return s;
    await sleep(5);
  }
}

async function transcode(input, output, processor, encoderOptions = {}) {
  const answer = decode('AddTranscodeJobResponse', mod.addTranscodeJob(encode('AddTranscodeJobRequest', {
    input_video_paths: [input], output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
    frame_processor_options: processor,
    encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264', video_quality_profile: 'CODEC_QUALITY_PROFILE_LOW',
                      ...encoderOptions}})));
  assert.ok(answer.status.success, answer.status.error_detail);
  return finish(answer.job_status.job_id);
}

async function inject(input, output) {
  const answer = decode('AddInjectMetadataJobResponse', mod.addInjectMetadataJob(encode('AddInjectMetadataJobRequest', {
    input_video_path: input, output_video_path: output,
    projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'}})));
  assert.ok(answer.status.success, answer.status.error_detail);
  return finish(answer.job_status.job_id);
}

// ffprobe's streams; it fails on a file libavformat cannot open.
function probe(p) {
  const probed = spawnSync('ffprobe', ['-v', 'error', '-count_frames', '-show_streams', '-of', 'json', p], {encoding: 'utf8'});
  assert.equal(probed.status, 0, `ffprobe opens ${p}: ${probed.stderr}`);
  return JSON.parse(probed.stdout).streams;
}
const video = (streams) => streams.find((s) => s.codec_type === 'video');

const framemd5 = (p, map) => run('ffmpeg', ['-v', 'error', '-i', p, '-map', map, '-c', 'copy', '-f', 'framemd5', '-'])
    .split('\n').filter((l) => l && !l.startsWith('#')).map((l) => l.replace(/, S=.*$/, '')).join('\n');

// Every track of the movie box: its handler, its sample description (with
// the entry count it states) and that description's first entry.
function tracks(buf) {
  const child = (box, type) => box && boxes(buf, box.payload, box.at + box.size).find((b) => b.type === type);
  const moov = boxes(buf).find((b) => b.type === 'moov');
  return boxes(buf, moov.payload, moov.at + moov.size).filter((b) => b.type === 'trak').map((trak) => {
    const mdia = child(trak, 'mdia');
    const hdlr = child(mdia, 'hdlr');
    const stsd = child(child(child(mdia, 'minf'), 'stbl'), 'stsd');
    const entry = boxes(buf, stsd.payload + 8, stsd.at + stsd.size)[0];
    return {trak, mdia, stsd, entry, handler: buf.toString('latin1', hdlr.payload + 8, hdlr.payload + 12),
            count: buf.readUInt32BE(stsd.payload + 4)};
  });
}

// The child boxes of a sound sample entry: after 28 bytes, or 44 in a
// QuickTime version-1 entry (ffmpeg's .mov).
function soundEntryChildren(buf, entry, quicktime) {
  const version = buf.readUInt16BE(entry.payload + 8);
  return boxes(buf, entry.payload + (quicktime && version === 1 ? 44 : 28), entry.at + entry.size);
}

// Appends `box` to the first sample entry of the first track with the
// handler, growing every box around it. The movie box must come last, so
// that no chunk offset moves.
function addToSampleEntry(name, source, handler, box) {
  const buf = fs.readFileSync(source);
  const moov = boxes(buf).find((b) => b.type === 'moov');
  assert.equal(moov.at + moov.size, buf.length, 'the fixture has its movie box last');
  const t = tracks(buf).find((x) => x.handler === handler);
  const minf = boxes(buf, t.mdia.payload, t.mdia.at + t.mdia.size).find((b) => b.type === 'minf');
  const stbl = boxes(buf, minf.payload, minf.at + minf.size).find((b) => b.type === 'stbl');
  for (const b of [moov, t.trak, t.mdia, minf, stbl, t.stsd, t.entry]) buf.writeUInt32BE(b.size + box.length, b.at);
  const end = t.entry.at + t.entry.size;
  fs.writeFileSync(file(name), Buffer.concat([buf.subarray(0, end), box, buf.subarray(end)]));
  return file(name);
}

// A 36-byte SA3D box: first-order periphonic ambisonics, ACN channel
// order, SN3D normalisation, four channels mapped in order.
function sa3d() {
  const box = Buffer.alloc(36);
  box.writeUInt32BE(36, 0);
  box.write('SA3D', 4, 'latin1');
  box.writeUInt8(0, 8);  // version
  box.writeUInt8(0, 9);  // periphonic
  box.writeUInt32BE(1, 10);  // order
  box.writeUInt8(0, 14);  // ACN
  box.writeUInt8(0, 15);  // SN3D
  box.writeUInt32BE(4, 16);
  for (let c = 0; c < 4; ++c) box.writeUInt32BE(c, 20 + 4 * c);
  return box;
}

test('data tracks whose codec ffmpeg does not know leave conversions and injections that open', async () => {
  // Two timecode tracks become a GoPro-like 'fdsc' and a DJI-like 'djmd'
  // track: their sample-entry type and their handler are rewritten.
  const timecoded = ffmpeg('timecoded.mov', [...picture, ...tone, ...x264, '-c:a', 'aac', '-timecode', '01:02:03:04']);
  const twice = ffmpeg('two_timecodes.mov', ['-i', timecoded, '-i', timecoded, '-map', '0:v', '-map', '0:a', '-map', '0:d',
                                            '-map', '1:d', '-c', 'copy', '-movflags', '+faststart']);
  const buf = fs.readFileSync(twice);
  const data = tracks(buf).filter((t) => t.handler === 'tmcd');
  assert.equal(data.length, 2);
  data.forEach((t, i) => {
    buf.write(['fdsc', 'djmd'][i], t.entry.at + 4, 'latin1');
    const hdlr = boxes(buf, t.mdia.payload, t.mdia.at + t.mdia.size).find((b) => b.type === 'hdlr');
    buf.write('meta', hdlr.payload + 8, 'latin1');
  });
  const camera = file('camera.mov');
  fs.writeFileSync(camera, buf);
  assert.deepEqual(probe(camera).map((s) => s.codec_tag_string), ['avc1', 'mp4a', 'fdsc', 'djmd']);
  // The same with a camera-motion track, which the conversion carries over
  // in its own rewrite of the output's movie box.
  const moving = file('camera_camm.mov');
  fs.copyFileSync(camera, moving);
  run(addCammTrackTool, [moving, '10']);
  assert.deepEqual(probe(moving).map((s) => s.codec_tag_string), ['avc1', 'mp4a', 'fdsc', 'djmd', 'camm']);

  // ffmpeg's own readable copy: the tracks it does not know get a sample
  // description that counts one entry and holds none.
  const copy = ffmpeg('ffmpeg_copy.mov', ['-i', camera, '-map', '0', '-c', 'copy']);
  const copied = tracks(fs.readFileSync(copy)).filter((t) => t.handler !== 'vide' && t.handler !== 'soun');
  assert.deepEqual(copied.map((t) => [t.count, t.entry]), [[1, undefined], [1, undefined]], 'the fixture has the empty entries');
  assert.equal(video(probe(copy)).nb_read_frames, '10');

  const cases = [
    {name: 'reprojection into .mov', input: camera, output: file('camera_reprojected.mov'),
     run: (i, o) => transcode(i, o, reproject), frames: '10'},
    {name: 'scaling into .mov', input: camera, output: file('camera_scaled.mov'), run: (i, o) => transcode(i, o, scale),
     frames: '10'},
    {name: 'reprojection into .mov with the motion track', input: moving, output: file('camera_camm_reprojected.mov'),
     run: (i, o) => transcode(i, o, reproject), frames: '10', camm: true},
    {name: 'injection of ffmpeg\'s copy', input: copy, output: file('copy_injected.mov'), run: inject, frames: '10'},
    {name: 'injection of ffmpeg\'s copy in place', input: copy, output: copy, run: inject, frames: '10'},
  ];
  for (const c of cases) {
    const before = fs.readFileSync(c.input);
    const job = await c.run(c.input, c.output);
    assert.equal(job.job_status, 'STATUS_COMPLETED', `${c.name}: ${JSON.stringify(job.status)}`);
    const streams = probe(c.output);
    assert.equal(video(streams).nb_read_frames, c.frames, `${c.name}: every frame`);
    if (c.camm) assert.ok(streams.some((s) => s.codec_tag_string === 'camm'), `${c.name}: the motion track`);
    // Each sample description states the count it was written with: a
    // rewrite keeps what it does not understand.
    const counts = (b) => tracks(b).filter((t) => t.handler !== 'vide').map((t) => [t.handler, t.count, t.entry && t.entry.size]);
    if (c.run === inject) assert.deepEqual(counts(fs.readFileSync(c.output)), counts(before), c.name);
    for (const t of tracks(fs.readFileSync(c.output))) assert.ok(t.count >= 1, `${c.name}: ${t.handler} counts its entry`);
  }
  assert.equal(framemd5(file('copy_injected.mov'), '0:a'), framemd5(camera, '0:a'), 'injection leaves the audio samples');
});

test('a drop-frame timecode keeps its flag in every conversion and injection', async () => {
  const ntsc = ['-f', 'lavfi', '-i', 'testsrc=duration=0.4:size=320x160:rate=30000/1001'];
  const input = ffmpeg('drop_frame.mov', [...ntsc, ...x264, '-timecode', '01:00:00;00']);
  const timecodes = (p) => probe(p).map((s) => [s.codec_tag_string, s.tags && s.tags.timecode]);
  assert.deepEqual(timecodes(input), [['avc1', '01:00:00;00'], ['tmcd', '01:00:00;00']]);
  // ffmpeg's default conversion to .mov keeps it (it makes the timecode
  // track from the video's tag).
  assert.deepEqual(timecodes(ffmpeg('ffmpeg_drop_frame.mov', ['-i', input, ...x264])),
                   [['avc1', '01:00:00;00'], ['tmcd', '01:00:00;00']]);
  const flags = (p) => {
    const t = tracks(fs.readFileSync(p)).find((x) => x.handler === 'tmcd');
    return fs.readFileSync(p).readUInt32BE(t.entry.payload + 12);
  };
  const cases = [
    ['scaling into .mov', (o) => transcode(input, o, scale), 'drop_frame_scaled.mov'],
    ['reprojection into .mov', (o) => transcode(input, o, reproject), 'drop_frame_reprojected.mov'],
    ['reprojection into .mov, motion track dropped',
     (o) => transcode(input, o, reproject, {drop_motion_track: true}), 'drop_frame_no_motion.mov'],
    ['scaling into .mp4', (o) => transcode(input, o, scale), 'drop_frame_scaled.mp4'],
    ['injection', (o) => inject(input, o), 'drop_frame_injected.mov'],
  ];
  for (const [name, start, out] of cases) {
    const output = file(out);
    const job = await start(output);
    assert.equal(job.job_status, 'STATUS_COMPLETED', `${name}: ${JSON.stringify(job.status)}`);
    assert.deepEqual(timecodes(output), [['avc1', '01:00:00;00'], ['tmcd', '01:00:00;00']], name);
    assert.equal(flags(output), flags(input), `${name}: the timecode entry's flags`);
    assert.equal(video(probe(output)).nb_read_frames, '12', name);
  }
});

test('an ambisonic audio track keeps its SA3D box byte for byte', async () => {
  const fourChannels = (layout) => ['-f', 'lavfi', '-i', `sine=duration=0.4,pan=${layout}|c0=c0|c1=c0|c2=c0|c3=c0`];
  const box = sa3d();
  const inputs = {
    aac: addToSampleEntry('ambisonic_aac.mp4', ffmpeg('aac4.mp4', [...picture, ...fourChannels('4c'), ...x264, '-c:a', 'aac']),
                          'soun', box),
    opus: addToSampleEntry('ambisonic_opus.mp4', ffmpeg('opus4.mp4', [...picture, ...fourChannels('quad'), ...x264,
                                                                        '-c:a', 'libopus']),
                           'soun', box),
  };
  for (const input of Object.values(inputs)) assert.equal(probe(input).find((s) => s.codec_type === 'audio').channels, 4);
  const cases = [
    ['aac', 'scaling into .mp4', (i, o) => transcode(i, o, scale), 'aac_scaled.mp4'],
    ['aac', 'reprojection into .mov', (i, o) => transcode(i, o, reproject), 'aac_reprojected.mov'],
    ['aac', 'reprojection into .mov, motion track dropped', (i, o) => transcode(i, o, reproject, {drop_motion_track: true}),
     'aac_no_motion.mov'],
    ['opus', 'reprojection into .mp4', (i, o) => transcode(i, o, reproject), 'opus_reprojected.mp4'],
    ['aac', 'injection', inject, 'aac_injected.mp4'],
  ];
  for (const [codec, name, start, out] of cases) {
    const where = `${codec}, ${name}`;
    const output = file(out);
    // ffmpeg's own conversion drops the box; the measure is the source's bytes.
    const job = await start(inputs[codec], output);
    assert.equal(job.job_status, 'STATUS_COMPLETED', `${where}: ${JSON.stringify(job.status)}`);
    const buf = fs.readFileSync(output);
    const audio = tracks(buf).find((t) => t.handler === 'soun');
    const children = soundEntryChildren(buf, audio.entry, out.endsWith('.mov'));
    const kept = children.filter((b) => b.type === 'SA3D');
    assert.equal(kept.length, 1, `${where}: ${children.map((b) => b.type)}`);
    assert.deepEqual(buf.subarray(kept[0].at, kept[0].at + kept[0].size), box, where);
    assert.equal(framemd5(output, '0:a'), framemd5(inputs[codec], '0:a'), `${where}: the audio samples`);
    assert.equal(video(probe(output)).nb_read_frames, '10', where);
  }
});

test('a file with only the version-1 XML reads in ffprobe as equirectangular', async () => {
  const input = ffmpeg('plain.mp4', [...picture, ...x264]);
  const output = file('v1_only.mp4');
  const job = await inject(input, output);
  assert.equal(job.job_status, 'STATUS_COMPLETED', JSON.stringify(job.status));
  // The version-2 boxes become free space: only the XML is left to read.
  const buf = fs.readFileSync(output);
  const entry = tracks(buf).find((t) => t.handler === 'vide').entry;
  const v2 = boxes(buf, entry.payload + 78, entry.at + entry.size).filter((b) => b.type === 'st3d' || b.type === 'sv3d');
  assert.equal(v2.length, 2);
  for (const b of v2) buf.write('free', b.at + 4, 'latin1');
  fs.writeFileSync(output, buf);
  const probed = spawnSync('ffprobe', ['-v', 'warning', '-show_streams', '-of', 'json', output], {encoding: 'utf8'});
  assert.equal(probed.status, 0);
  assert.doesNotMatch(probed.stderr, /Invalid spherical metadata/);
  const side = video(JSON.parse(probed.stdout).streams).side_data_list || [];
  const mapping = side.find((d) => d.side_data_type === 'Spherical Mapping');
  assert.ok(mapping, JSON.stringify(side));
  assert.equal(mapping.projection, 'equirectangular');
  assert.equal(side.find((d) => d.side_data_type === 'Stereo 3D').type, 'side by side');
});
