'use strict';
// What the encoder makes of the streams beside the converted picture, through
// addTranscodeJob: chapters, which video track players show, data tracks
// whose codec ffmpeg does not know, and encoders that refuse the size they
// are asked for. Every output is read back with ffprobe; ffmpeg's own
// conversion of the same file is the measure of what a conversion keeps.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {spawnSync} = require('node:child_process');

const {encode, decode, loadInTempHome, mp4Boxes: boxes, run, transcodeAlone} = require('./support/lathe');

const {mod, dir, file} = loadInTempHome(test, 'lathe-encoder-streams-');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function ffmpeg(name, args) {
  run('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args, file(name)]);
  return file(name);
}

const x264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p'];
// Ten frames of 320x160 at 25 per second, and a tone of the same length.
const picture = ['-f', 'lavfi', '-i', 'testsrc=duration=0.4:size=320x160:rate=25'];
const tone = ['-f', 'lavfi', '-i', 'sine=duration=0.4'];

const scaleTo = (width, height) => ({processor_type: 'TYPE_SCALE',
                                     scale_frame_processor_options: {output_width: width, output_height: height}});
const scale = scaleTo(160, 80);
const reproject = {processor_type: 'TYPE_DIOPTRA', dioptra_frame_processor_options: {
  output_width: 256, output_height: 128, output_stereo_mode: 'STEREO_MODE_MONO',
  output_projection_type: 'PROJECTION_TYPE_EQUIRECT', crop_mode: 'CROP_MODE_360',
  projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_MONO'}}};

const request = (inputs, output, processor, codec = 'VIDEO_CODEC_ID_H264') => ({
  input_video_paths: inputs, output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
  frame_processor_options: processor,
  encoder_options: {video_encoder_codec: codec, video_quality_profile: 'CODEC_QUALITY_PROFILE_LOW'}});

function status(id) {
  return decode('GetJobStatusResponse', mod.getJobStatus(encode('GetJobStatusRequest', {job_id: id}))).job_status;
}

// Queues the job and polls it to its end.
async function transcode(inputs, output, processor, codec) {
  const answer = decode('AddTranscodeJobResponse', mod.addTranscodeJob(
      encode('AddTranscodeJobRequest', request(inputs, output, processor, codec))));
  assert.ok(answer.status.success, answer.status.error_detail);
  for (;;) {
    const s = status(answer.job_status.job_id);
    if (s.job_status !== 'STATUS_QUEUED' && s.job_status !== 'STATUS_PROCESSING') return s;
    await sleep(5);
  }
}

// The same job converting in the engine's own process, whose log (its
// standard error) comes back as `log`.
const transcodeLogged = (inputs, output, processor, codec) =>
  transcodeAlone(dir, request(inputs, output, processor, codec));

function probe(p) {
  return JSON.parse(run('ffprobe', ['-v', 'error', '-count_frames', '-show_streams', '-show_chapters',
                                    '-show_format', '-of', 'json', p]));
}
const videos = (probed) => probed.streams.filter((s) => s.codec_type === 'video' && !s.disposition.attached_pic);
const chapters = (probed) => probed.chapters.map((c) => ({start: c.start_time, end: c.end_time, title: c.tags.title}));
// The engine's ERROR lines (glog's "E" lines), ffmpeg's own among them.
const errorLines = (log) => log.split('\n').filter((line) => /^E\d{8} /.test(line));

test('chapters are kept with their times and titles in .mp4 and .mov', async () => {
  const list = file('chapters.txt');
  fs.writeFileSync(list, ';FFMETADATA1\n' +
      '[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=200\ntitle=Harbour\n' +
      '[CHAPTER]\nTIMEBASE=1/1000\nSTART=200\nEND=400\ntitle=Lighthouse at dawn\n');
  const plain = ffmpeg('plain.mp4', [...picture, ...tone, ...x264, '-c:a', 'aac']);
  // An .mp4 chapter list and its text track, as editors and phones export;
  // QuickTime's chapter track in .mov.
  const inputs = ['mp4', 'mov'].map((extension) => ffmpeg(`chapters.${extension}`, [
    '-i', plain, '-i', list, '-map_metadata', '1', '-map', '0', '-c', 'copy']));
  const want = [{start: '0.000000', end: '0.200000', title: 'Harbour'},
                {start: '0.200000', end: '0.400000', title: 'Lighthouse at dawn'}];
  const cases = [];
  for (const input of inputs) {
    for (const extension of ['mp4', 'mov']) cases.push({input, extension, kind: 'scale', processor: scale});
  }
  // Reprojection also writes spherical metadata into the finished file.
  for (const extension of ['mp4', 'mov']) cases.push({input: inputs[0], extension, kind: 'reproject', processor: reproject});
  for (const c of cases) {
    const where = `${path.basename(c.input)} to .${c.extension}, ${c.kind}`;
    assert.deepEqual(chapters(probe(c.input)), want, `${where}: ffprobe reads the fixture's chapters`);
    const theirs = ffmpeg(`ffmpeg_${path.basename(c.input).replace('.', '_')}.${c.extension}`,
                          ['-i', c.input, '-c:v', 'libx264', '-preset', 'ultrafast', '-c:a', 'copy']);
    assert.deepEqual(chapters(probe(theirs)), want, `${where}: ffmpeg keeps them`);
    const output = file(`chapters_${path.basename(c.input).replace('.', '_')}_${c.kind}.${c.extension}`);
    const job = await transcode([c.input], output, c.processor);
    assert.equal(job.job_status, 'STATUS_COMPLETED', `${where}: ${JSON.stringify(job.status)}`);
    const probed = probe(output);
    assert.deepEqual(chapters(probed), want, where);
    assert.equal(videos(probed)[0].nb_read_frames, '10', `${where}: every frame`);
    assert.ok(probed.streams.some((s) => s.codec_type === 'audio'), `${where}: the audio is kept`);
  }
});

test('the converted video is the track players show, whatever the input\'s flags', async () => {
  const bars = ['-f', 'lavfi', '-i', 'smptebars=duration=0.4:size=320x160:rate=25'];
  const two = (name, dispositions) => ffmpeg(name, [...picture, ...bars, ...tone, '-map', '0', '-map', '1', '-map', '2',
                                                     ...x264, '-c:a', 'aac', ...dispositions]);
  const cases = [
    {name: 'the first track disabled, the second enabled',
     input: two('first_disabled.mp4', ['-disposition:v:0', '0', '-disposition:v:1', 'default']), shown: [0, 1]},
    {name: 'the first track enabled, the second disabled',
     input: two('second_disabled.mp4', ['-disposition:v:0', 'default', '-disposition:v:1', '0']), shown: [1, 0]},
  ];
  for (const c of cases) {
    assert.deepEqual(videos(probe(c.input)).map((s) => s.disposition.default), c.shown,
                     `${c.name}: ffprobe reads the fixture's flags`);
    for (const extension of ['mp4', 'mov']) {
      const where = `${c.name}, .${extension}`;
      const output = file(`${path.basename(c.input, '.mp4')}_out.${extension}`);
      const job = await transcode([c.input], output, scale);
      assert.equal(job.job_status, 'STATUS_COMPLETED', `${where}: ${JSON.stringify(job.status)}`);
      const tracks = videos(probe(output));
      assert.equal(tracks.length, 2, `${where}: both video tracks are kept`);
      const shown = tracks.filter((s) => s.disposition.default === 1);
      assert.equal(shown.length, 1, `${where}: one track is shown: ${JSON.stringify(tracks.map((s) => s.disposition))}`);
      // The converted track is the one of the scaled size.
      assert.deepEqual([shown[0].width, shown[0].height], [160, 80], where);
      assert.equal(shown[0].nb_read_frames, '10', where);
    }
  }
});

test('a data track whose codec ffmpeg does not know is left out with one warning and no error', async () => {
  // A camera's data track: an ffmpeg-made timecode track whose sample entry
  // says 'fdsc' (a GoPro's "GoPro SOS" track) or 'djmd' (a DJI drone's).
  const timecoded = ffmpeg('timecoded.mov', [...picture, ...tone, ...x264, '-c:a', 'aac', '-timecode', '01:02:03:04']);
  const retagged = (fourcc) => {
    const buf = fs.readFileSync(timecoded);
    const child = (box, type) => boxes(buf, box.payload, box.at + box.size).find((b) => b.type === type);
    const moov = boxes(buf).find((b) => b.type === 'moov');
    for (const trak of boxes(buf, moov.payload, moov.at + moov.size).filter((b) => b.type === 'trak')) {
      const stsd = ['mdia', 'minf', 'stbl', 'stsd'].reduce((box, name) => box && child(box, name), trak);
      // The first sample entry follows the version, flags and entry count.
      if (buf.toString('latin1', stsd.payload + 12, stsd.payload + 16) === 'tmcd') {
        buf.write(fourcc, stsd.payload + 12, 'latin1');
      }
    }
    fs.writeFileSync(file(`${fourcc}.mov`), buf);
    return file(`${fourcc}.mov`);
  };
  const captions = file('captions.srt');
  fs.writeFileSync(captions, '1\n00:00:00,000 --> 00:00:00,300\nHello\n');
  const subrip = ffmpeg('subrip.mkv', [...picture, ...tone, '-i', captions, '-map', '0', '-map', '1', '-map', '2',
                                       ...x264, '-c:a', 'aac', '-c:s', 'srt']);
  const cases = [
    {input: retagged('fdsc'), extension: 'mov', warning: 'Data stream 2 (fdsc) cannot be stored in a .mov file; it is left out'},
    {input: retagged('fdsc'), extension: 'mp4', warning: 'Data stream 2 (fdsc) cannot be stored in a .mp4 file; it is left out'},
    {input: retagged('djmd'), extension: 'mov', warning: 'Data stream 2 (djmd) cannot be stored in a .mov file; it is left out'},
    // Refused by the muxer's header, which the encoder tries before the file.
    {input: subrip, extension: 'mov', warning: 'Subtitle stream 2 (subrip) cannot be stored in a .mov file; it is left out'},
  ];
  for (const c of cases) {
    const where = `${path.basename(c.input)} to .${c.extension}`;
    if (c.input !== subrip) {
      const tag = path.basename(c.input, '.mov');
      const data = probe(c.input).streams.find((s) => s.codec_type === 'data');
      assert.equal(data.codec_tag_string, tag, `${where}: ffprobe reads the fixture's data track`);
      // ffmpeg's own copy into .mov keeps a track, but not this one: its
      // sample description is a dummy.
      if (c.extension === 'mov') {
        const theirs = ffmpeg(`ffmpeg_${tag}.mov`, ['-i', c.input, '-map', '0', '-c:v', 'libx264', '-preset', 'ultrafast',
                                                    '-c:a', 'copy', '-c:d', 'copy']);
        const copied = probe(theirs).streams.find((s) => s.codec_type === 'data');
        assert.notEqual(copied.codec_tag_string, tag, `${where}: ffmpeg writes a track that is not the input's`);
      }
    }
    const output = file(`${path.basename(c.input).replace('.', '_')}_out.${c.extension}`);
    const job = transcodeLogged([c.input], output, scale);
    assert.equal(job.job_status, 'STATUS_COMPLETED', `${where}: ${JSON.stringify(job.status)}`);
    const warnings = job.log.split('\n').filter((line) => line.includes('cannot be stored'));
    assert.equal(warnings.length, 1, `${where}: ${job.log}`);
    assert.match(warnings[0], /^W\d{8} /, where);
    assert.ok(warnings[0].endsWith(c.warning), `${where}: ${warnings[0]}`);
    assert.deepEqual(errorLines(job.log), [], `${where}: no error is logged for a stream left out on purpose`);
    const probed = probe(output);
    assert.deepEqual(probed.streams.map((s) => s.codec_type), ['video', 'audio'], where);
    assert.equal(videos(probed)[0].nb_read_frames, '10', `${where}: every frame`);
  }
});

test('an encoder that refuses the size it is asked for names itself, the size and its reason', async () => {
  const odd = ffmpeg('odd_444.mp4', ['-f', 'lavfi', '-i', 'testsrc=duration=0.2:size=2001x1001:rate=10',
                                     '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv444p']);
  const small = ffmpeg('small.mp4', ['-f', 'lavfi', '-i', 'testsrc=duration=0.2:size=64x32:rate=10', ...x264]);
  const cases = [
    {name: '2001 wide 4:2:0 into H.264', input: odd, output: file('odd_out.mp4'), processor: scaleTo(2001, 1001),
     codec: 'VIDEO_CODEC_ID_H264', theirs: ['-c:v', 'libx264', '-pix_fmt', 'yuv420p'], cause: 'width not divisible by 2',
     want: /^Failed to open the h264 encoder \(libx264\) for 2001x\d+ yuv420p video: width not divisible by 2 \(2001x\d+\)$/},
    {name: '64x32 into DNxHR', input: small, output: file('small_out.mov'), processor: scaleTo(64, 32),
     codec: 'VIDEO_CODEC_ID_DNXHR', theirs: ['-c:v', 'dnxhd', '-profile:v', 'dnxhr_lb', '-pix_fmt', 'yuv422p'],
     cause: 'Input dimensions too small, input must be at least 256x120',
     want: /^Failed to open the dnxhd encoder for 64x32 yuv422p video: Input dimensions too small, input must be at least 256x120$/},
  ];
  for (const c of cases) {
    // ffmpeg refuses the same, for the same reason.
    const theirs = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-i', c.input, ...c.theirs,
                                        file(`ffmpeg_${path.basename(c.output)}`)], {encoding: 'utf8'});
    assert.notEqual(theirs.status, 0, `${c.name}: ffmpeg refuses`);
    assert.ok(theirs.stderr.includes(c.cause), `${c.name}: ${theirs.stderr}`);
    const job = await transcode([c.input], c.output, c.processor, c.codec);
    assert.equal(job.job_status, 'STATUS_FAILED', `${c.name}: ${JSON.stringify(job)}`);
    assert.match(job.status.error_detail, c.want, c.name);
    assert.equal(fs.existsSync(c.output), false, `${c.name}: no file is left`);
  }
});
