// The shell reads and writes the engine's messages with protobufjs from the
// same .proto files the engine compiles. These tests load every schema file
// with protobufjs and check that messages written on one side read back
// unchanged on the other, through the C++ tool schema_echo.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const protobuf = require('protobufjs');

const repo = path.resolve(__dirname, '..');
const srcRoot = path.join(repo, 'src');

const kSchemaFiles = [
  'vision/sfm/camera.proto',
  'vision/sfm/model.proto',
  'vision/sfm/model_builder_match_data.proto',
  'vision/sfm/track.proto',
  'vision/sfm/twoview_match.proto',
  'vision/sfm/view.proto',
  'vision/sfm/view_feature.proto',
  'vision/sfm/view_metadata.proto',
  'vision/sfm/features/quarrin_feature_detector_options.proto',
  'vr/pelton/editor/proto/config.proto',
  'vr/pelton/editor/proto/editor.proto',
  'vr/pelton/editor/proto/enums.proto',
  'vr/pelton/editor/proto/metadata_file.proto',
  'vr/pelton/proto/errors.proto',
];

// Imports are written from src/, as protoc reads them.
function loadSchemas() {
  const root = new protobuf.Root();
  root.resolvePath = (origin, target) =>
    path.isAbsolute(target) ? target : path.join(srcRoot, target);
  root.loadSync(kSchemaFiles, { keepCase: true });
  root.resolveAll();
  return root;
}

// The C++ side: CTest names the tool; a plain `node --test js/` looks in the
// default build folder.
function findEcho() {
  const candidates = [
    process.env.LATHE_SCHEMA_ECHO,
    path.join(repo, 'build/src/vr/pelton/editor/proto/schema_echo'),
  ];
  return candidates.find((p) => p && fs.existsSync(p));
}

function echo(type, mode, input) {
  const tool = findEcho();
  const result = spawnSync(tool, [type, mode], { input, maxBuffer: 1 << 24 });
  assert.equal(result.status, 0, `schema_echo ${type} ${mode}: ${result.stderr}`);
  return result.stdout;
}

const toObjectOptions = { longs: String, enums: String, bytes: String, defaults: false };

test('every schema file loads in protobufjs', () => {
  const root = loadSchemas();
  const loaded = root.files.map((f) => path.relative(srcRoot, f)).sort();
  assert.deepEqual(loaded, [...kSchemaFiles].sort());
  for (const name of [
    'vision.sfm.CameraProto',
    'vision.sfm.ModelProto',
    'vision.sfm.ModelBuilderMatchData',
    'vision.sfm.features.QuarrinFeatureDetectorOptionsProto',
    'vr_pelton.PeltonError',
    'vr_pelton.lathe.LatheConfig',
    'vr_pelton.lathe.MetadataFile',
    'vr_pelton.lathe.GetStitchCalibrationResponse',
  ]) {
    assert.ok(root.lookupType(name), name);
  }
  assert.equal(root.lookupEnum('vr_pelton.lathe.CropMode').values.CROP_MODE_180, 2);
  assert.equal(root.lookupEnum('vr_pelton.lathe.JobStatus.Status').values.STATUS_QUEUED, 2);
  assert.equal(
    root.lookupEnum('vr_pelton.PeltonError.ErrorCode').values.INVALID_ARGUMENT_ERROR, 9);
});

test('a request written by protobufjs reads the same in C++', { skip: !findEcho() }, () => {
  const root = loadSchemas();
  const Request = root.lookupType('vr_pelton.lathe.AddTranscodeJobRequest');
  const view = (name, id) => ({
    name,
    id,
    is_estimated: true,
    camera: {
      position: [0.5, -1, 2],
      orientation: [0, 0, 0.25],
      focal_length: 0,  // proto2: written although zero
      pixel_aspect_ratio: 1,
      principal_point: [1440, 1440],
      radial_distortion: [0.1, -0.01],
      size_x: 2880,
      size_y: 2880,
      projection_type: 1,
    },
    metadata: { image_size_x: 2880, image_size_y: 2880, group_id: 'rig' },
  });
  const request = {
    input_video_paths: ['/videos/left é.mp4', '/videos/right.mp4'],
    frame_processor_options: {
      processor_type: 3,
      stitch_frame_processor_options: {
        calibration: { left_calibration: view('view-0', 0), right_calibration: view('view-1', 1) },
        camera_profile: 1,
        output_width: 5760,
        output_height: 2880,
        output_stereo_mode: 2,
        output_crop_mode: 2,
      },
    },
    output_video_path: '/videos/out.MOV',
    encoder_options: { video_quality_profile: 3, video_kbitrate: 20000, video_encoder_codec: 4 },
    user_flow: 3,
  };
  assert.equal(Request.verify(request), null);
  const bytes = Request.encode(Request.fromObject(request)).finish();

  // C++ writes back exactly the bytes it read.
  const back = echo('vr_pelton.lathe.AddTranscodeJobRequest', 'binary', bytes);
  assert.deepEqual(Buffer.from(back), Buffer.from(bytes));

  // And it read what protobufjs meant.
  const json = JSON.parse(echo('vr_pelton.lathe.AddTranscodeJobRequest', 'json', bytes));
  assert.deepEqual(json.input_video_paths, request.input_video_paths);
  const stitch = json.frame_processor_options.stitch_frame_processor_options;
  assert.equal(json.frame_processor_options.processor_type, 'TYPE_STITCH');
  assert.equal(stitch.output_crop_mode, 'CROP_MODE_180');
  assert.equal(stitch.calibration.right_calibration.name, 'view-1');
  assert.equal(stitch.calibration.right_calibration.id, '1');
  assert.equal(stitch.calibration.left_calibration.camera.focal_length, 0);
  assert.equal(stitch.calibration.left_calibration.camera.projection_type, 'FISHEYE');
  assert.deepEqual(stitch.calibration.left_calibration.camera.radial_distortion, [0.1, -0.01]);
  assert.equal(json.encoder_options.video_encoder_codec, 'VIDEO_CODEC_ID_DNXHR');
  assert.equal(json.user_flow, 'USER_FLOW_VIDEO_STITCH');
});

