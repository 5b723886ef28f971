'use strict';
// getFramePreview through the API object: refused requests, sessions and
// their bound. The requests name no video, so every queued one is answered
// with a failure through its callback.
const test = require('node:test');
const assert = require('node:assert/strict');

const {runChild} = require('./support/loopback_server');

test('refused preview requests never call back and leave no handle open', async () => {
  const child = await runChild(['previews']);
  assert.equal(child.signal, null, 'the process exits by itself');
  assert.equal(child.code, 0, child.stderr);
  const {refused, calls, delivered, previewThreads} = child.result;
  assert.equal(calls, 0);
  for (const status of refused) {
    assert.equal(status.success, false);
    assert.match(status.error_detail, /RequestPreviewFrame called with invalid position/);
  }
  assert.equal(delivered.length, 8, 'every session answered, evicted ones included');
  for (const status of delivered) assert.equal(status.success, false);
  // The shared provider and at most four sessions, though six were opened.
  assert.equal(previewThreads, 5);
});
