'use strict';
// addInjectMetadataJob end to end: inputs made by ffmpeg's lavfi sources in a
// temporary folder, each request polled with getJobStatus to its end, and
// the outputs checked by independent tools: ffprobe's side data, exiftool's
// reading of the version-2 boxes and the version-1 XML, and ffmpeg's
// framemd5, which must equal the input's (every sample offset still right).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {execFileSync} = require('node:child_process');
const protobuf = require('protobufjs');

const {modulePath, encode, decode, repoDir, loadInTempHome, mp4Boxes, run} = require('./support/lathe');

const {mod, dir, file} = loadInTempHome(test, 'lathe-inject-');

// A one-second 320x160 H.264 clip with B-frames and an audio track.
function makeClip(name) {
  run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=duration=1:size=320x160:rate=10',
                 '-f', 'lavfi', '-i', 'sine=duration=1', '-c:v', 'libx264', '-bf', '2', '-pix_fmt', 'yuv420p',
                 '-c:a', 'aac', file(name)]);
  return file(name);
}

// Frame checksums of every stream, without the header lines that name the
// file and without the packet side data (the new metadata shows up there).
const framemd5 = (p) => run('ffmpeg', ['-v', 'error', '-i', p, '-map', '0', '-c', 'copy', '-f', 'framemd5', '-'])
    .split('\n').filter((l) => l && !l.startsWith('#')).map((l) => l.replace(/, S=.*$/, '')).join('\n');

function sideData(p) {
  const streams = JSON.parse(run('ffprobe', ['-v', 'error', '-show_streams', '-of', 'json', p])).streams;
  const video = streams.find((s) => s.codec_type === 'video');
  return Object.fromEntries((video.side_data_list || []).map((d) => [d.side_data_type, d]));
}

function exif(p) {
  const [tags] = JSON.parse(run('exiftool', ['-j', '-G1', '-a', '-n', p]));
  return tags;
}

