'use strict';
// What cameras, phones and editors put beside the picture, through
// addTranscodeJob as the desktop shell runs it: timecode tracks, audio the
// output container cannot hold, display rotation, named and flagged tracks,
// and inputs that fail before their first frame. Every result is read back
// with ffprobe, and ffmpeg's own conversion of the same file is the measure
// of what a conversion keeps.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const {spawnSync} = require('node:child_process');

const {encode, decode, fisheyeView, loadInTempHome, mp4Boxes: boxes, run, transcodeAlone} = require('./support/lathe');

const {mod, dir, file} = loadInTempHome(test, 'lathe-camera-files-');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function ffmpeg(name, args) {
  run('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args, file(name)]);
  return file(name);
}

const x264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p'];
// Ten frames of 320x160 at 25 per second, and a tone of the same length.
const picture = ['-f', 'lavfi', '-i', 'testsrc=duration=0.4:size=320x160:rate=25'];
const tone = ['-f', 'lavfi', '-i', 'sine=duration=0.4'];

const scale = {processor_type: 'TYPE_SCALE', scale_frame_processor_options: {output_width: 160, output_height: 160}};
const reproject = {processor_type: 'TYPE_DIOPTRA', dioptra_frame_processor_options: {
  output_width: 256, output_height: 128, output_stereo_mode: 'STEREO_MODE_MONO',
  output_projection_type: 'PROJECTION_TYPE_EQUIRECT', crop_mode: 'CROP_MODE_360',
  projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_MONO'}}};
const processors = {scale, reproject};

const request = (inputs, output, processor) => ({
  input_video_paths: inputs, output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
  frame_processor_options: processor,
  encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264', video_quality_profile: 'CODEC_QUALITY_PROFILE_LOW'}});

function status(id) {
  return decode('GetJobStatusResponse', mod.getJobStatus(encode('GetJobStatusRequest', {job_id: id}))).job_status;
}

// Queues the job and polls it to its end.
async function transcode(inputs, output, processor) {
  const answer = decode('AddTranscodeJobResponse',
                        mod.addTranscodeJob(encode('AddTranscodeJobRequest', request(inputs, output, processor))));
  assert.ok(answer.status.success, answer.status.error_detail);
  for (;;) {
    const s = status(answer.job_status.job_id);
    if (s.job_status !== 'STATUS_QUEUED' && s.job_status !== 'STATUS_PROCESSING') return s;
    await sleep(5);
  }
}

// The same job with the engine converting in its own process, where the job
// process cannot start.
const transcodeInHost = async (inputs, output, processor) => transcodeAlone(dir, request(inputs, output, processor));

function probe(p) {
  return JSON.parse(run('ffprobe', ['-v', 'error', '-count_frames', '-show_streams', '-show_format', '-of', 'json', p]));
}
const video = (probed) => probed.streams.find((s) => s.codec_type === 'video' && !s.disposition.attached_pic);
const rotation = (stream) => ((stream.side_data_list || []).find((d) => d.side_data_type === 'Display Matrix') || {}).rotation;
const md5 = (p) => crypto.createHash('md5').update(fs.readFileSync(p)).digest('hex');

// The box at `names` below the first video track of an MP4 ('mdia', 'minf' ...).
function videoTrackBox(buf, names) {
  const child = (box, type) => boxes(buf, box.payload, box.at + box.size).find((b) => b.type === type);
  const moov = boxes(buf).find((b) => b.type === 'moov');
  for (const trak of boxes(buf, moov.payload, moov.at + moov.size).filter((b) => b.type === 'trak')) {
    const hdlr = child(child(trak, 'mdia'), 'hdlr');
    if (buf.toString('latin1', hdlr.payload + 8, hdlr.payload + 12) !== 'vide') continue;
    let box = trak;
    for (const name of names) box = box && child(box, name);
    return box;
  }
  return null;
}

function patched(name, source, patch) {
  const buf = fs.readFileSync(source);
  patch(buf);
  fs.writeFileSync(file(name), buf);
  return file(name);
}

test('a timecode track and its start survive scaling and reprojection into .mov and .mp4', async () => {
  const inputs = {
    'H.264 and PCM in .mov': ffmpeg('tc_pcm.mov', [...picture, ...tone, ...x264, '-c:a', 'pcm_s16le', '-timecode', '01:02:03:04']),
    'H.264 and AAC in .mp4': ffmpeg('tc_aac.mp4', [...picture, ...tone, ...x264, '-c:a', 'aac', '-timecode', '01:02:03:04']),
  };
  const cases = [
    ['H.264 and PCM in .mov', 'mov'],
    ['H.264 and AAC in .mp4', 'mp4'],
    ['H.264 and AAC in .mp4', 'mov'],
  ];
  for (const [name, extension] of cases) {
    const input = inputs[name];
    const timecode = probe(input).streams.find((s) => s.codec_tag_string === 'tmcd');
    assert.equal(timecode.tags.timecode, '01:02:03:04', `${name}: ffprobe reads the fixture's timecode`);
    for (const [kind, processor] of Object.entries(processors)) {
      const where = `${name} to .${extension}, ${kind}`;
      const output = file(`tc_${path.basename(input).replace('.', '_')}_${kind}.${extension}`);
      const job = await transcode([input], output, processor);
      assert.equal(job.job_status, 'STATUS_COMPLETED', `${where}: ${JSON.stringify(job.status)}`);
      const probed = probe(output);
      assert.equal(video(probed).nb_read_frames, '10', `${where}: every frame`);
      const tracks = probed.streams.filter((s) => s.codec_tag_string === 'tmcd');
      assert.equal(tracks.length, 1, `${where}: one timecode track: ${JSON.stringify(probed.streams)}`);
      assert.equal(tracks[0].tags.timecode, '01:02:03:04', where);
      assert.ok(probed.streams.some((s) => s.codec_type === 'audio'), `${where}: the audio is kept`);
    }
  }
});

test('audio the output container cannot hold is refused before any file exists, naming the stream', async () => {
  const opus = ffmpeg('opus.mp4', [...picture, ...tone, ...x264, '-c:a', 'libopus']);
  const pcm = ffmpeg('pcm.mov', [...picture, ...tone, ...x264, '-c:a', 'pcm_s16le']);
  // ffmpeg itself refuses both: the measure that the container cannot hold them.
  for (const [input, extension] of [[opus, 'mov'], [pcm, 'mp4']]) {
    const refused = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-i', input, '-map', '0', '-c:v', 'libx264',
                                         '-c:a', 'copy', file(`ffmpeg_refuses.${extension}`)]);
    assert.notEqual(refused.status, 0, `ffmpeg refuses ${input} into .${extension}`);
  }
  const existing = file('existing.mov');
  const cases = [
    {input: opus, output: file('opus_out.mov'), want: /^Audio stream 1 \(opus\) cannot be stored in a \.mov file$/},
    {input: pcm, output: file('pcm_out.mp4'),
     want: /^Failed to find codec tag for codec: pcm_s16le\. Audio stream 1 \(pcm_s16le\) cannot be stored in a \.mp4 file$/},
    // A file the user chose to overwrite stays as it was.
    {input: opus, output: existing, before: 'an earlier conversion', want: /Audio stream 1 \(opus\) cannot be stored in a \.mov file/},
  ];
  for (const c of cases) {
    if (c.before) fs.writeFileSync(c.output, c.before);
    for (const [kind, processor] of Object.entries(processors)) {
      const job = await transcode([c.input], c.output, processor);
      const where = `${path.basename(c.input)} to ${path.basename(c.output)}, ${kind}`;
      assert.equal(job.job_status, 'STATUS_FAILED', `${where}: ${JSON.stringify(job)}`);
      assert.match(job.status.error_detail, c.want, where);
      assert.equal(job.status.error_code, 'INVALID_ARGUMENT_ERROR', where);
      if (c.before) {
        assert.equal(fs.readFileSync(c.output, 'utf8'), c.before, `${where}: the existing file is untouched`);
      } else {
        assert.equal(fs.existsSync(c.output), false, `${where}: no file was created`);
      }
    }
  }
});

test('a subtitle track the container cannot hold is left out; the rest converts', async () => {
  const captions = file('left_out.srt');
  fs.writeFileSync(captions, '1\n00:00:00,000 --> 00:00:00,300\nHello\n');
  const input = ffmpeg('subrip.mkv', [...picture, ...tone, '-i', captions, '-map', '0', '-map', '1', '-map', '2',
                                      ...x264, '-c:a', 'aac', '-c:s', 'srt']);
  for (const extension of ['mp4', 'mov']) {
    // ffmpeg refuses the whole conversion for it.
    const refused = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-i', input, '-map', '0', '-c:v', 'libx264',
                                         '-c:a', 'copy', '-c:s', 'copy', file(`ffmpeg_subrip.${extension}`)]);
    assert.notEqual(refused.status, 0, `ffmpeg refuses subrip in .${extension}`);
    const output = file(`subrip_out.${extension}`);
    const job = await transcode([input], output, scale);
    assert.equal(job.job_status, 'STATUS_COMPLETED', `.${extension}: ${JSON.stringify(job.status)}`);
    const probed = probe(output);
    assert.deepEqual(probed.streams.map((s) => s.codec_type), ['video', 'audio'], `.${extension}`);
    assert.equal(video(probed).nb_read_frames, '10', `.${extension}`);
  }
});

test('a phone clip keeps its display rotation through scaling; reprojection leaves it out', async () => {
  const plain = ffmpeg('upright.mp4', [...picture, ...x264]);
  // The track header's matrix as a phone writes it for a clip shot upright
  // (16.16 fixed point, the last entry 2.30).
  const turned = (degrees, matrix) => patched(`phone_${degrees}.mp4`, plain, (buf) => {
    const tkhd = videoTrackBox(buf, ['tkhd']);
    matrix.forEach((value, i) => buf.writeInt32BE(value, tkhd.payload + 40 + 4 * i));
  });
  const one = 0x10000;
  const cases = [
    {input: turned(90, [0, one, 0, -one, 0, 0, 0, 0, 0x40000000]), rotation: -90},
    {input: turned(270, [0, -one, 0, one, 0, 0, 0, 0, 0x40000000]), rotation: 90},
  ];
  for (const c of cases) {
    assert.equal(rotation(video(probe(c.input))), c.rotation, `ffprobe reads the fixture's rotation`);
    for (const [kind, processor, want] of [['scale', scale, c.rotation], ['reproject', reproject, undefined]]) {
      const output = file(`${path.basename(c.input, '.mp4')}_${kind}.mp4`);
      const job = await transcode([c.input], output, processor);
      assert.equal(job.job_status, 'STATUS_COMPLETED', `${c.rotation} ${kind}: ${JSON.stringify(job.status)}`);
      assert.equal(rotation(video(probe(output))), want, `${c.rotation} ${kind}`);
    }
  }
});

test('track languages, names and dispositions and the file\'s tags are kept as ffmpeg keeps them', async () => {
  const captions = file('captions.srt');
  fs.writeFileSync(captions, '1\n00:00:00,000 --> 00:00:00,300\nHello\n');
  const input = ffmpeg('tracks.mp4', [
    ...picture, ...tone, '-f', 'lavfi', '-i', 'sine=duration=0.4:frequency=880', '-i', captions,
    '-map', '0', '-map', '1', '-map', '2', '-map', '3', ...x264, '-c:a', 'aac', '-c:s', 'mov_text',
    '-metadata:s:a:0', 'language=eng', '-metadata:s:a:0', 'handler_name=Stereo',
    '-metadata:s:a:1', 'language=fra', '-metadata:s:a:1', 'handler_name=Commentary',
    '-metadata:s:s:0', 'language=eng', '-metadata:s:s:0', 'handler_name=Captions',
    '-disposition:a:1', '0', '-disposition:s:0', 'default',
    '-metadata', 'title=Harbour at dawn', '-metadata', 'comment=shot on a rig']);
  const kept = (s) => ({type: s.codec_type, language: s.tags.language, handler: s.tags.handler_name,
                        title: s.tags.title, disposition: s.disposition});
  for (const extension of ['mp4', 'mov']) {
    const reference = probe(ffmpeg(`ffmpeg_tracks.${extension}`, ['-i', input, '-map', '0', '-c:v', 'libx264',
                                                                 '-preset', 'ultrafast', '-c:a', 'copy', '-c:s', 'copy']));
    for (const [kind, processor] of Object.entries(processors)) {
      const where = `.${extension}, ${kind}`;
      const output = file(`tracks_${kind}.${extension}`);
      const job = await transcode([input], output, processor);
      assert.equal(job.job_status, 'STATUS_COMPLETED', `${where}: ${JSON.stringify(job.status)}`);
      const probed = probe(output);
      assert.deepEqual(probed.streams.map(kept), reference.streams.map(kept), where);
      assert.deepEqual(probed.streams.slice(1).map((s) => [s.tags.language, s.tags.handler_name]),
                       [['eng', 'Stereo'], ['fra', 'Commentary'], ['eng', 'Captions']], where);
      assert.equal(probed.format.tags.title, 'Harbour at dawn', where);
      // The engine's own comment wins over the input's.
      assert.equal(probed.format.tags.comment, 'DIOPTRA Lathe', where);
      assert.match(video(probed).tags.encoder, /libx264/, where);
    }
  }
});

test('a job that fails before its first video frame leaves no output file', async () => {
  const elst = ffmpeg('elst.mp4', [...picture, ...x264, '-use_editlist', '1']);
  // The edit list's media time moved far past the media: no frame decodes.
  const late = patched('elst_past.mp4', elst, (buf) => {
    const edts = videoTrackBox(buf, ['edts', 'elst']);
    buf.writeUInt32BE(0x100000, edts.payload + 12);
  });
  // A pair of 2x2 fisheye eyes: the stitch processor refuses the first pair
  // of frames, after the output was opened.
  const tiny = ffmpeg('tiny.mp4', ['-f', 'lavfi', '-i', 'testsrc=duration=0.2:size=2x2:rate=10', ...x264.slice(0, 4),
                                   '-pix_fmt', 'yuv444p']);
  const eye = (index, yaw) => fisheyeView(index, yaw, 2, 2 / (200 * Math.PI / 180));
  const stitch = {processor_type: 'TYPE_STITCH', stitch_frame_processor_options: {
    calibration: {left_calibration: eye(0, -10), right_calibration: eye(1, 10)},
    output_stereo_mode: 'STEREO_MODE_TOP_BOTTOM', output_crop_mode: 'CROP_MODE_180'}};
  const lateWant = /No video frame could be decoded from .*elst_past\.mp4/;
  const cases = [
    {name: 'an edit list past the media', inputs: [late], processor: scale, want: lateWant, output: file('late_new.mp4')},
    // The user chose to overwrite an earlier file, which the failed job leaves as it was.
    {name: 'an edit list past the media, over an earlier file', inputs: [late], processor: scale, want: lateWant,
     output: file('late_existing.mp4'), before: 'an earlier conversion'},
    {name: 'a stitch of 2x2 eyes', inputs: [tiny, tiny], processor: stitch, want: /Output of 2x2 is smaller than/,
     output: file('tiny_stitched.mp4')},
  ];
  for (const c of cases) {
    for (const [where, start] of [['job process', transcode], ['engine process', transcodeInHost]]) {
      if (c.before) fs.writeFileSync(c.output, c.before);
      const before = md5(c.inputs[0]);
      const job = await start(c.inputs, c.output, c.processor);
      assert.equal(job.job_status, 'STATUS_FAILED', `${c.name}, ${where}: ${JSON.stringify(job)}`);
      assert.match(job.status.error_detail, c.want, `${c.name}, ${where}`);
      if (c.before) {
        assert.equal(fs.readFileSync(c.output, 'utf8'), c.before, `${c.name}, ${where}: the earlier file stays`);
      } else {
        assert.equal(fs.existsSync(c.output), false, `${c.name}, ${where}: no output is made`);
      }
      assert.equal(md5(c.inputs[0]), before, `${c.name}, ${where}: the input is untouched`);
    }
  }
  // A failure after the first frames keeps what was written, finished.
  const whole = ffmpeg('whole.mp4', ['-f', 'lavfi', '-i', 'testsrc=duration=2:size=320x160:rate=25', ...x264,
                                     '-movflags', '+faststart']);
  const cut = file('cut.mp4');
  fs.writeFileSync(cut, fs.readFileSync(whole).subarray(0, Math.floor(fs.statSync(whole).size * 0.6)));
  const job = await transcode([cut], file('cut_out.mp4'), scale);
  assert.equal(job.job_status, 'STATUS_FAILED', JSON.stringify(job));
  const frames = Number(video(probe(file('cut_out.mp4'))).nb_read_frames);
  assert.ok(frames > 0 && frames < 50, `a part of the clip: ${frames}`);
});

// A camera file cut short (the card pulled, a copy stopped): every picture
// that ffmpeg decodes from it reaches the output, and the job still fails
// with the cut named. ffmpeg's own conversion is the measure; its default
// constant frame rate into MP4 repeats pictures over the gaps a cut leaves,
// so it runs with the frames passed through as they are decoded.
test('a file cut inside its media keeps every picture ffmpeg decodes from it', async () => {
  const clip = ['-f', 'lavfi', '-i', 'testsrc=duration=2:size=320x160:rate=25', '-f', 'lavfi', '-i', 'sine=duration=2'];
  // x264's default preset: B-frames, so pictures wait in the reordering
  // buffer as well as in the frame threads.
  const bframes = ['-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac'];
  const cases = [
    {name: 'moov first, B-frames', args: [...bframes, '-movflags', '+faststart'], at: 0.6},
    {name: 'moov first, B-frames, cut late', args: [...bframes, '-movflags', '+faststart'], at: 0.9},
    {name: 'moov first, no B-frames', args: [...x264, '-c:a', 'aac', '-movflags', '+faststart'], at: 0.6},
    {name: 'fragments', args: [...bframes, '-g', '10', '-movflags', 'frag_keyframe+empty_moov'], at: 0.6},
  ];
  const decodedTimes = (p) => run('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'frame=pts_time',
                                             '-of', 'csv=p=0', p]).trim().split('\n').map(Number);
  for (const [i, c] of cases.entries()) {
    const whole = ffmpeg(`cut_whole_${i}.mp4`, [...clip, ...c.args]);
    const cut = file(`cut_${i}.mp4`);
    fs.writeFileSync(cut, fs.readFileSync(whole).subarray(0, Math.floor(fs.statSync(whole).size * c.at)));
    const want = Number(video(probe(cut)).nb_read_frames);
    assert.ok(want > 3 && want < 50, `${c.name}: the fixture is cut inside its pictures: ${want}`);
    const theirs = ffmpeg(`cut_ffmpeg_${i}.mp4`, ['-i', cut, '-map', '0', '-c:v', 'libx264', '-c:a', 'copy',
                                                  '-fps_mode', 'passthrough']);
    assert.equal(Number(video(probe(theirs)).nb_read_frames), want, `${c.name}: ffmpeg's conversion`);
    for (const [where, start] of [['job process', transcode], ['engine process', transcodeInHost]]) {
      const out = file(`cut_out_${i}_${where.split(' ')[0]}.mp4`);
      const job = await start([cut], out, scale);
      assert.equal(job.job_status, 'STATUS_FAILED', `${c.name}, ${where}: ${JSON.stringify(job)}`);
      assert.equal(job.status.error_code, 'FILE_READ_ERROR', `${c.name}, ${where}`);
      assert.match(job.status.error_detail,
                   /^Failed to read input file .*: the file ends at byte \d+ but its media data reaches byte \d+$/,
                   `${c.name}, ${where}`);
      assert.ok(job.status.error_detail.includes(cut), `${c.name}, ${where}: names the file`);
      assert.equal(Number(video(probe(out)).nb_read_frames), want, `${c.name}, ${where}: every decodable picture`);
      assert.deepEqual(decodedTimes(out), decodedTimes(theirs), `${c.name}, ${where}: the same pictures, at their times`);
    }
  }
});

