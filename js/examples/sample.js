'use strict';
// The main job on a generated sample: makes a two-second side-by-side stereo
// 180 clip with ffmpeg (two half-equirectangular eyes of 960x960 and a sine
// tone), converts it through the engine (addTranscodeJob with the
// reprojection processor) into a top-bottom pair of full equirectangular
// panoramas, draws the job's progress on the terminal, prints what ffprobe
// sees of the result (spherical side data included) and writes a preview
// JPEG of the converted frame at one second (getFramePreview; a key frame,
// where the preview's seek lands) next to it.
//
//   node js/examples/sample.js [output folder]      (default: build/sample)
const fs = require('node:fs');
const path = require('node:path');
const {execFileSync} = require('node:child_process');
const {modulePath, encode, decode, binaryDir} = require('../support/lathe');

const editor = require(modulePath);

const outDir = path.resolve(process.argv[2] || path.join(binaryDir, 'sample'));
fs.mkdirSync(outDir, {recursive: true});
const input = path.join(outDir, 'stereo180_sbs.mp4');
const output = path.join(outDir, 'stereo180_tb.mp4');
const previewPath = path.join(outDir, 'stereo180_tb_preview.jpg');
for (const p of [input, output, previewPath]) fs.rmSync(p, {force: true});

// Two eyes side by side as a stereo 180 camera records them: each a
// 180x180-degree half equirectangular picture; the right one hue-shifted so
// that the two are told apart in the result.
execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=duration=2:size=960x960:rate=30',
                        '-f', 'lavfi', '-i', 'sine=duration=2', '-filter_complex',
                        '[0:v]split[l][r];[r]hue=h=120[rr];[l][rr]hstack', '-c:v', 'libx264', '-g', '15', '-pix_fmt', 'yuv420p',
                        '-c:a', 'aac', input]);
console.log(`input:   ${input} (side by side, two 180x180-degree eyes)`);

// The conversion the shell asks for: the input's projection given by hand
// (the clip carries no spherical metadata), the output a top-bottom pair of
// full panoramas at the size the engine finds optimal (both sizes 0).
const processor = {
  processor_type: 'TYPE_DIOPTRA',
  dioptra_frame_processor_options: {
    projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'},
    output_stereo_mode: 'STEREO_MODE_TOP_BOTTOM',
    output_projection_type: 'PROJECTION_TYPE_EQUIRECT',
    crop_mode: 'CROP_MODE_360',
  },
};
const queued = decode('AddTranscodeJobResponse', editor.addTranscodeJob(encode('AddTranscodeJobRequest', {
  input_video_paths: [input],
  output_video_path: output,
  frame_processor_options: processor,
  encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264', video_quality_profile: 'CODEC_QUALITY_PROFILE_STANDARD'},
  user_flow: 'USER_FLOW_VIDEO_CONVERT',
})));
if (!queued.status.success) {
  console.error(`addTranscodeJob refused: ${queued.status.error_code} ${queued.status.error_detail}`);
  process.exit(1);
}

// A bar redrawn in place on a terminal; whole lines every quarter otherwise.
const tty = process.stdout.isTTY;
let lastQuarter = -1;
function drawProgress(fraction) {
  const width = 40;
  const done = Math.round(fraction * width);
  const percent = `${Math.floor(fraction * 100)}`.padStart(3);
  const bar = `converting [${'#'.repeat(done)}${'.'.repeat(width - done)}] ${percent}%`;
  if (tty) {
    process.stdout.write(`\r${bar}`);
  } else if (Math.floor(fraction * 4) > lastQuarter) {
    lastQuarter = Math.floor(fraction * 4);
    console.log(bar);
  }
}

function preview() {
  const request = encode('GetFramePreviewRequest', {
    session_id: -1, input_video_paths: [input], frame_processor_options: processor, position: 0.5,
    max_output_width: 1024, max_output_height: 1024,
  });
  const immediate = decode('GetFramePreviewResponse', editor.getFramePreview(request, (bytes) => {
    const answer = decode('GetFramePreviewResponse', bytes);
    if (!answer.status.success) {
      console.error(`getFramePreview failed: ${answer.status.error_code} ${answer.status.error_detail}`);
      process.exitCode = 1;
      return;
    }
    fs.writeFileSync(previewPath, Buffer.from(answer.preview.jpeg_data, 'base64'));
    console.log(`preview: ${previewPath} (${answer.preview.width}x${answer.preview.height} JPEG, ` +
                'the converted frame at one second)');
  }));
  if (!immediate.status.success) {
    console.error(`getFramePreview refused: ${immediate.status.error_detail}`);
    process.exitCode = 1;
  }
}

function report() {
  const probe = JSON.parse(execFileSync('ffprobe', [
    '-v', 'error', '-show_entries',
    'stream=index,codec_type,codec_name,profile,width,height,pix_fmt,r_frame_rate,nb_frames:stream_side_data:' +
    'format=duration',
    '-of', 'json', output], {encoding: 'utf8'}));
  console.log(`output:  ${output}\n\nffprobe sees:`);
  for (const s of probe.streams) {
    if (s.codec_type === 'video') {
      console.log(`  stream ${s.index}: video ${s.codec_name} (${s.profile}) ${s.width}x${s.height} ${s.pix_fmt}, ` +
                  `${s.r_frame_rate} fps, ${s.nb_frames} frames`);
      for (const d of s.side_data_list || []) {
        const {side_data_type: type, ...fields} = d;
        console.log(`    ${type}: ${JSON.stringify(fields)}`);
      }
    } else {
      console.log(`  stream ${s.index}: ${s.codec_type} ${s.codec_name}`);
    }
  }
  console.log(`  duration ${probe.format.duration} s\n`);
}

const poll = () => {
  const job = decode('GetJobStatusResponse', editor.getJobStatus(
      encode('GetJobStatusRequest', {job_id: queued.job_status.job_id}))).job_status;
  drawProgress(job.job_status === 'STATUS_COMPLETED' ? 1 : job.progress);
  if (job.job_status === 'STATUS_QUEUED' || job.job_status === 'STATUS_PROCESSING') {
    setTimeout(poll, 50);
    return;
  }
  if (tty) process.stdout.write('\n');
  if (job.job_status !== 'STATUS_COMPLETED') {
    console.error(`conversion ended ${job.job_status}: ${job.status.error_code} ${job.status.error_detail}`);
    process.exit(1);
  }
  report();
  preview();
};
poll();
