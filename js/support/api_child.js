'use strict';
// One scenario of the API object in a fresh process (the API object, its
// start event and the usage logger exist once per process). The servers it
// talks to are given in the environment by the parent test, always on
// 127.0.0.1. Prints one JSON line of observations, then ends its script: the
// process must exit by itself.
const {modulePath, encode, decode} = require('./lathe');

// LATHE_TEST_MODULE: a copy of the module (one without its job program
// beside it, say) instead of the build's.
const mod = require(process.env.LATHE_TEST_MODULE || modulePath);
const scenario = process.argv[2];
const arg = Number(process.argv[3] || 0);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The folder where a parent test's server and this process meet
// (LATHE_TEST_MARKS; unset: they do not): a file `name` there once the
// other side has reached that point. A loaded machine answers and uploads
// late, so no fixed wait stands in for one.
const marks = process.env.LATHE_TEST_MARKS;
const mark = (name) => require('node:fs').writeFileSync(require('node:path').join(marks, name), '');
async function until(name) {
  while (!require('node:fs').existsSync(require('node:path').join(marks, name))) await sleep(10);
}
// The end of a scenario: once the server has what its test waits for
// (`done`), `ms` more for anything that must not come; without a meeting
// folder, `ms` alone.
async function settle(ms) {
  if (marks) await until('done');
  await sleep(ms);
}

function call(name, request, fields = {}) {
  return new Promise((resolve) => {
    mod[name](encode(request, fields), (bytes) => resolve(bytes));
  });
}