test('a response written by C++ reads the same in protobufjs', { skip: !findEcho() }, () => {
  const root = loadSchemas();
  const Response = root.lookupType('vr_pelton.lathe.GetAllJobStatusesResponse');
  const text = `
    status { success: true }
    all_job_statuses {
      job_status { job_status: STATUS_PROCESSING is_cancellable: true is_pausable: true
                   has_progress: true progress: 0.25 }
      job_status { job_id: 9007199254740993 job_status: STATUS_FAILED
                   status { error_code: FILE_WRITE_ERROR error_detail: "disk full" } }
      job_status { job_id: 2 job_status: 9 }
      job_manager_status: STATUS_PAUSED
    }`;
  const bytes = echo('vr_pelton.lathe.GetAllJobStatusesResponse', 'text', text);
  const decoded = Response.toObject(Response.decode(bytes), toObjectOptions);
  assert.deepEqual(decoded, {
    status: { success: true },
    all_job_statuses: {
      job_status: [
        {
          job_status: 'STATUS_PROCESSING',
          is_cancellable: true,
          is_pausable: true,
          has_progress: true,
          progress: 0.25,
        },
        {
          job_id: '9007199254740993',
          job_status: 'STATUS_FAILED',
          status: { error_code: 'FILE_WRITE_ERROR', error_detail: 'disk full' },
        },
        // An open enum keeps a number without a name.
        { job_id: '2', job_status: 9 },
      ],
      job_manager_status: 'STATUS_PAUSED',
    },
  });
  // protobufjs writes the same bytes back.
  assert.deepEqual(Buffer.from(Response.encode(Response.decode(bytes)).finish()), Buffer.from(bytes));
});

test('settings and the photo side file agree on both sides', { skip: !findEcho() }, () => {
  const root = loadSchemas();
  const cases = [
    {
      type: 'vr_pelton.lathe.LatheConfig',
      value: {
        quenby_cookie: 'c=1',
        ui_config: {
          dialog_config: { hide_no_stabilization_dialog: true },
          directory_config: { last_split_output: '/home/u/Pictures' },
          transcode_config: { output_crop_mode: 2, output_stereo_layout: 3, codec: 1 },
          stitch_video_config: { output_crop_mode: 2, resolution_profile: 7 },
        },
      },
    },
    {
      type: 'vr_pelton.lathe.MetadataFile',
      value: {
        gpano_metadata: { full_width: 4096, full_height: 2048, cropped_width: 4096,
                          cropped_height: 2048 },
        exif_metadata: { exif_data: Buffer.from([0x45, 0x78, 0x69, 0x66, 0, 0, 0xff, 0xd8]) },
      },
    },
    {
      type: 'vision.sfm.ModelProto',
      value: {
        tracks: [{ id: 3, is_estimated: false, view_ids: [0, 1], point: [] }],
        views: [{ name: 'v0', id: 0, features: [{ track_id: 3, x: 1.5, y: 2.5, sigma: 0 }] }],
      },
    },
  ];
  for (const c of cases) {
    const Type = root.lookupType(c.type);
    const bytes = Type.encode(Type.fromObject(c.value)).finish();
    const back = echo(c.type, 'binary', bytes);
    assert.deepEqual(Buffer.from(back), Buffer.from(bytes), c.type);
    assert.deepEqual(
      Type.toObject(Type.decode(back), toObjectOptions),
      Type.toObject(Type.fromObject(c.value), toObjectOptions),
      c.type);
  }
});

test('C++ refuses a proto3 path that is not UTF-8', { skip: !findEcho() }, () => {
  // Field 1 (input_file) holding the bytes ff fe.
  const bytes = Buffer.from([0x0a, 0x02, 0xff, 0xfe]);
  const result = spawnSync(findEcho(), ['vr_pelton.lathe.SplitStereoPhotoRequest', 'binary'],
                           { input: bytes });
  assert.equal(result.status, 1);
});
