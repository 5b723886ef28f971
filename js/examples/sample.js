'use strict';
// The main job on a generated sample: makes a two-second stereo clip with
// ffmpeg in a temporary folder, asks the engine to inject 180x180-degree
// left-right spherical metadata into a copy (addInjectMetadataJob), polls the
// job with getJobStatus until it ends, and prints what ffprobe sees in the
// result.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {execFileSync} = require('node:child_process');
const {modulePath, encode, decode} = require('../support/lathe');

const editor = require(modulePath);
const show = (title, value) => console.log(`${title}:\n${JSON.stringify(value, null, 2)}\n`);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-sample-'));
const input = path.join(dir, 'stereo_sample.mp4');
const output = path.join(dir, 'stereo_sample_vr180.mp4');
// Two views side by side, as a stereo camera records them.
execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=duration=2:size=640x640:rate=30',
                        '-f', 'lavfi', '-i', 'sine=duration=2', '-filter_complex', '[0:v]split[l][r];[l][r]hstack',
                        '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', input]);
console.log(`sample: ${input}\n`);

const request = {
  input_video_path: input,
  output_video_path: output,
  projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'},
};
const queued = decode('AddInjectMetadataJobResponse',
                      editor.addInjectMetadataJob(encode('AddInjectMetadataJobRequest', request)));
show('addInjectMetadataJob', queued);

const poll = () => {
  const job = decode('GetJobStatusResponse', editor.getJobStatus(
      encode('GetJobStatusRequest', {job_id: queued.job_status.job_id}))).job_status;
  if (job.job_status === 'STATUS_QUEUED' || job.job_status === 'STATUS_PROCESSING') {
    setTimeout(poll, 20);
    return;
  }
  show('getJobStatus at the end', job);
  const probe = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries',
                                                    'stream=codec_name,width,height:stream_side_data', '-of', 'json',
                                                    output], {encoding: 'utf8'}));
  show(`ffprobe ${output}`, probe.streams[0]);
  fs.rmSync(dir, {recursive: true, force: true});
};
poll();
