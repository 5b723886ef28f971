'use strict';
// Inputs that are damaged, or change while a conversion reads them, through
// addTranscodeJob both in the job process and in the engine's own process
// (a copy of the module alone in a folder, where the job process cannot
// start), and previews of a cut file. Outputs are read back with ffprobe.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {spawnSync} = require('node:child_process');

const {addCammTrackTool, conversionRoads, modulePath, decode, encode, loadInTempHome, mp4Boxes: boxes, run, sbsToTopBottomRequest, transcodeAlone} =
    require('./support/lathe');

const {mod, dir, file} = loadInTempHome(test, 'lathe-input-faults-');

function ffmpeg(name, args) {
  run('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args, file(name)]);
  return file(name);
}

const places = () => conversionRoads(dir).map((road) => [road.name, road.module]);

// Runs the job in a Node process of its own and changes its input once the
// progress passes 0.2 (support/input_change_child.js); the last status.
function transcodeWhileChanging(module, request, change) {
  const child = spawnSync(process.execPath, [path.join(__dirname, 'support', 'input_change_child.js'), module,
                                             JSON.stringify({request, after: 0.2, ...change})],
                          {encoding: 'utf8', env: {...process.env, HOME: dir}, stdio: ['ignore', 'pipe', 'pipe']});
  if (child.status !== 0) throw new Error(`the job's process failed: ${child.stderr}`);
  return JSON.parse(child.stdout.trim().split('\n').pop());
}

const scaleRequest = (input, output, size = 160) => ({
  input_video_paths: [input], output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
  frame_processor_options: {processor_type: 'TYPE_SCALE', scale_frame_processor_options: {output_width: size, output_height: size}},
  encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264', video_quality_profile: 'CODEC_QUALITY_PROFILE_LOW'}});

// ffprobe's count of the video frames it decodes; 0 when it cannot open the file.
function countFrames(p) {
  const probed = spawnSync('ffprobe', ['-v', 'error', '-count_frames', '-select_streams', 'v:0', '-show_entries',
                                       'stream=nb_read_frames', '-of', 'csv=p=0', p], {encoding: 'utf8'});
  return Number(probed.stdout.trim()) || 0;
}

function probe(p) {
  return JSON.parse(run('ffprobe', ['-v', 'error', '-count_frames', '-show_streams', '-of', 'json', p]));
}
const video = (probed) => probed.streams.find((s) => s.codec_type === 'video');
const sideData = (stream, type) => (stream.side_data_list || []).find((d) => d.side_data_type === type);

// A card pulled or a copy overwritten while the conversion reads the file:
// the job fails as it does for a file cut before it started, naming the file
// and where it ends now, and keeps every picture read before the cut. A file
// left alone, one still growing, and one that loses only the movie box
// already read complete with every frame.
test('a file cut while the job reads it fails naming where it now ends', () => {
  // Four seconds of noisy pictures (100 frames) and a tone: pictures large
  // enough that what the engine reads ahead is a small part of the file,
  // scaled up so that the job takes a few milliseconds a frame and the cut
  // falls well inside it.
  const clip = ['-f', 'lavfi', '-i', 'testsrc=duration=4:size=320x160:rate=25', '-f', 'lavfi', '-i', 'sine=duration=4',
                '-vf', 'noise=alls=30:allf=t', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p'];
  const media = /but its media data reaches byte \d+$/;
  const cases = [
    {name: 'movie box first', args: ['-c:a', 'aac', '-movflags', '+faststart'], ext: 'mp4', cut: 0.6, want: media},
    {name: 'movie box last', args: ['-c:a', 'aac'], ext: 'mp4', cut: 0.6, want: media},
    {name: 'fragments', args: ['-c:a', 'aac', '-g', '10', '-movflags', 'frag_keyframe+empty_moov'], ext: 'mp4', cut: 0.6,
     want: media},
    {name: 'Matroska', args: ['-c:a', 'aac'], ext: 'mkv', cut: 0.6, want: /but it held \d+ bytes when it was opened$/},
    {name: 'left alone', args: ['-c:a', 'aac', '-movflags', '+faststart'], ext: 'mp4'},
    {name: 'growing', args: ['-c:a', 'aac', '-movflags', '+faststart'], ext: 'mp4', append: 65536},
    {name: 'movie box last, cut away after it was read', args: ['-c:a', 'aac'], ext: 'mp4', cutMovieBox: true},
  ];
  for (const [i, c] of cases.entries()) {
    const whole = ffmpeg(`whole_${i}.${c.ext}`, [...clip, ...c.args]);
    assert.equal(countFrames(whole), 100, `${c.name}: the fixture`);
    const bytes = fs.readFileSync(whole);
    const change = {};
    if (c.cut) change.truncate = Math.floor(bytes.length * c.cut);
    if (c.cutMovieBox) change.truncate = boxes(bytes).find((b) => b.type === 'moov').at;
    if (c.append) change.append = c.append;
    for (const [where, module] of places()) {
      const at = `${c.name}, ${where}`;
      const input = file(`input_${i}.${c.ext}`);
      fs.copyFileSync(whole, input);
      const output = file(`output_${i}.mp4`);
      const job = transcodeWhileChanging(module, scaleRequest(input, output, 1280), change);
      const frames = countFrames(output);
      if (!c.cut) {
        assert.equal(job.job_status, 'STATUS_COMPLETED', `${at}: ${JSON.stringify(job.status)}`);
        assert.equal(frames, 100, `${at}: every frame`);
        continue;
      }
      assert.equal(job.job_status, 'STATUS_FAILED', `${at}: ${JSON.stringify(job)}`);
      assert.equal(job.status.error_code, 'FILE_READ_ERROR', `${at}: ${job.status.error_detail}`);
      assert.ok(job.status.error_detail.startsWith(
          `Failed to read input file ${input}: the file ends at byte ${change.truncate} `), `${at}: ${job.status.error_detail}`);
      assert.match(job.status.error_detail, c.want, at);
      // Pictures read ahead before the cut may come out too; none that
      // ffmpeg still decodes from the cut file is lost.
      assert.ok(frames >= countFrames(input) && frames > 20 && frames < 100,
                `${at}: ${frames} frames, ffmpeg decodes ${countFrames(input)} from the cut file`);
    }
  }
});

// ffmpeg reads a file whose movie box lost only the tags after its tracks
// (the encoder's name in 'udta') without a word: the conversion completes,
// with the output's stereo and spherical metadata and the camera-motion
// track the engine carries over itself, and warns of the cut.
test('a movie box cut only after its tracks converts whole, with its metadata', () => {
  const made = ffmpeg('sbs_whole.mp4', ['-f', 'lavfi', '-i', 'testsrc=duration=1:size=256x128:rate=25',
                                        '-f', 'lavfi', '-i', 'sine=duration=1', '-c:v', 'libx264', '-preset', 'ultrafast',
                                        '-pix_fmt', 'yuv420p', '-c:a', 'aac']);
  run(addCammTrackTool, [made, '25']);
  // A camera writes its tags last: the added track goes before them (the
  // movie box is the file's last box, so no sample moves).
  const written = fs.readFileSync(made);
  const moovBox = boxes(written).find((b) => b.type === 'moov');
  const children = boxes(written, moovBox.payload, moovBox.at + moovBox.size);
  assert.equal(moovBox.at + moovBox.size, written.length, 'the movie box comes last');
  const part = (b) => written.subarray(b.at, b.at + b.size);
  const bytes = Buffer.concat([written.subarray(0, moovBox.payload), ...children.filter((b) => b.type !== 'udta').map(part),
                               ...children.filter((b) => b.type === 'udta').map(part)]);
  const moov = boxes(bytes).find((b) => b.type === 'moov');
  const inside = boxes(bytes, moov.payload, moov.at + moov.size);
  assert.equal(inside[inside.length - 1].type, 'udta', 'the fixture ends its movie box with its tags');
  const tags = (p) => JSON.parse(run('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_tag_string', '-of', 'json', p]))
      .streams.map((st) => st.codec_tag_string);
  const cut = file('sbs_tags_cut.mp4');
  const at = moov.at + moov.size - 16;
  fs.writeFileSync(cut, bytes.subarray(0, at));
  assert.equal(countFrames(cut), 25, 'ffprobe decodes every frame of the cut file');
  assert.deepEqual(tags(cut), ['avc1', 'mp4a', 'camm'], 'and reads its camera-motion track');
  for (const where of ['job process', 'engine process']) {
    const output = file(`sbs_tags_cut_${where.split(' ')[0]}.mp4`);
    const request = sbsToTopBottomRequest(cut, output, 128);
    const job = where === 'job process' ? transcodeWhileChanging(modulePath, request, {}) : transcodeAlone(dir, request);
    assert.equal(job.job_status, 'STATUS_COMPLETED', `${where}: ${JSON.stringify(job.status)}`);
    const probed = probe(output);
    assert.equal(video(probed).nb_read_frames, '25', where);
    assert.deepEqual(tags(output), ['avc1', 'mp4a', 'camm'], `${where}: the audio and camera-motion tracks are kept`);
    assert.equal(probed.streams.find((s) => s.codec_tag_string === 'camm').nb_frames, '25', where);
    assert.equal((sideData(video(probed), 'Stereo 3D') || {}).type, 'top and bottom', `${where}: ${JSON.stringify(video(probed))}`);
    assert.equal((sideData(video(probed), 'Spherical Mapping') || {}).projection, 'equirectangular', where);
    if (job.log !== undefined) {
      assert.match(job.log, new RegExp(`W.*Input file ${cut} is cut short: the file ends at byte ${at} inside its 'moov' box, ` +
                                       `which reaches byte ${moov.at + moov.size}; every track is whole`), where);
    }
  }
});

// A 64-bit box size past any file offset wraps around when added to the
// box's place: the message says the box reaches beyond the end of the file,
// never a byte before it.
test('a movie box whose 64-bit size reaches past any offset is named so', () => {
  const whole = ffmpeg('wide_whole.mp4', ['-f', 'lavfi', '-i', 'testsrc=duration=0.4:size=160x96:rate=25',
                                          '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p']);
  const bytes = fs.readFileSync(whole);
  const moov = boxes(bytes).find((b) => b.type === 'moov');
  const header = Buffer.alloc(16);
  header.writeUInt32BE(1, 0);
  header.write('moov', 4, 'latin1');
  // With the box's offset added this is less than the file's length.
  header.writeBigUInt64BE(2n ** 64n - BigInt(moov.at) + 1000n, 8);
  const wide = file('wide_moov.mp4');
  fs.writeFileSync(wide, Buffer.concat([bytes.subarray(0, moov.at), header, bytes.subarray(moov.payload, moov.at + moov.size)]));
  for (const where of ['job process', 'engine process']) {
    const output = file(`wide_${where.split(' ')[0]}.mp4`);
    const request = scaleRequest(wide, output);
    const job = where === 'job process' ? transcodeWhileChanging(modulePath, request, {}) : transcodeAlone(dir, request);
    assert.equal(job.job_status, 'STATUS_FAILED', `${where}: ${JSON.stringify(job)}`);
    // ffmpeg cannot open it either: it finds no movie box.
    assert.equal(job.status.error_code, 'FILE_FORMAT_ERROR', where);
    assert.match(job.status.error_detail,
                 new RegExp(`${wide}: the file ends at byte ${moov.at + moov.size + 8} inside its 'moov' box, ` +
                            `which reaches beyond the end of the file$`), where);
    assert.equal(fs.existsSync(output), false, `${where}: no output`);
  }
});

// A preview session keeps its decoder and seeks it for each request: a
// request past the cut of a cut file answers the cut, and the requests
// after it still answer their frames (they used to wait for ever).
test('previews before the cut of a cut file still answer after one past it', {timeout: 60000}, async () => {
  const whole = ffmpeg('preview_whole.mp4', ['-f', 'lavfi', '-i', 'testsrc=duration=4:size=320x160:rate=10',
                                             '-vf', 'noise=alls=30:allf=t', '-c:v', 'libx264', '-g', '5',
                                             '-pix_fmt', 'yuv420p', '-movflags', '+faststart']);
  const bytes = fs.readFileSync(whole);
  const cut = file('preview_cut.mp4');
  const at = Math.floor(bytes.length * 0.6);
  fs.writeFileSync(cut, bytes.subarray(0, at));
  const preview = (position) => new Promise((resolve) => mod.getFramePreview(
      encode('GetFramePreviewRequest', {input_video_paths: [cut], position, max_output_width: 160, max_output_height: 160,
                                        frame_processor_options: {processor_type: 'TYPE_SCALE'}}),
      (answer) => resolve(decode('GetFramePreviewResponse', answer))));
  const pictures = {};
  for (const position of [0.1, 0.95, 0.1, 0.3]) {
    const answer = await preview(position);
    if (position > 0.6) {
      assert.equal(answer.status.success, false, `${position}`);
      assert.match(answer.status.error_detail, new RegExp(`Failed to read input file ${cut}: the file ends at byte ${at} `));
      continue;
    }
    assert.equal(answer.status.success, true, `${position}: ${JSON.stringify(answer.status)}`);
    const picture = Buffer.from(answer.preview.jpeg_data, 'base64');
    // The same picture as before the failed request.
    if (pictures[position]) assert.ok(picture.equals(pictures[position]), `${position}: the same picture again`);
    pictures[position] = picture;
    // ffprobe reads the JPEG the preview answers.
    const jpeg = file(`preview_${position}.jpg`);
    fs.writeFileSync(jpeg, picture);
    const [stream] = JSON.parse(run('ffprobe', ['-v', 'error', '-show_streams', '-of', 'json', jpeg])).streams;
    assert.deepEqual([stream.codec_name, stream.width, stream.height], ['mjpeg', 160, 80], `${position}`);
  }
});
