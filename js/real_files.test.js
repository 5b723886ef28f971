'use strict';
// Files shaped like what cameras, phones and editors write, and files that
// are damaged, through the Node module as the desktop shell drives it: a
// cover picture beside the video, several video streams, cut and patched
// files. Results are checked with ffprobe; damaged files are made here by
// patching boxes of ffmpeg-made clips.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const {spawnSync} = require('node:child_process');

const {modulePath, encode, decode, loadInTempHome, mp4Boxes: boxes, run, clipWriter, clipParts, jobsOf} = require('./support/lathe');

const {mod, dir, file} = loadInTempHome(test, 'lathe-real-files-');
const {status, finish, inject} = jobsOf(mod);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const ffmpeg = clipWriter(file);
const {x264} = clipParts;
// A 320x160 clip of ten frames with a tone.
const plain = ffmpeg('plain.mp4', ['-f', 'lavfi', '-i', 'testsrc=duration=0.4:size=320x160:rate=25',
                                   '-f', 'lavfi', '-i', 'sine=duration=0.4', ...x264, '-c:a', 'aac']);
const coverPng = ffmpeg('cover.png', ['-f', 'lavfi', '-i', 'color=c=red:s=500x500', '-frames:v', '1']);

// --- MP4 boxes, enough to find and patch the ones a test damages ---

const child = (buf, box, type) => boxes(buf, box.payload, box.at + box.size).find((b) => b.type === type);

function moov(buf) {
  return boxes(buf, 0, buf.length).find((b) => b.type === 'moov');
}

// The box at `names` below the media box of the first track with that
// handler ('vide', 'soun'), e.g. ['minf', 'stbl', 'stsz'].
function trackBox(buf, handler, names) {
  const m = moov(buf);
  for (const trak of boxes(buf, m.payload, m.at + m.size).filter((b) => b.type === 'trak')) {
    const mdia = child(buf, trak, 'mdia');
    const hdlr = mdia && child(buf, mdia, 'hdlr');
    if (!hdlr || buf.toString('latin1', hdlr.payload + 8, hdlr.payload + 12) !== handler) continue;
    let box = mdia;
    for (const name of names) box = box && child(buf, box, name);
    return box;
  }
  return null;
}
const videoBox = (buf, names) => trackBox(buf, 'vide', names);

// A copy of `source` with `patch(buf)` applied.
function damaged(name, source, patch) {
  const buf = fs.readFileSync(source);
  patch(buf);
  fs.writeFileSync(file(name), buf);
  return file(name);
}

const stbl = ['minf', 'stbl'];
const inStbl = (type) => [...stbl, type];
const avcC = (buf) => {
  const stsd = videoBox(buf, inStbl('stsd'));
  const entry = boxes(buf, stsd.payload + 8, stsd.at + stsd.size)[0];
  return boxes(buf, entry.payload + 78, entry.at + entry.size).find((b) => b.type === 'avcC');
};

// --- module calls ---

const scale = {processor_type: 'TYPE_SCALE', scale_frame_processor_options: {output_width: 160, output_height: 160}};
const reproject = (stereo) => ({processor_type: 'TYPE_DIOPTRA', dioptra_frame_processor_options: {
  output_width: 256, output_height: 128, output_stereo_mode: 'STEREO_MODE_MONO',
  output_projection_type: 'PROJECTION_TYPE_EQUIRECT', crop_mode: 'CROP_MODE_360',
  projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: stereo}}});

