'use strict';
// A Samba share on loopback, mounted the way a desktop reaches one: a private
// smbd (its own configuration, password database, state and logs in a
// temporary folder, listening on 127.0.0.1 only) exporting one folder, and
// smbnetfs (FUSE over libsmbclient, the SMB client library of desktop file
// managers) mounting it. smbnetfs reaches servers on the standard port only,
// so the server takes 445; it shows //127.0.0.1/<share> as
// <mount>/127.0.0.1/<share>.
//
//   const share = startSmbShare();        // {skip: reason} where it cannot run
//   if (share.skip) return t.skip(share.skip);
//   ... write into share.folder, judge by share.serverFolder ...
//   share.stop();                         // also runs at exit, and by a guard
//                                         // process if this one is killed
//
// Needs root (the port and the mount), smbd, smbpasswd, smbnetfs, fusermount
// and /dev/fuse; answers {skip} naming what is missing, or that port 445 is
// taken, instead of failing.
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawn, spawnSync} = require('node:child_process');

const SHARE = 'lathe';
const USER = 'root';

const sleepMs = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

function findProgram(name) {
  for (const dir of ['/usr/sbin', '/usr/bin', '/sbin', '/bin', ...(process.env.PATH || '').split(':')]) {
    const p = path.join(dir || '.', name);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch {}
  }
  return null;
}

// Found where Debian puts them whatever PATH says.
const programs = Object.fromEntries(['smbd', 'smbpasswd', 'smbnetfs', 'fusermount'].map((p) => [p, findProgram(p)]));

// Whether a socket listens on TCP port `port` of loopback or of every
// address, IPv4 or IPv6 (the kernel's own tables: no connection is made).
function listening(port) {
  const hexPort = port.toString(16).toUpperCase().padStart(4, '0');
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text;
    try {
      text = fs.readFileSync(table, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const [, local, , state] = line.trim().split(/\s+/);
      if (state === '0A' && local && local.endsWith(`:${hexPort}`)) return true;
    }
  }
  return false;
}

function isMountPoint(p) {
  const fields = fs.readFileSync('/proc/self/mountinfo', 'utf8').split('\n').map((l) => l.split(' ')[4]);
  return fields.includes(p);
}

function whyNot() {
  if (process.getuid() !== 0) return 'needs root (a server on port 445 and a FUSE mount)';
  const missing = Object.keys(programs).filter((p) => !programs[p]);
  if (missing.length) return `${missing.join(', ')} not installed (apt samba smbnetfs fuse3)`;
  try {
    fs.closeSync(fs.openSync('/dev/fuse', 'r+'));
  } catch (e) {
    return `no FUSE here (/dev/fuse: ${e.code})`;
  }
  if (listening(445)) return 'port 445 is taken by another server';
  return null;
}

function writePrivate(file, text) {
  fs.writeFileSync(file, text, {mode: 0o600});
  fs.chmodSync(file, 0o600);
}

