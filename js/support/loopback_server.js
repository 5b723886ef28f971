'use strict';
// An HTTP server on 127.0.0.1 for the tests, answering from a script and
// recording every request; and a runner for api_child.js scenarios that talk
// to it. No test here reaches any other address.
const http = require('node:http');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawn} = require('node:child_process');

// `answer(request, index)` returns {status, headers, body, delayMs, release}:
// the answer waits for the promise `release`, then `delayMs`.
async function startServer(answer = () => ({status: 200})) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const entry = {method: req.method, url: req.url, headers: req.headers,
                     body: Buffer.concat(chunks), at: Date.now()};
      requests.push(entry);
      const a = answer(entry, requests.length - 1) || {};
      Promise.resolve(a.release).then(() => setTimeout(() => {
        res.writeHead(a.status || 200, a.headers || {});
        res.end(a.body || '');
      }, a.delayMs || 0));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const {port} = server.address();
  return {
    requests,
    base: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

// A port on 127.0.0.1 where nothing listens.
async function refusedPort() {
  const server = http.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const {port} = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Runs one scenario of api_child.js in a fresh process with a temporary home.
function runChild(args, extraEnv = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-api-'));
  const env = {...process.env, HOME: home, ...extraEnv};
  delete env.XDG_CONFIG_HOME;
  for (const name of ['DIOPTRA_LATHE_USAGE_LOG_SERVER', 'DIOPTRA_LATHE_VERSION_SERVER',
                      'DIOPTRA_LATHE_DISABLE_LOGGING']) {
    if (!(name in extraEnv)) delete env[name];
  }
  const started = Date.now();
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [path.join(__dirname, 'api_child.js'), ...args.map(String)],
                        {env, stdio: ['ignore', 'pipe', 'pipe']});
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 180000);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      const lines = stdout.trim().split('\n');
      resolve({code, signal, stderr, home, ms: Date.now() - started,
               result: code === 0 ? JSON.parse(lines[lines.length - 1]) : null});
    });
  });
}

module.exports = {startServer, refusedPort, runChild};