const scenarios = {
  // Only the settings calls: no API object, hence no start event.
  async settings() {
    mod.setUiConfig(encode('SetUiConfigRequest', {ui_config: {dialog_config: {hide_stitch_one_camera_dialog: true}}}));
    mod.getUiConfig(new Uint8Array(0));
    await sleep(arg);
    return {};
  },
  // A rejected call, then three accepted ones: one start event.
  async start() {
    mod.getJobStatus();  // no argument: rejected, creates nothing
    for (let i = 0; i < 3; ++i) mod.getJobStatus(new Uint8Array(0));
    await settle(arg);
    return {};
  },
  // The start event, then photo events after the first upload was answered.
  async photos() {
    mod.getJobStatus(new Uint8Array(0));
    // The start event goes alone: the server has it (or, sending nothing, had
    // time enough for it).
    await (marks ? until('first') : sleep(600));
    const answer = decode('SplitStereoPhotoResponse', await call('splitStereoPhoto', 'SplitStereoPhotoRequest'));
    // Without a callback the work is still done: its event is logged too.
    mod.mergeStereoPhoto(new Uint8Array(0));
    await settle(arg);
    return {answer};
  },
  // Many photo events while the server holds the first upload (from its
  // `first` mark until this process marks `answered`: every call has
  // answered, its event logged).
  async flood() {
    mod.getJobStatus(new Uint8Array(0));
    await until('first');
    const answers = [];
    for (let i = 0; i < 150; ++i) answers.push(call('splitStereoPhoto', 'SplitStereoPhotoRequest'));
    await Promise.all(answers);
    mark('answered');
    await settle(arg);
    return {answered: answers.length};
  },
  // The update check against each server named in the argument list.
  async appinfo() {
    const results = [];
    for (const server of JSON.parse(process.argv[3])) {
      if (server === null) delete process.env.DIOPTRA_LATHE_VERSION_SERVER;
      else process.env.DIOPTRA_LATHE_VERSION_SERVER = server;
      let returned = false;
      const bytes = await new Promise((resolve) => {
        const immediate = mod.getApplicationInfo(new Uint8Array(0), resolve);
        results.push({immediate: Array.from(immediate)});
        returned = true;
      });
      results[results.length - 1].later = returned;
      results[results.length - 1].answer = decode('GetApplicationInfoResponse', bytes);
    }
    // Without a callback the version file is still fetched.
    mod.getApplicationInfo(new Uint8Array(0));
    await sleep(500);
    return {results};
  },
  // Preview requests: refused ones never call back and leave no handle open.
  async previews() {
    const refused = [];
    let calls = 0;
    for (const position of [-0.5, 2, NaN]) {
      const bytes = mod.getFramePreview(encode('GetFramePreviewRequest', {session_id: 1, position}),
                                        () => ++calls);
      refused.push(decode('GetFramePreviewResponse', bytes).status);
    }
    // More sessions than are kept at once, then an early one again.
    const answers = [];
    for (const session of [-1, 1, 2, 3, 4, 5, 6, 1]) {
      answers.push(new Promise((resolve) => {
        const queued = decode('GetFramePreviewResponse', mod.getFramePreview(
            encode('GetFramePreviewRequest', {session_id: session, position: 0.5}),
            (bytes) => resolve(decode('GetFramePreviewResponse', bytes).status)));
        if (!queued.status.success) resolve(queued.status);
      }));
    }
    const delivered = await Promise.all(answers);
    await sleep(300);
    const fs = require('node:fs');
    // A thread that ended since the listing is not counted.
    const previewThreads = fs.readdirSync('/proc/self/task').filter((t) => {
      try {
        return fs.readFileSync(`/proc/self/task/${t}/comm`, 'utf8').startsWith('lt_prev/');
      } catch {
        return false;
      }
    }).length;
    return {refused, calls, delivered, previewThreads};
  },
  // One scaling transcode (argument: input and output paths as JSON),
  // polled to its end.
  async transcode() {
    const {input, output} = JSON.parse(process.argv[3]);
    const queued = decode('AddTranscodeJobResponse', mod.addTranscodeJob(encode('AddTranscodeJobRequest', {
      input_video_paths: [input], output_video_path: output, user_flow: 'USER_FLOW_VIDEO_CONVERT',
      frame_processor_options: {processor_type: 'TYPE_SCALE', scale_frame_processor_options: {output_width: 160, output_height: 80}},
      encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264', video_quality_profile: 'CODEC_QUALITY_PROFILE_LOW'}})));
    let job;
    do {
      await sleep(20);
      job = decode('GetJobStatusResponse', mod.getJobStatus(
          encode('GetJobStatusRequest', {job_id: queued.job_status.job_id}))).job_status;
    } while (job.job_status === 'STATUS_QUEUED' || job.job_status === 'STATUS_PROCESSING');
    await settle(marks ? 0 : 1500);
    return {job};
  },
  // One metadata injection (argument: input and output paths as JSON),
  // polled to its end.
  async inject() {
    const {input, output} = JSON.parse(process.argv[3]);
    const queued = decode('AddInjectMetadataJobResponse', mod.addInjectMetadataJob(encode(
        'AddInjectMetadataJobRequest', {input_video_path: input, output_video_path: output,
          projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'}})));
    let job;
    do {
      await sleep(20);
      job = decode('GetJobStatusResponse', mod.getJobStatus(
          encode('GetJobStatusRequest', {job_id: queued.job_status.job_id}))).job_status;
    } while (job.job_status === 'STATUS_QUEUED' || job.job_status === 'STATUS_PROCESSING');
    await settle(marks ? 0 : 1500);
    return {job};
  },
  // A conversion and an injection queued while the share that holds their
  // inputs, and the working folder, answers nothing (argument: the inputs,
  // the outputs and the share's control file as JSON): how long each call
  // held this thread, whether the share did stall meanwhile (another
  // process's look at the input waits), then, the share answering again,
  // both jobs polled to their end.
  async stalled() {
    const fs = require('node:fs');
    const path = require('node:path');
    const {spawn} = require('node:child_process');
    const {transcodeInput, injectInput, transcodeOutput, injectOutput, control} = JSON.parse(process.argv[3]);
    mod.getJobStatus(new Uint8Array(0));
    process.chdir(path.dirname(transcodeInput));
    fs.writeFileSync(control, 'all');
    // The share answers again after 3 s whatever this thread does: a call
    // that waits on it then returns late instead of never.
    spawn('sh', ['-c', 'sleep 3; rm -f "$0"', control], {detached: true, stdio: 'ignore'}).unref();
    const probe = spawn('stat', [transcodeInput], {stdio: 'ignore'});
    // The module's call alone is timed, not the making of its request.
    const timed = (name, request, bytes) => {
      const start = process.hrtime.bigint();
      const answer = mod[name](bytes);
      const ms = Number(process.hrtime.bigint() - start) / 1e6;
      return {answer: decode(request.replace('Request', 'Response'), answer), ms};
    };
    const transcode = timed('addTranscodeJob', 'AddTranscodeJobRequest', encode('AddTranscodeJobRequest', {
      input_video_paths: [transcodeInput], output_video_path: transcodeOutput, user_flow: 'USER_FLOW_VIDEO_CONVERT',
      frame_processor_options: {processor_type: 'TYPE_SCALE', scale_frame_processor_options: {output_width: 160, output_height: 80}},
      encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264'}}));
    const inject = timed('addInjectMetadataJob', 'AddInjectMetadataJobRequest', encode(
        'AddInjectMetadataJobRequest', {input_video_path: injectInput, output_video_path: injectOutput,
          projection_parameters: {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'}}));
    process.chdir(require('node:os').tmpdir());
    await sleep(300);
    const stalled = probe.exitCode === null && probe.signalCode === null;
    fs.rmSync(control, {force: true});
    const jobs = [];
    for (const {answer} of [transcode, inject]) {
      let job;
      do {
        await sleep(20);
        job = decode('GetJobStatusResponse', mod.getJobStatus(
            encode('GetJobStatusRequest', {job_id: answer.job_status.job_id}))).job_status;
      } while (job.job_status === 'STATUS_QUEUED' || job.job_status === 'STATUS_PROCESSING');
      jobs.push(job);
    }
    await settle(0);
    return {ms: [transcode.ms, inject.ms], stalled, jobs};
  },
};

scenarios[scenario]().then((result) => process.stdout.write(JSON.stringify(result) + '\n'));
