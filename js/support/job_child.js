'use strict';
// A host that runs one conversion to its end and prints its last status as
// one JSON line on standard output. The parent starts it where the job
// process inherits something hostile from the host: a standard error whose
// reader has gone, a limit on file size.
//   node job_child.js INPUT OUTPUT SIZE
const {modulePath, encode, decode, sbsToTopBottomRequest} = require('./lathe');

const mod = require(modulePath);
const [input, output, size] = process.argv.slice(2);

const answer = decode('AddTranscodeJobResponse', mod.addTranscodeJob(
    encode('AddTranscodeJobRequest', sbsToTopBottomRequest(input, output, Number(size)))));
if (!answer.status.success) {
  process.stdout.write(JSON.stringify({refused: answer.status.error_detail}) + '\n');
  process.exit(0);
}
const id = answer.job_status.job_id;
const poll = () => {
  const s = decode('GetJobStatusResponse', mod.getJobStatus(encode('GetJobStatusRequest', {job_id: id}))).job_status;
  if (s.job_status === 'STATUS_QUEUED' || s.job_status === 'STATUS_PROCESSING') return setTimeout(poll, 5);
  process.stdout.write(JSON.stringify({state: s.job_status, error: s.status && s.status.error_detail}) + '\n');
  process.exit(0);
};
poll();