async function transcode(inputs, output, processor) {
  const answer = decode('AddTranscodeJobResponse', mod.addTranscodeJob(encode('AddTranscodeJobRequest', {
    input_video_paths: inputs, output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
    frame_processor_options: processor,
    encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264', video_quality_profile: 'CODEC_QUALITY_PROFILE_LOW'}})));
  assert.ok(answer.status.success, answer.status.error_detail);
  return finish(answer.job_status.job_id);
}

function videoInfo(p) {
  return new Promise((resolve) => mod.getVideoInfo(encode('GetVideoInfoRequest', {input_video_path: p}),
                                                   (bytes) => resolve(decode('GetVideoInfoResponse', bytes))));
}

function preview(paths, processor) {
  return new Promise((resolve) => mod.getFramePreview(encode('GetFramePreviewRequest', {
    input_video_paths: paths, position: 0.5, max_output_width: 128, max_output_height: 128,
    frame_processor_options: processor}), (bytes) => resolve(decode('GetFramePreviewResponse', bytes))));
}

function photoInfo(p) {
  return new Promise((resolve) => mod.getPhotoInfo(encode('GetPhotoInfoRequest', {input_photo_path: p}),
                                                   (bytes) => resolve(decode('GetPhotoInfoResponse', bytes))));
}

// ffprobe's streams, each with whether it is an attached picture.
function streams(p) {
  return JSON.parse(run('ffprobe', ['-v', 'error', '-count_frames', '-show_streams', '-of', 'json', p])).streams;
}
const firstVideo = (p) => streams(p).find((s) => s.codec_type === 'video' && !s.disposition.attached_pic);

const md5 = (p) => crypto.createHash('md5').update(fs.readFileSync(p)).digest('hex');
const listing = () => fs.readdirSync(dir).sort();

// --- which stream is the video ---

// The cover as ffmpeg writes it into an MP4 comes after the tracks; moving
// the movie's user data (which holds it) ahead of them makes the demuxer
// announce it first. The movie box is at the end, so no offset moves.
function coverFirst(name, source) {
  return damaged(name, source, (buf) => {
    const m = moov(buf);
    const kids = boxes(buf, m.payload, m.at + m.size);
    const udta = kids.find((b) => b.type === 'udta');
    const ordered = [udta, ...kids.filter((b) => b !== udta)].map((b) => Buffer.from(buf.subarray(b.at, b.at + b.size)));
    Buffer.concat(ordered).copy(buf, m.payload);
  });
}

test('the video is the first stream that is not a cover picture, in every function', async () => {
  const coverAfter = ffmpeg('cover_after.mp4', ['-i', plain, '-i', coverPng, '-map', '0', '-map', '1', '-c', 'copy',
                                                '-disposition:v:1', 'attached_pic']);
  const twoVideos = ffmpeg('two_videos.mp4', ['-f', 'lavfi', '-i', 'testsrc=duration=0.4:size=320x160:rate=25',
                                              '-f', 'lavfi', '-i', 'testsrc2=duration=0.4:size=96x64:rate=10',
                                              '-map', '0', '-map', '1', ...x264]);
  const cases = [
    {name: 'cover after the video', p: coverAfter, coverIndex: 2},
    {name: 'cover before the video', p: coverFirst('cover_before.mp4', coverAfter), coverIndex: 0},
    {name: 'two video streams', p: twoVideos, coverIndex: -1},
  ];
  for (const c of cases) {
    const probed = streams(c.p);
    if (c.coverIndex >= 0) {
      assert.equal(probed[c.coverIndex].disposition.attached_pic, 1, `${c.name}: ffprobe sees the cover there`);
    }
    const video = firstVideo(c.p);
    assert.deepEqual([video.width, video.height], [320, 160], c.name);

    const info = await videoInfo(c.p);
    assert.ok(info.status.success, `${c.name}: ${info.status.error_detail}`);
    assert.deepEqual([info.video_info.width, info.video_info.height], [320, 160], c.name);
    const [num, den] = video.r_frame_rate.split('/').map(Number);
    assert.equal(info.video_info.framerate, num / den, c.name);

    const shown = await preview([c.p], scale);
    assert.ok(shown.status.success, `${c.name}: ${shown.status.error_detail}`);
    assert.deepEqual([shown.preview.width, shown.preview.height], [128, 64], c.name);

    for (const [kind, processor, size] of [['scale', scale, [160, 80]], ['reproject', reproject('STEREO_MODE_MONO'), [256, 128]]]) {
      const out = file(`${path.basename(c.p, '.mp4')}_${kind}.mp4`);
      const job = await transcode([c.p], out, processor);
      assert.equal(job.job_status, 'STATUS_COMPLETED', `${c.name} ${kind}: ${JSON.stringify(job.status)}`);
      const outVideo = firstVideo(out);
      assert.deepEqual([outVideo.width, outVideo.height], size, `${c.name} ${kind}`);
      assert.equal(Number(outVideo.nb_read_frames), Number(video.nb_read_frames), `${c.name} ${kind}: every frame`);
      if (c.coverIndex >= 0) {
        const cover = streams(out).find((s) => s.disposition.attached_pic);
        assert.ok(cover, `${c.name} ${kind}: the cover is kept`);
        assert.deepEqual([cover.width, cover.height], [500, 500]);
      }
    }

    const injected = file(`${path.basename(c.p, '.mp4')}_injected.mp4`);
    const job = await inject(c.p, injected);
    assert.equal(job.job_status, 'STATUS_COMPLETED', `${c.name} inject: ${JSON.stringify(job.status)}`);
    const side = (firstVideo(injected).side_data_list || []).map((d) => d.side_data_type);
    assert.ok(side.includes('Spherical Mapping'), `${c.name}: the video carries the metadata (${side})`);
  }
});

// --- failures a user can act on ---

const internal = /pixel formats must be set|timebase must be|parameters must all be positive|Video dimensions must be set/;

test('damaged files fail every job and preview with the cause and the file named', async () => {
  const faststart = ffmpeg('faststart.mp4', ['-f', 'lavfi', '-i', 'testsrc=duration=0.8:size=320x160:rate=25',
                                             ...x264, '-movflags', '+faststart']);
  const audio = ffmpeg('audio_only.m4a', ['-f', 'lavfi', '-i', 'sine=duration=0.3', '-c:a', 'aac']);
  const elst = ffmpeg('elst.mp4', ['-f', 'lavfi', '-i', 'testsrc=duration=0.4:size=320x160:rate=25', ...x264,
                                   '-use_editlist', '1']);
  const cut = file('cut.mp4');
  fs.writeFileSync(cut, fs.readFileSync(faststart).subarray(0, Math.floor(fs.statSync(faststart).size * 0.6)));
  const cases = [
    {name: 'an audio-only file', p: audio, want: /File has no video track: .*audio_only\.m4a/},
    {name: 'a sample-size table claiming huge samples', p: damaged('huge_samples.mp4', plain, (buf) => {
      const stsz = videoBox(buf, inStbl('stsz'));
      buf.writeUInt32BE(0x7fffffff, stsz.payload + 4);
    })},
    {name: 'a media time scale of 0', p: damaged('mdhd0.mp4', plain, (buf) => {
      const mdhd = videoBox(buf, ['mdhd']);
      buf.writeUInt32BE(0, mdhd.payload + 12);
    })},
    {name: 'a file cut inside its media data', p: cut, code: 'FILE_READ_ERROR'},
    {name: 'an edit list starting past the media', p: damaged('elst_past.mp4', elst, (buf) => {
      const e = videoBox(buf, []).at;  // mdia; the edit list is its sibling
      const at = buf.indexOf('elst', buf.lastIndexOf('edts', e));
      buf.writeUInt32BE(0x100000, at + 16);
    }), want: /No video frame could be decoded from .*elst_past\.mp4/},
  ];
  for (const c of cases) {
    const before = md5(c.p);
    const name = path.basename(c.p).replace(/\.\w+$/, '');
    const runs = [
      ['scale', () => transcode([c.p], file(`${name}_scale.mp4`), scale)],
      ['reproject', () => transcode([c.p], file(`${name}_reproject.mp4`), reproject('STEREO_MODE_LEFT_RIGHT'))],
    ];
    for (const [kind, start] of runs) {
      const job = await start();
      const where = `${c.name}, ${kind}`;
      assert.equal(job.job_status, 'STATUS_FAILED', `${where}: ${JSON.stringify(job)}`);
      const detail = job.status.error_detail;
      assert.doesNotMatch(detail, internal, where);
      assert.ok(detail.includes(c.p), `${where}: names the file: ${detail}`);
      if (c.want) assert.match(detail, c.want, where);
      if (c.code) assert.equal(job.status.error_code, c.code, `${where}: ${detail}`);
      assert.notEqual(job.status.error_code, 'UNEXPECTED_ERROR', `${where}: ${detail}`);
      const out = file(`${name}_${kind}.mp4`);
      if (fs.existsSync(out)) {
        // What was written is a finished file, and it has no video that
        // could pass for a conversion.
        const s = spawnSync('ffprobe', ['-v', 'error', '-count_frames', '-show_streams', '-of', 'json', out], {encoding: 'utf8'});
        assert.equal(s.status, 0, `${where}: ${s.stderr}`);
      }
    }
    const shown = await preview([c.p], scale);
    if (!shown.status.success) {
      assert.equal(shown.status.error_code, 'UNEXPECTED_ERROR', c.name);
      assert.doesNotMatch(shown.status.error_detail, internal, c.name);
      assert.ok(shown.status.error_detail.includes(c.p), `${c.name}: ${shown.status.error_detail}`);
    }
    assert.equal(md5(c.p), before, `${c.name}: the input is untouched`);
  }
});

test('metadata injection names what is wrong with a damaged file', async () => {
  const cases = [
    ['no sample table', (buf) => buf.write('free', videoBox(buf, stbl).at + 4, 'latin1'), /stbl|no video track/],
    ['an empty sample table', (buf) => {
      const box = videoBox(buf, stbl);
      buf.writeUInt32BE(8, box.at);
      buf.writeUInt32BE(box.size - 8, box.at + 8);
      buf.write('free', box.at + 12, 'latin1');
    }, /stbl/],
    ['no sample-size table', (buf) => buf.write('free', videoBox(buf, inStbl('stsz')).at + 4, 'latin1'), /stsz/],
    ['a sample-size table with far too many samples', (buf) => buf.writeUInt32BE(0x7fffffff, videoBox(buf, inStbl('stsz')).payload + 8), /stsz/],
    ['a time-to-sample table with far too many samples', (buf) => buf.writeUInt32BE(0x7fffffff, videoBox(buf, inStbl('stts')).payload + 8), /stts/],
    // A size of 0 means "to the end of the file", which only the last top-level box may say.
    ['a sample table of size 0', (buf) => buf.writeUInt32BE(0, videoBox(buf, stbl).at), /sample table \(stbl\) at offset \d+ has a size of 0/],
    ['a sample table of size 0 in the audio track', (buf) => buf.writeUInt32BE(0, trackBox(buf, 'soun', stbl).at), /sample table \(stbl\) at offset \d+ has a size of 0/],
    ['a movie box of size 0 at the end of the file', (buf) => buf.writeUInt32BE(0, moov(buf).at), /movie box \(moov\) at offset \d+ has a size of 0/],
    ['a sample-size table of size 0', (buf) => buf.writeUInt32BE(0, videoBox(buf, inStbl('stsz')).at), /\(stsz\) at offset \d+ has a size of 0/],
    ['a movie time scale of 0', (buf) => buf.writeUInt32BE(0, child(buf, moov(buf), 'mvhd').payload + 12), /mvhd/],
    ['an avcC whose SPS runs past the box', (buf) => buf.writeUInt16BE(0xffff, avcC(buf).payload + 6), /avcC/],
  ];
  for (const [name, patch, want] of cases) {
    const input = damaged(`inject_${cases.findIndex((c) => c[0] === name)}.mp4`, plain, patch);
    const before = md5(input);
    const files = listing();
    const output = file(`never_${path.basename(input)}`);
    const job = await inject(input, output);
    assert.equal(job.job_status, 'STATUS_FAILED', `${name}: ${JSON.stringify(job)}`);
    const detail = job.status.error_detail;
    assert.doesNotMatch(detail, internal, name);
    assert.match(detail, want, `${name}: ${detail}`);
    assert.ok(detail.includes(input), `${name}: names the file: ${detail}`);
    assert.equal(md5(input), before, `${name}: the input is untouched`);
    assert.deepEqual(listing(), files, `${name}: no output or temporary file is left`);
  }
});

test('reprojection of a side-by-side clip whose eyes cannot be halved is refused before any output', async () => {
  const cases = [
    {size: '1918x1080', stereo: 'STEREO_MODE_LEFT_RIGHT', want: /side-by-side input needs an even width.*1918x1080/},
    {size: '321x241', stereo: 'STEREO_MODE_LEFT_RIGHT', want: /side-by-side input needs an even width.*321x241/},
    {size: '320x242', stereo: 'STEREO_MODE_TOP_BOTTOM', want: /top-bottom input needs an even height.*320x242/},
    {size: '2x2', stereo: 'STEREO_MODE_MONO', want: /2x2/},
  ];
  for (const c of cases) {
    const input = ffmpeg(`odd_${c.size}.mp4`, ['-f', 'lavfi', '-i', `testsrc=duration=0.08:size=${c.size}:rate=25`,
                                               '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv444p']);
    const output = file(`odd_${c.size}_out.mp4`);
    const job = await transcode([input], output, reproject(c.stereo));
    assert.equal(job.job_status, 'STATUS_FAILED', `${c.size}: ${JSON.stringify(job)}`);
    assert.match(job.status.error_detail, c.want, c.size);
    assert.equal(fs.existsSync(output), false, `${c.size}: no output file was created`);
  }
});

test('getPhotoInfo on a folder says it is a folder', async () => {
  const folder = file('photos.jpg');
  fs.mkdirSync(folder);
  const answer = await photoInfo(folder);
  assert.equal(answer.status.success, false);
  assert.match(answer.status.error_detail, /is a directory, not a file/);
  assert.ok(answer.status.error_detail.includes(folder));
});

test('a cancelled job is seen CANCELLED only once its output is finished', async () => {
  // Every frame a key frame, so that the progress (how far the file was
  // read) goes with the frames: at a tenth, 40 frames were read, and no more
  // than the decoder's frame threads and the read-ahead (under 20) can have
  // missed the encoder. With one key frame, the second packet alone passed
  // 5 %, and a slow machine was cancelled before any frame was converted.
  const long = ffmpeg('long.mp4', ['-f', 'lavfi', '-i', 'testsrc=duration=16:size=320x160:rate=25', ...x264, '-g', '1']);
  const output = file('long_out.mp4');
  const answer = decode('AddTranscodeJobResponse', mod.addTranscodeJob(encode('AddTranscodeJobRequest', {
    input_video_paths: [long], output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
    frame_processor_options: scale,
    encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264', video_quality_profile: 'CODEC_QUALITY_PROFILE_LOW'}})));
  const id = answer.job_status.job_id;
  while (status(id).progress < 0.1) await sleep(2);
  mod.pauseJobs(encode('PauseJobsRequest', {is_paused: true}));
  mod.cancelJob(encode('CancelJobRequest', {job_id: id}));
  let s;
  do {
    s = status(id);
  } while (s.job_status === 'STATUS_PROCESSING');
  assert.equal(s.job_status, 'STATUS_CANCELLED');
  // At once, without waiting: the file is complete and stays as it is.
  const size = fs.statSync(output).size;
  const probed = spawnSync('ffprobe', ['-v', 'error', '-count_frames', '-show_streams', '-of', 'json', output], {encoding: 'utf8'});
  assert.equal(probed.status, 0, probed.stderr);
  const frames = Number(JSON.parse(probed.stdout).streams.find((x) => x.codec_type === 'video').nb_read_frames);
  assert.ok(frames > 0 && frames < 400, `a part of the clip: ${frames}`);
  await sleep(200);
  assert.equal(fs.statSync(output).size, size, 'nothing is written after CANCELLED');
});

// --- quiet where nothing is wrong ---

test('ordinary footage logs no errors and ffmpeg writes nothing to stderr', () => {
  const out = file('quiet_out.mp4');
  const script = `
    const {modulePath, encode, decode} = require(${JSON.stringify(require.resolve('./support/lathe'))});
    const mod = require(modulePath);
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    (async () => {
      await new Promise((r) => mod.getVideoInfo(encode('GetVideoInfoRequest', {input_video_path: ${JSON.stringify(plain)}}), r));
      await new Promise((r) => mod.getFramePreview(encode('GetFramePreviewRequest', {input_video_paths: [${JSON.stringify(plain)}],
          position: 0.5, max_output_width: 64, max_output_height: 64, frame_processor_options: {processor_type: 'TYPE_SCALE'}}), r));
      const added = decode('AddTranscodeJobResponse', mod.addTranscodeJob(encode('AddTranscodeJobRequest', {
        input_video_paths: [${JSON.stringify(plain)}], output_video_path: ${JSON.stringify(out)}, user_flow: 'USER_FLOW_VIDEO_CONVERT',
        frame_processor_options: {processor_type: 'TYPE_SCALE', scale_frame_processor_options: {output_width: 160, output_height: 160}},
        encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264', video_quality_profile: 'CODEC_QUALITY_PROFILE_LOW'}})));
      for (;;) {
        const s = decode('GetJobStatusResponse', mod.getJobStatus(encode('GetJobStatusRequest', {job_id: added.job_status.job_id}))).job_status;
        if (s.job_status === 'STATUS_COMPLETED') break;
        if (s.job_status !== 'STATUS_QUEUED' && s.job_status !== 'STATUS_PROCESSING') throw new Error(JSON.stringify(s));
        await sleep(10);
      }
      console.log('done');
    })();`;
  const child = spawnSync(process.execPath, ['-e', script], {encoding: 'utf8', env: {...process.env, HOME: dir}});
  assert.equal(child.status, 0, child.stderr);
  assert.match(child.stdout, /done/);
  const lines = child.stderr.split('\n').filter((l) => l.trim() !== '');
  const noisy = lines.filter((l) => /^E\d{4}|spherical|st3d|Input #|Output #|Stream #|x264|frame I:|kb\/s/.test(l));
  assert.deepEqual(noisy, [], child.stderr);
});