// Starts the server and the mount; {folder, serverFolder, stop, logs} or
// {skip: reason}. A server or mount that does not come up is an error, with
// its log.
function startSmbShare() {
  const reason = whyNot();
  if (reason) return {skip: `no SMB share: ${reason}`};

  const top = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-smb-'));
  const dirs = {};
  for (const name of ['private', 'lock', 'state', 'cache', 'pid', 'ncalrpc', 'log', 'share', 'home', 'mnt']) {
    dirs[name] = path.join(top, name);
    fs.mkdirSync(dirs[name], {mode: 0o700});
  }
  fs.chmodSync(dirs.share, 0o755);
  const conf = path.join(top, 'smb.conf');
  writePrivate(conf, `[global]
  netbios name = LATHETEST
  workgroup = WORKGROUP
  server role = standalone server
  interfaces = 127.0.0.1
  bind interfaces only = yes
  smb ports = 445
  disable netbios = yes
  private dir = ${dirs.private}
  lock directory = ${dirs.lock}
  state directory = ${dirs.state}
  cache directory = ${dirs.cache}
  pid directory = ${dirs.pid}
  ncalrpc dir = ${dirs.ncalrpc}
  log file = ${dirs.log}/smbd.log
  log level = 1
  passdb backend = tdbsam:${dirs.private}/passdb.tdb
  map to guest = never
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
[${SHARE}]
  path = ${dirs.share}
  read only = no
  valid users = ${USER}
`);
  const password = crypto.randomBytes(12).toString('hex');

  let smbd = null;
  let smbnetfs = null;
  let guard = null;
  let stopped = false;
  const logs = () => ['smbd.log', 'smbd.out', 'smbnetfs.log'].map((n) => {
    try {
      return `${n}:\n${fs.readFileSync(path.join(dirs.log, n), 'utf8').slice(-4000)}`;
    } catch {
      return `${n}: none`;
    }
  }).join('\n');
  // The children are never collected while this process waits synchronously:
  // a zombie counts as gone.
  const alive = (child) => child !== null && processExists(child.pid);

  // Unmounts first (so nothing below deletes through the mount), then ends
  // the client and the server; the folder goes only once nothing is mounted
  // on it. Safe to call twice.
  function stop() {
    if (stopped) return;
    stopped = true;
    process.removeListener('exit', stop);
    for (const signal of ['SIGINT', 'SIGTERM']) process.removeListener(signal, onSignal);
    let mounted = isMountPoint(dirs.mnt);
    for (let i = 0; mounted && i < 50; i++) {
      spawnSync(programs.fusermount, ['-u', dirs.mnt], {stdio: 'ignore'});
      mounted = isMountPoint(dirs.mnt);
      if (mounted) sleepMs(100);
    }
    // Something still holds the mount: detach it, so that the server can go.
    if (mounted) spawnSync(programs.fusermount, ['-u', '-z', dirs.mnt], {stdio: 'ignore'});
    for (const child of [smbnetfs, smbd]) {
      if (alive(child)) process.kill(child.pid, 'SIGTERM');
    }
    for (let i = 0; i < 50 && [smbnetfs, smbd].some(alive); i++) sleepMs(100);
    for (const child of [smbnetfs, smbd]) {
      if (alive(child)) process.kill(child.pid, 'SIGKILL');
    }
    if (guard) {
      try {
        process.kill(guard.pid, 'SIGKILL');
      } catch {}
    }
    if (!isMountPoint(dirs.mnt)) fs.rmSync(top, {recursive: true, force: true});
  }
  function onSignal(signal) {
    stop();
    process.kill(process.pid, signal);
  }
  process.on('exit', stop);
  for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, onSignal);

  try {
    const added = spawnSync(programs.smbpasswd, ['-c', conf, '-a', '-s', USER],
                            {input: `${password}\n${password}\n`, encoding: 'utf8'});
    if (added.status !== 0) throw new Error(`smbpasswd failed: ${added.stderr}${added.stdout}`);

    const smbdOut = fs.openSync(path.join(dirs.log, 'smbd.out'), 'a');
    smbd = spawn(programs.smbd, ['--foreground', '--no-process-group', '-s', conf],
                 {stdio: ['ignore', smbdOut, smbdOut], detached: true});
    fs.closeSync(smbdOut);
    smbd.unref();
    // A killed test leaves neither the mount nor the server: a guard that
    // outlives this process undoes both once this process is gone.
    guard = spawn('/bin/sh', ['-c', `
      while kill -0 ${process.pid} 2>/dev/null; do sleep 1; done
      '${programs.fusermount}' -u -z '${dirs.mnt}' 2>/dev/null
      kill -9 ${smbd.pid} $(cat '${dirs.log}/smbnetfs.pid' 2>/dev/null) 2>/dev/null
      rm -rf '${top}'`], {stdio: 'ignore', detached: true});
    guard.unref();

    // Generous: a loaded two-core machine may take seconds to start either.
    const deadline = Date.now() + 30000;
    while (!listening(445)) {
      if (!alive(smbd) || Date.now() > deadline) throw new Error(`smbd did not come up on 127.0.0.1:445\n${logs()}`);
      sleepMs(100);
    }

    const smbDir = path.join(dirs.home, '.smb');
    fs.mkdirSync(smbDir, {mode: 0o700});
    // The client library's own settings, so that the machine's smb.conf plays
    // no part.
    writePrivate(path.join(smbDir, 'smb.conf'), '[global]\n  workgroup = WORKGROUP\n');
    writePrivate(path.join(smbDir, 'smbnetfs.conf'),
                 'smb_query_browsers "false"\nuse_libsecret "false"\ninclude "smbnetfs.auth"\n');
    writePrivate(path.join(smbDir, 'smbnetfs.auth'), `auth "127.0.0.1/${SHARE}" "${USER}" "${password}"\n`);
    const clientOut = fs.openSync(path.join(dirs.log, 'smbnetfs.out'), 'a');
    smbnetfs = spawn(programs.smbnetfs, [dirs.mnt, '-f', '-o', `log_file=${dirs.log}/smbnetfs.log`],
                     {stdio: ['ignore', clientOut, clientOut], detached: true,
                      env: {...process.env, HOME: dirs.home}});
    fs.closeSync(clientOut);
    smbnetfs.unref();
    fs.writeFileSync(path.join(dirs.log, 'smbnetfs.pid'), String(smbnetfs.pid));

    const folder = path.join(dirs.mnt, '127.0.0.1', SHARE);
    // The share answers once the mount is there and the client has logged
    // in; a probe file proves that writes reach the server's folder.
    const probe = `.probe-${process.pid}`;
    for (;;) {
      if (!alive(smbnetfs) || Date.now() > deadline + 30000) throw new Error(`smbnetfs did not mount the share\n${logs()}`);
      if (isMountPoint(dirs.mnt)) {
        try {
          fs.writeFileSync(path.join(folder, probe), 'x');
          const arrived = fs.existsSync(path.join(dirs.share, probe));
          fs.unlinkSync(path.join(folder, probe));
          if (arrived) break;
        } catch {}
      }
      sleepMs(100);
    }
    return {folder, serverFolder: dirs.share, stop, logs};
  } catch (e) {
    stop();
    throw e;
  }
}

function processExists(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  // A child that has exited but is not yet collected is a zombie: gone.
  try {
    return !/^State:\s+Z/m.test(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  } catch {
    return false;
  }
}

module.exports = {startSmbShare};