// A file whose movie box comes last loses it, or a part of it, to the cut:
// the error says where the file stops. Tracks wholly before the cut still
// convert, as ffmpeg converts them, and the job fails naming the cut.
test('a file cut before or inside its movie box fails naming the cut', async () => {
  const whole = ffmpeg('moov_last.mp4', [...picture, ...tone, ...x264, '-c:a', 'aac']);
  const bytes = fs.readFileSync(whole);
  const moov = boxes(bytes).find((b) => b.type === 'moov');
  const mdat = boxes(bytes).find((b) => b.type === 'mdat');
  assert.ok(mdat.at < moov.at, 'the fixture has its movie box last');
  const moovEnd = moov.at + moov.size;
  const cases = [
    {name: 'inside the media data', at: mdat.at + Math.floor(mdat.size / 2), code: 'FILE_FORMAT_ERROR',
     want: new RegExp(`^Unable to open file: .*: .*: the file ends at byte \\d+ inside its 'mdat' box, ` +
                      `which reaches byte ${mdat.at + mdat.size}, and it has no 'moov' box$`)},
    {name: 'at the end of the media data', at: moov.at, code: 'FILE_FORMAT_ERROR',
     want: new RegExp(`^Unable to open file: .*: .*: the file has no 'moov' box: it ends at byte ${moov.at}, ` +
                      `after its 'mdat' box$`)},
    {name: 'early in the movie box', at: moov.at + 120, code: 'FILE_FORMAT_ERROR',
     want: new RegExp(`^Unable to read the movie box of .*: the file ends at byte ${moov.at + 120} inside its 'moov' box, ` +
                      `which reaches byte ${moovEnd}$`)},
    {name: 'late in the movie box', at: moovEnd - 16, code: 'FILE_READ_ERROR',
     want: new RegExp(`^Failed to read input file .*: the file ends at byte ${moovEnd - 16} inside its 'moov' box, ` +
                      `which reaches byte ${moovEnd}$`)},
  ];
  for (const [i, c] of cases.entries()) {
    const cut = file(`moov_cut_${i}.mp4`);
    fs.writeFileSync(cut, bytes.subarray(0, c.at));
    const probed = spawnSync('ffprobe', ['-v', 'error', '-count_frames', '-select_streams', 'v:0', '-show_entries',
                                         'stream=nb_read_frames', '-of', 'csv=p=0', cut], {encoding: 'utf8'});
    const want = Number(probed.stdout.trim()) || 0;
    const out = file(`moov_cut_${i}_out.mp4`);
    const job = await transcode([cut], out, scale);
    assert.equal(job.job_status, 'STATUS_FAILED', `${c.name}: ${JSON.stringify(job)}`);
    assert.equal(job.status.error_code, c.code, `${c.name}: ${job.status.error_detail}`);
    assert.match(job.status.error_detail, c.want, c.name);
    assert.ok(job.status.error_detail.includes(cut), `${c.name}: names the file`);
    if (c.code === 'FILE_READ_ERROR') {
      assert.ok(want > 0, `${c.name}: ffprobe decodes the video track before the cut`);
      assert.equal(Number(video(probe(out)).nb_read_frames), want, `${c.name}: every picture ffmpeg decodes`);
    } else {
      assert.equal(want, 0, `${c.name}: ffprobe finds no picture either`);
      assert.equal(fs.existsSync(out), false, `${c.name}: no output`);
    }
  }
});
