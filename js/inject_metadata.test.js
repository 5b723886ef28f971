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

const {modulePath, encode, decode, repoDir, loadInTempHome, run} = require('./support/lathe');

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
// queued job that has no progress and can be neither cancelled nor paused.
async function inject(fields) {
  const answer = decode('AddInjectMetadataJobResponse',
                        mod.addInjectMetadataJob(encode('AddInjectMetadataJobRequest', fields)));
  if (!answer.status.success) return {refused: answer.status};
  assert.equal(answer.job_status.job_status, 'STATUS_QUEUED');
  assert.equal(answer.job_status.is_cancellable, false);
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
  const failed = [
    // An unreadable input is not refused before the injection, which reports
    // why it cannot read it.
    [{input_video_path: file('missing.mp4'), projection_parameters: fov(180, 180, 'STEREO_MODE_LEFT_RIGHT')},
     /^Invalid video file: .*missing\.mp4: No such file or directory$/],
    [{input_video_path: input, projection_parameters: {}}, /^Either input_mesh_path or inject_equirect must be specified$/],
    [{input_video_path: input, projection_parameters: {input_source_path: file('none.mesh')}}, /^Failed to read mesh from file$/],
    [{input_video_path: input, projection_parameters: {input_source_path: input}}, /^Unable to extract Projection data from file$/],
  ];
  for (const [fields, detail] of failed) {
    const job = await inject({output_video_path: file('failed.mp4'), ...fields});
    assert.equal(job.job_status, 'STATUS_FAILED', JSON.stringify(fields));
    assert.equal(job.status.success, false);
    assert.match(job.status.error_detail, detail);
    assert.ok(!fs.existsSync(file('failed.mp4')));
  }
});
