'use strict';
// The conversion stereo_convert_bench measures, called the way the desktop
// shell calls it: addTranscodeJob on the loaded module, then getJobStatus
// every 10 ms until the job ends. Prints the seconds from the call to the
// finished job, with the process's CPU seconds and minor page faults over the
// same span, as one JSON line; exits non-zero if the job fails. The line also
// has the seconds at which the polled progress first reached 10% and 90%:
// the job's start (process, codecs, first frames), its steady pace and its end
// (the encoder's drain, the file's completion).
//   node stereo_convert_node.js in.mp4 out.mp4 width height
// LATHE_SOURCE_DIR and LATHE_BINARY_DIR name the checkout and the build;
// HOME should be a scratch folder (the module keeps its settings there).
const {encode, decode, modulePath} = require('../js/support/lathe');

async function main() {
  const [input, output, width, height] = process.argv.slice(2);
  const mod = require(modulePath);
  const request = encode('AddTranscodeJobRequest', {
    input_video_paths: [input], output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
    frame_processor_options: {processor_type: 'TYPE_DIOPTRA', dioptra_frame_processor_options: {
      projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'},
      output_width: Number(width), output_height: Number(height), output_stereo_mode: 'STEREO_MODE_TOP_BOTTOM',
      output_projection_type: 'PROJECTION_TYPE_EQUIRECT', crop_mode: 'CROP_MODE_360'}},
    encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264',
                      video_quality_profile: 'CODEC_QUALITY_PROFILE_STANDARD'}});
  const usage = process.resourceUsage();
  const startedAt = performance.timeOrigin + performance.now();
  const start = process.hrtime.bigint();
  const answer = decode('AddTranscodeJobResponse', mod.addTranscodeJob(request));
  if (!answer.status.success) throw new Error(answer.status.error_detail);
  const id = answer.job_status.job_id;
  const reached = {};
  for (;;) {
    const s = decode('GetJobStatusResponse', mod.getJobStatus(encode('GetJobStatusRequest', {job_id: id})))
        .job_status;
    for (const mark of [0.1, 0.9]) {
      if (!(mark in reached) && s.progress >= mark) reached[mark] = Number(process.hrtime.bigint() - start) / 1e9;
    }
    if (s.job_status !== 'STATUS_QUEUED' && s.job_status !== 'STATUS_PROCESSING') {
      if (s.job_status !== 'STATUS_COMPLETED') throw new Error(JSON.stringify(s));
      break;
    }
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const endedAt = performance.timeOrigin + performance.now();
  const end = process.resourceUsage();
  process.stdout.write(`${JSON.stringify({
    seconds, cpu: (end.userCPUTime + end.systemCPUTime - usage.userCPUTime - usage.systemCPUTime) / 1e6,
    system: (end.systemCPUTime - usage.systemCPUTime) / 1e6, faults: end.minorPageFault - usage.minorPageFault,
    // Wall-clock milliseconds of the call and of the end, to line the run up
    // with a trace of its processes.
    started_ms: startedAt, ended_ms: endedAt, at_10: reached[0.1], at_90: reached[0.9]})}\n`);
  // The module's job threads are idle now; no need to wait for their teardown.
  process.exit(0);
}

main().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