async function finish(jobId) {
  for (;;) {
    const answer = decode('GetJobStatusResponse', mod.getJobStatus(encode('GetJobStatusRequest', {job_id: jobId})));
    const state = answer.job_status.job_status;
    if (state !== 'STATUS_QUEUED' && state !== 'STATUS_PROCESSING') return answer.job_status;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// Queues the request and waits for its job; the immediate answer must be a
// queued job that has no progress and cannot be paused, but can be
// cancelled at any stage.
async function inject(fields) {
  const answer = decode('AddInjectMetadataJobResponse',
                        mod.addInjectMetadataJob(encode('AddInjectMetadataJobRequest', fields)));
  if (!answer.status.success) return {refused: answer.status};
  assert.equal(answer.job_status.job_status, 'STATUS_QUEUED');
  assert.equal(answer.job_status.is_cancellable, true);
  assert.equal(answer.job_status.is_pausable, false);
  assert.equal(answer.job_status.has_progress, false);
  return finish(answer.job_status.job_id);
}

let meshRoot = null;
// A mesh file of one quad per eye, as the mesh library's schema writes it.
function writeMeshFile(name) {
  if (!meshRoot) {
    meshRoot = new protobuf.Root();
    meshRoot.resolvePath = (origin, target) => path.join(repoDir, 'src', target);
    meshRoot.loadSync('vr/tessaly/proto/projection.proto', {keepCase: true});
  }
  const quad = (z) => ({
    geometry_type: 1,
    vertices: [[-1, -1, 0, 0], [1, -1, 1, 0], [1, 1, 1, 1], [-1, 1, 0, 1]].map(([x, y, u, v]) => ({
      position: {x, y, z}, texture_coordinate: {u, v}})),
    indices: [0, 1, 2, 0, 2, 3],
  });
  const T = meshRoot.lookupType('tessaly.StereoMeshConfig');
  fs.writeFileSync(file(name), T.encode(T.fromObject({left_eye_mesh: quad(-1), right_eye_mesh: quad(-2)})).finish());
  return file(name);
}

const fov = (x, y, mode) => ({equirect_fov: {fov_x: x, fov_y: y}, stereo_mode: mode});

// What the tools must see in an output: ffprobe's stereo type and
// projection (null: none), exiftool's four bounds, and the version-1 stereo
// mode (null: no version-1 XML).
function checkOutput(input, output, want) {
  const side = sideData(output);
  assert.equal(side['Stereo 3D'] && side['Stereo 3D'].type, want.stereo);
  assert.equal(side['Spherical Mapping'] ? side['Spherical Mapping'].projection : null, want.projection);
  const tags = exif(output);
  if (want.bounds) {
    assert.deepEqual(['Top', 'Bottom', 'Left', 'Right'].map((e) => tags[`Track1:ProjectionBounds${e}`]), want.bounds);
  }
  assert.equal(tags['XMP-GSpherical:StereoMode'] ?? null, want.v1);
  if (want.v1) assert.equal(tags['XMP-GSpherical:ProjectionType'], 'equirectangular');
  assert.equal(framemd5(output), framemd5(input), 'the samples are untouched');
}

test('each projection source is injected and read back by ffprobe and exiftool', async () => {
  const input = makeClip('input.mp4');
  const cases = [
    {name: 'equirect 180x180 left-right', projection_parameters: fov(180, 180, 'STEREO_MODE_LEFT_RIGHT'),
     want: {stereo: 'side by side', projection: 'tiled equirectangular', bounds: [0, 0, 0.25, 0.25], v1: 'left-right'}},
    {name: 'equirect 360x90 top-bottom', out: 'tb.mov', projection_parameters: fov(360, 90, 'STEREO_MODE_TOP_BOTTOM'),
     want: {stereo: 'top and bottom', projection: 'tiled equirectangular', bounds: [0.25, 0.25, 0, 0], v1: 'top-bottom'}},
    // ffprobe knows no mesh projection; it reads the version-1 XML instead.
    {name: 'equirect as mesh', inject_equirect_as_mesh: true, projection_parameters: fov(180, 180, 'STEREO_MODE_LEFT_RIGHT'),
     want: {stereo: 'side by side', projection: 'equirectangular', v1: 'left-right'}},
    // A mesh file has no field of view: version 2 only.
    {name: 'mesh file', projection_parameters: {input_source_path: writeMeshFile('quads.mesh'), stereo_mode: 'STEREO_MODE_TOP_BOTTOM'},
     want: {stereo: 'top and bottom', projection: null, v1: null}},
  ];
  const outputs = {};
  for (const c of cases) {
    const output = file(c.out || `${c.name.replace(/\W+/g, '_')}.mp4`);
    const job = await inject({input_video_path: input, output_video_path: output, projection_parameters: c.projection_parameters,
                              inject_equirect_as_mesh: c.inject_equirect_as_mesh});
    assert.equal(job.job_status, 'STATUS_COMPLETED', `${c.name}: ${JSON.stringify(job.status)}`);
    checkOutput(input, output, c.want);
    outputs[c.name] = output;
  }

  // Projection-source videos: their version-2 metadata is copied.
  const sources = [
    {from: 'equirect 360x90 top-bottom',
     want: {stereo: 'top and bottom', projection: 'tiled equirectangular', bounds: [0.25, 0.25, 0, 0], v1: 'top-bottom'}},
    {from: 'mesh file', want: {stereo: 'top and bottom', projection: null, v1: null}},
  ];
  for (const s of sources) {
    const output = file(`copied_${path.basename(outputs[s.from])}.mp4`);
    const job = await inject({input_video_path: input, output_video_path: output,
                              projection_parameters: {input_source_path: outputs[s.from]}});
    assert.equal(job.job_status, 'STATUS_COMPLETED', `${s.from}: ${JSON.stringify(job.status)}`);
    checkOutput(input, output, s.want);
  }
});

test('metadata already present is replaced only when asked', async () => {
  const input = makeClip('again.mp4');
  const first = file('again_lr.mp4');
  assert.equal((await inject({input_video_path: input, output_video_path: first,
                              projection_parameters: fov(180, 180, 'STEREO_MODE_LEFT_RIGHT')})).job_status, 'STATUS_COMPLETED');
  const request = {input_video_path: first, output_video_path: file('again_tb.mp4'),
                   projection_parameters: fov(180, 90, 'STEREO_MODE_TOP_BOTTOM')};
  const refused = await inject(request);
  assert.equal(refused.job_status, 'STATUS_FAILED');
  assert.equal(refused.status.error_detail,
               'Input video already contains spherical v2 metadata, but overwrite mesh option was not specified');
  assert.ok(!fs.existsSync(request.output_video_path), 'nothing written');
  const replaced = await inject({...request, overwrite_projection_metadata: true});
  assert.equal(replaced.job_status, 'STATUS_COMPLETED');
  checkOutput(input, request.output_video_path,
              {stereo: 'top and bottom', projection: 'tiled equirectangular', bounds: [0.25, 0.25, 0.25, 0.25], v1: 'top-bottom'});
});

test('an output that names the input, spelled another way, is rewritten in place', async () => {
  const input = makeClip('in_place.mp4');
  const before = framemd5(input);
  fs.mkdirSync(file('sub'));
  const job = await inject({input_video_path: input, output_video_path: path.join(dir, 'sub', '..', '.', 'in_place.mp4'),
                            projection_parameters: fov(180, 180, 'STEREO_MODE_LEFT_RIGHT')});
  assert.equal(job.job_status, 'STATUS_COMPLETED', JSON.stringify(job.status));
  assert.equal(framemd5(input), before);
  assert.equal(sideData(input)['Stereo 3D'].type, 'side by side');
});

test('bad requests are refused with their texts and codes', async () => {
  const input = makeClip('errors.mp4');
  const refused = [
    [{output_video_path: file('out.mkv'), projection_parameters: fov(180, 180, 'STEREO_MODE_LEFT_RIGHT')},
     'INVALID_ARGUMENT_ERROR', "Video file container '.mkv' is not supported. Supported: '.mov', '.mp4'"],
    [{output_video_path: file('out.mp4'), projection_parameters: fov(180, 180, 'STEREO_MODE_UNSPECIFIED')},
     'UNEXPECTED_ERROR', 'Valid stereo mode required with inject_equirect STEREO_MODE_UNSPECIFIED'],
  ];
  for (const [fields, code, detail] of refused) {
    const answer = await inject({input_video_path: input, ...fields});
    assert.deepEqual(answer.refused, {success: false, error_code: code, error_detail: detail});
  }
  fs.writeFileSync(file('notes.mp4'), 'Not a video, just some words.\n');
  // 2 GiB, all but its first 32 bytes a hole, its movie box claiming all of
  // it: refused at the box's first child, not after reading the claim.
  const sparse = file('sparse.mp4');
  const ftyp = Buffer.from('\0\0\0\x18ftypisom\0\0\x02\0isomiso2', 'latin1');
  const moov = Buffer.alloc(8);
  moov.writeUInt32BE(2 ** 31 - ftyp.length);
  moov.write('moov', 4);
  fs.writeFileSync(sparse, Buffer.concat([ftyp, moov]));
  fs.truncateSync(sparse, 2 ** 31);
  const failed = [
    // An unreadable input is not refused before the injection, which reports
    // why it cannot read it: a read error for a file it cannot open, a
    // format error for one it reads that holds no video.
    [{input_video_path: file('missing.mp4'), projection_parameters: fov(180, 180, 'STEREO_MODE_LEFT_RIGHT')},
     /^Cannot read video file: .*missing\.mp4: No such file or directory$/, 'FILE_READ_ERROR'],
    [{input_video_path: file('notes.mp4'), projection_parameters: fov(180, 180, 'STEREO_MODE_LEFT_RIGHT')},
     /^Unreadable box at offset 0 of 30 bytes in .*notes\.mp4$/, 'FILE_FORMAT_ERROR'],
    [{input_video_path: sparse, projection_parameters: fov(180, 180, 'STEREO_MODE_LEFT_RIGHT')},
     /^The moov box at offset 24 claims 2147483624 bytes of the file's 2147483648, but what it holds at offset 32 is no box: 8 bytes of zeros \(as bytes never written read\) in .*sparse\.mp4$/,
     'FILE_FORMAT_ERROR'],
    [{input_video_path: input, projection_parameters: {}}, /^Either input_mesh_path or inject_equirect must be specified$/],
    [{input_video_path: input, projection_parameters: {input_source_path: file('none.mesh')}}, /^Failed to read mesh from file$/],
    [{input_video_path: input, projection_parameters: {input_source_path: input}}, /^Unable to extract Projection data from file$/],
  ];
  for (const [fields, detail, code] of failed) {
    const started = Date.now();
    const job = await inject({output_video_path: file('failed.mp4'), ...fields});
    // ffprobe takes about half a second over the sparse file.
    assert.ok(Date.now() - started < 5000, `${JSON.stringify(fields)}: answered after ${Date.now() - started} ms`);
    assert.equal(job.job_status, 'STATUS_FAILED', JSON.stringify(fields));
    assert.equal(job.status.success, false);
    assert.match(job.status.error_detail, detail);
    if (code) assert.equal(job.status.error_code, code, job.status.error_detail);
    assert.ok(!fs.existsSync(file('failed.mp4')));
  }
});

// In-place injections as a user repeats them, on 20-second clips with the
// movie box first and last: after each one ffprobe reads what it wrote, the
// frames are the original's, and the file has grown by two movie boxes at
// most. Free space a few bytes larger or smaller than the new movie box
// (put between the media data and the movie box, which moves nothing)
// takes it: its own padding fills the rest.
test('injected in place again and again, a file grows by two movie boxes at most', async () => {
  const clip = (name, faststart) => {
    run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=duration=20:size=160x80:rate=30',
                   '-f', 'lavfi', '-i', 'sine=duration=20', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p',
                   '-c:a', 'aac', ...(faststart ? ['-movflags', '+faststart'] : []), file(name)]);
    return fs.readFileSync(file(name));
  };
  const clips = {faststart: clip('seq_first.mp4', true), 'movie box last': clip('seq_last.mp4', false)};
  const tb360 = {fov: fov(360, 180, 'STEREO_MODE_TOP_BOTTOM'), stereo: 'top and bottom', projection: 'equirectangular'};
  const lr180 = {fov: fov(180, 180, 'STEREO_MODE_LEFT_RIGHT'), stereo: 'side by side', projection: 'tiled equirectangular'};
  const mono360 = {fov: fov(360, 180, 'STEREO_MODE_MONO'), stereo: '2D', projection: 'equirectangular'};
  const moovOf = (bytes) => mp4Boxes(bytes).filter((b) => b.type === 'moov');
  const listing = (bytes) => mp4Boxes(bytes).map((b) => `${b.type}:${b.size}`).join(' ');
  const injectInPlace = async (p, step, name) => {
    const job = await inject({input_video_path: p, output_video_path: p, projection_parameters: step.fov,
                              overwrite_projection_metadata: true});
    assert.equal(job.job_status, 'STATUS_COMPLETED', `${name}: ${JSON.stringify(job.status)}`);
    const side = sideData(p);
    assert.equal(side['Stereo 3D'] ? side['Stereo 3D'].type : null, step.stereo, name);
    assert.equal(side['Spherical Mapping'] && side['Spherical Mapping'].projection, step.projection, name);
    return fs.readFileSync(p);
  };
  const sequences = [
    {name: 'top-bottom 360, again, left-right 180', steps: [tb360, tb360, lr180]},
    {name: 'back and forth', steps: [lr180, tb360, lr180, tb360, mono360, lr180]},
  ];
  for (const [kind, original] of Object.entries(clips)) {
    fs.writeFileSync(file('seq_reference.mp4'), original);
    const frames = framemd5(file('seq_reference.mp4'));
    for (const sequence of sequences) {
      const p = file('seq.mp4');
      fs.writeFileSync(p, original);
      for (const [i, step] of sequence.steps.entries()) {
        const name = `${kind}, ${sequence.name}, step ${i + 1}`;
        const bytes = await injectInPlace(p, step, name);
        const moovs = moovOf(bytes);
        assert.equal(moovs.length, 1, `${name}: ${listing(bytes)}`);
        assert.ok(bytes.length - original.length <= 2 * moovs[0].size,
                  `${name}: grew by ${bytes.length - original.length} bytes, movie box ${moovs[0].size} (${listing(bytes)})`);
        assert.equal(framemd5(p), frames, `${name}: every packet as before`);
      }
    }

    // Free space of the new box's size, give or take a few bytes, just
    // before the movie box (the faststart clip injected once, so that its
    // movie box is last). The new box's size is that of the same box
    // appended.
    fs.writeFileSync(file('seq.mp4'), original);
    const base = kind === 'faststart' ? await injectInPlace(file('seq.mp4'), tb360, `${kind}, base`) : original;
    fs.writeFileSync(file('seq.mp4'), base);
    const appended = moovOf(await injectInPlace(file('seq.mp4'), tb360, `${kind}, appended`))[0].size;
    const last = mp4Boxes(base).pop();
    assert.equal(last.type, 'moov');
    for (const d of [-9, -8, -7, -2, -1, 1, 2, 7, 8, 9]) {
      const name = `${kind}, free space ${d > 0 ? '+' : ''}${d} bytes of the new box`;
      const free = Buffer.alloc(appended + d);
      free.writeUInt32BE(free.length);
      free.write('free', 4, 'latin1');
      const p = file('slot.mp4');
      fs.writeFileSync(p, Buffer.concat([base.subarray(0, last.at), free, base.subarray(last.at)]));
      const bytes = await injectInPlace(p, tb360, name);
      const top = mp4Boxes(bytes);
      // Taken: the box fills it (its padding absorbs the difference) or,
      // where it is 8 bytes larger or more, leaves a free box, cut off with
      // the old box behind it.
      assert.equal(top[top.length - 1].type, 'moov', `${name}: ${listing(bytes)}`);
      assert.equal(top[top.length - 1].at, last.at, `${name}: in the free space (${listing(bytes)})`);
      assert.equal(top[top.length - 1].size, d >= 8 ? appended : appended + d, `${name}: ${listing(bytes)}`);
      assert.equal(bytes.length, last.at + top[top.length - 1].size, `${name}: ${listing(bytes)}`);
      assert.ok(bytes.length - original.length <= 2 * top[top.length - 1].size, `${name}: ${listing(bytes)}`);
      assert.equal(framemd5(p), frames, `${name}: every packet as before`);
    }
  }
});
