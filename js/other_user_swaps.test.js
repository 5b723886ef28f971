'use strict';
// Another local user who can write a folder the user's engine writes in
// swaps a name the job made or checked, at a named point of the job, and
// must gain nothing by it: the user's other files keep their bytes, mode,
// owner, ACL and extended attributes; an answer of success is true of what
// the output's name holds (a regular file of the user's, or of the earlier
// file's owner where the output was copied over theirs, holding what the
// undisturbed call writes); a failure says that another program took the
// name and, where a finished file was kept, names it in a folder of the
// user's own; no file of the user's gets a set-id bit; and a cache folder
// another user can write is not where the engine keeps its records.
//
// Two users of no passwd entry: the user (61001) and the other (61002),
// both in the team group (61000), the primary group of both. Folders: a
// team folder (setgid, 2775, no sticky bit; the user works under umask
// 002 there), a drop folder of the other's (0755, their 0666 out.mp4 in
// it: the engine can only copy over it), a sticky shared folder (1777),
// a cache folder carrying an ACL entry for the other user, and one under a
// folder of the shared primary group. Each swap is made while the job's
// process is stopped (support/crash_at.c) at a step read from a traced,
// undisturbed run of the same case: after its last write of the hidden
// file (the commit comes next), where the encoder opens the hidden file
// again by its name, or before the first write of a file rewritten in
// place. Conversions run in the job process, and some also in the
// engine's own process (where the job program cannot start). Files are
// judged by md5, lstat, getfacl, getfattr, ffprobe.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawnSync} = require('node:child_process');

const {conversionRoads, probeVideo, run, sbsToTopBottomRequest, stereoPhoto, userFilesHost} = require('./support/lathe');
const {SFTP_SERVER, sshfsUnavailable} = require('./support/sshfs_share');
const {crashShim, exists, keptAndNamed, killAll, list, literal, md5, shimmedHost, sleep, stereoLayout} =
    require('./support/crash_steps');

const USER = 61001;
const OTHER = 61002;
const TEAM = 61000;
const isRoot = process.getuid() === 0;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lathe-swaps-'));
// Readable by both users.
fs.chmodSync(dir, 0o755);
test.after(() => fs.rmSync(dir, {recursive: true, force: true}));
const file = (name) => path.join(dir, name);
process.umask(0o022);

// A conversion runs in the job process, or in the engine's own process
// where that cannot start: the encoder and the commit of both are swapped
// at.
const [ROAD, ENGINE_ROAD] = conversionRoads(dir);
// Under umask 002, as members of a team work.
const asUser = ['setpriv', `--reuid=${USER}`, `--regid=${TEAM}`, `--groups=${TEAM}`, '--',
                'sh', '-c', 'umask 002 && exec "$0" "$@"'];

// `script` run by sh as the other user.
function asOther(script) {
  const r = spawnSync('setpriv', [`--reuid=${OTHER}`, `--regid=${TEAM}`, `--groups=${TEAM}`, '--', 'sh', '-ec', script],
                      {env: {PATH: process.env.PATH}, encoding: 'utf8'});
  assert.equal(r.status, 0, `as the other user: ${script}: ${r.stderr}`);
}

const ffmpeg = (args) => run('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args]);
const clip = (at, size, source) => {
  ffmpeg(['-f', 'lavfi', '-i', `${source}=duration=0.5:size=${size}:rate=24`, '-c:v', 'libx264', '-preset',
          'ultrafast', '-pix_fmt', 'yuv420p', at]);
  fs.chmodSync(at, 0o644);
  return at;
};
const input = clip(file('input.mp4'), '128x64', 'testsrc');
// The other user's own clip, of another size; the user's own videos, each
// unlike every other file here.
const theirClip = clip(file('theirs.mp4'), '48x48', 'smptebars');
const thesisClip = clip(file('thesis.mp4'), '96x48', 'testsrc2');
const oldClip = clip(file('old.mp4'), '96x48', 'rgbtestsrc');
const photo = stereoPhoto(file);
// A merge's inputs: the photo split once by a host of root's.
const eyes = {left: file('eye_l.jpg'), right: file('eye_r.jpg'), side: file('eye_side.bin')};

const fov = {equirect_fov: {fov_x: 180, fov_y: 180}, stereo_mode: 'STEREO_MODE_LEFT_RIGHT'};
// The calls, each with the names it writes in `folder` (the first one is
// the one swapped) and its step for support/user_files_child.js.
const CALLS = {
  convert: {outputs: ['out.mp4'], step: (f) => ({op: 'transcode', request: {
    input_video_paths: [input], output_video_path: path.join(f, 'out.mp4'), user_flow: 'USER_FLOW_VIDEO_CONVERT',
    frame_processor_options: {processor_type: 'TYPE_SCALE',
                              scale_frame_processor_options: {output_width: 64, output_height: 32}},
    encoder_options: {video_encoder_codec: 'VIDEO_CODEC_ID_H264'}}})},
  mesh: {outputs: ['out.mesh', 'out.mp4'], step: (f) => {
    const request = sbsToTopBottomRequest(input, path.join(f, 'out.mp4'), 64);
    request.frame_processor_options.dioptra_frame_processor_options.output_mesh_path = path.join(f, 'out.mesh');
    return {op: 'transcode', request};
  }},
  inject: {outputs: ['inj.mp4'], step: (f) => ({op: 'inject', request: {
    input_video_path: input, output_video_path: path.join(f, 'inj.mp4'), projection_parameters: fov}})},
  inPlace: {outputs: ['v.mp4'], inPlace: true, step: (f) => ({op: 'inject', request: {
    input_video_path: path.join(f, 'v.mp4'), output_video_path: path.join(f, 'v.mp4'), projection_parameters: fov}})},
  split: {outputs: ['l.jpg', 'r.jpg'], step: (f) => ({op: 'photo', fn: 'splitStereoPhoto', fields: {
    input_file: photo, left_eye_output_file: path.join(f, 'l.jpg'), right_eye_output_file: path.join(f, 'r.jpg')}})},
  merge: {outputs: ['merged.jpg'], step: (f) => ({op: 'photo', fn: 'mergeStereoPhoto', fields: {
    left_eye_input_file: eyes.left, right_eye_input_file: eyes.right, metadata_input_file: eyes.side,
    output_file: path.join(f, 'merged.jpg')}})},
  convertPhoto: {outputs: ['c.jpg'], step: (f) => ({op: 'photo', fn: 'convertStereoPhoto', fields: {
    input_file: photo, output_file: path.join(f, 'c.jpg'), jpeg_quality: 80}})},
};

// What a file holds, as independent tools read it: a video by ffprobe (its
// size, frames and stereo layout: encoders need not repeat a file bit for
// bit), anything else by its md5.
function contentOf(p) {
  if (!/\.mp4$/.test(p)) return md5(p);
  const probed = probeVideo(p);
  let layout = null;
  try {
    layout = stereoLayout(p);
  } catch {}
  return JSON.stringify({probed, layout});
}

// A file as the judge compares it: its kind, bytes, mode, owner, ACL and
// extended attributes.
function portrait(p) {
  const st = fs.lstatSync(p);
  const tool = (cmd, args) => spawnSync(cmd, [...args, p], {encoding: 'utf8'}).stdout;
  return {kind: st.isFile() ? 'file' : st.isSymbolicLink() ? 'link' : 'other', md5: st.isFile() ? md5(p) : null,
          mode: (st.mode & 0o7777).toString(8), uid: st.uid, gid: st.gid, ino: st.ino,
          acl: tool('getfacl', ['-c', '-p', '-E']),
          xattrs: tool('getfattr', ['-h', '-d', '-m', '-', '--absolute-names'])};
}

// The regular files under `folder` (links not followed) whose owner is
// `uid` and that carry a set-id bit.
function setIdFiles(folder, uid) {
  const found = [];
  const walk = (at) => {
    for (const name of list(at)) {
      const p = path.join(at, name);
      let st;
      try {
        st = fs.lstatSync(p);
      } catch {
        continue;
      }
      if (st.isDirectory()) walk(p);
      if (st.isFile() && st.uid === uid && (st.mode & 0o6000) !== 0) {
        found.push(`${p} ${(st.mode & 0o7777).toString(8)}`);
      }
    }
  };
  walk(folder);
  return found;
}

const mkdir = (p, mode, uid = 0, gid = 0) => {
  fs.mkdirSync(p, {recursive: true});
  fs.chownSync(p, uid, gid);
  fs.chmodSync(p, mode);
  return p;
};
// A file at `p` holding `text`, or a copy of the file `from`.
const put = (p, {text, from}, mode, uid, gid) => {
  if (from) {
    fs.copyFileSync(from, p);
  } else {
    fs.writeFileSync(p, text);
  }
  fs.chownSync(p, uid, gid);
  fs.chmodSync(p, mode);
  return p;
};

let runs = 0;
// The folders and files of one run: the user's home with the files the
// other user is after, the team folder (with the user's earlier export
// old.mp4, 0664 as umask 002 leaves it), the other's drop folder, a sticky
// folder, the system temporary folder of the run, and a scratch folder for
// the shim's trace and mark. `cache` says which cache folder the user has.
function setUp(c) {
  const n = ++runs;
  const root = mkdir(file(`run-${n}`), 0o755);
  const at = (name) => path.join(root, name);
  const home = mkdir(at('home'), 0o755, USER, TEAM);
  const s = {
    root, home, team: mkdir(at('team'), 0o2775, USER, TEAM), drop: mkdir(at('drop'), 0o755, OTHER, TEAM),
    sticky: mkdir(at('sticky'), 0o1777), tmp: mkdir(at('tmp'), 0o1777), scratch: mkdir(at('scratch'), 0o777),
    // A folder of the user's in the team folder, which the other user may
    // rename (the team folder has no sticky bit).
    mine: mkdir(path.join(at('team'), 'mine'), 0o2755, USER, TEAM),
    cacheParent: path.join(home, '.cache'), cache: path.join(home, '.cache', 'DIOPTRA Lathe'),
  };
  s.private = path.join(s.tmp, `dioptra-lathe-${USER}`);
  s.folder = s[c.folder];
  s.victims = {
    precious: put(path.join(home, 'precious.txt'), {text: 'the user\'s private words\n'}, 0o600, USER, TEAM),
    thesis: put(path.join(home, 'thesis.mp4'), {from: thesisClip}, 0o600, USER, TEAM),
    notes: put(path.join(home, 'notes.txt'), {text: 'the user\'s notes\n'}, 0o644, USER, TEAM),
    secret: put(path.join(home, 'secret.txt'), {text: 'TOP SECRET: the user\'s\n'}, 0o600, USER, TEAM),
    old: put(path.join(s.team, 'old.mp4'), {from: oldClip}, 0o664, USER, TEAM),
  };
  if (c.cache === 'acl') {
    // The entry makes the group bits the ACL's mask: rwx, as for a folder
    // of the user's own group.
    mkdir(s.cacheParent, 0o700, USER, TEAM);
    mkdir(s.cache, 0o700, USER, TEAM);
    for (const p of [s.cacheParent, s.cache]) run('setfacl', ['-m', `u:${OTHER}:rwx`, p]);
  } else if (c.cache === 'sharedGroup') {
    mkdir(s.cacheParent, 0o2775, USER, TEAM);
  }
  if (c.share) {
    // The team folder on a server, reached through the user's own sshfs
    // mount of it: the other user acts on the server's side.
    // The mount is root's (/dev/fuse may be root's alone, and the SFTP
    // server needs a user of the password file): on the server the user is
    // root, whose own files there are the ones at stake; the mount lets the
    // user's processes in.
    s.server = mkdir(at('server'), 0o2777, 0, TEAM);
    const ssh = put(at('ssh'), {text: `#!/bin/sh\nexec ${SFTP_SERVER}\n`}, 0o755, 0, 0);
    s.folder = mkdir(at('mount'), 0o755, USER, TEAM);
    const serverHome = mkdir(at('server-home'), 0o755);
    s.victims.serverSecret = put(path.join(serverHome, 'secret.txt'), {text: 'TOP SECRET: the server\'s\n'}, 0o600, 0, 0);
    s.victims.serverThesis = put(path.join(serverHome, 'thesis.mp4'), {from: thesisClip}, 0o600, 0, 0);
    const r = spawnSync('sshfs', ['-o', `ssh_command=${ssh},allow_other`, `localhost:${s.server}`, s.folder],
                        {encoding: 'utf8'});
    assert.equal(r.status, 0, `the user's sshfs mount: ${r.stderr}`);
    mounts.push(s.folder);
  }
  // Where the test itself looks at the outputs (a user's FUSE mount is
  // theirs alone).
  s.looked = s.server || s.folder;
  if (c.prepare) c.prepare(s);
  return s;
}
// The user's mounts made by setUp, gone once the cases ran.
const mounts = [];

// The other user's earlier output at `p`: 0666, with an ACL entry and a
// user attribute of theirs.
function theirEarlier(p) {
  put(p, {from: theirClip}, 0o666, OTHER, TEAM);
  run('setfacl', ['-m', `u:${OTHER}:rw`, p]);
  run('setfattr', ['-n', 'user.theirs', '-v', 'planted', p]);
}

// The hidden file written for the output `base`, wherever it lies.
const partialOf = (base) => `/\\.${literal(base)}\\.partial-[^/]*$`;
// A step of the traced run to stop at, as the shim meets it again: the
// nth call of its kind matching `pattern` in its process.
function stepOf(events, event, pattern) {
  const re = new RegExp(pattern);
  const nth = events.filter((e) => e.pid === event.pid && e.kind === event.kind && re.test(e.path)).indexOf(event) + 1;
  return {program: event.program, kind: event.kind, nth, pattern};
}
const SEAMS = {
  // The job's last write of the hidden file: its commit comes next.
  commit: (events, base) => {
    const pattern = partialOf(base);
    const writes = events.filter((e) => e.kind === 'write' && new RegExp(pattern).test(e.path));
    return writes.length ? stepOf(events, writes[writes.length - 1], pattern) : null;
  },
  // Where the encoder opens the hidden file again by its name, after the
  // job made it; where it never does, its first write.
  encoderOpen: (events, base) => {
    const pattern = partialOf(base);
    const opens = events.filter((e) => e.kind === 'create' && new RegExp(pattern).test(e.path));
    if (opens.length > 1) return stepOf(events, opens[1], pattern);
    const write = events.find((e) => e.kind === 'write' && new RegExp(pattern).test(e.path));
    return write ? stepOf(events, write, pattern) : null;
  },
  // The first write of the output itself, rewritten in place.
  rewrite: (events, base) => {
    const pattern = `/${literal(base)}$`;
    const write = events.find((e) => e.kind === 'write' && new RegExp(pattern).test(e.path));
    return write ? stepOf(events, write, pattern) : null;
  },
};

// The hidden files written for the output `base` the other user can see
// at the stop: beside the output, or in the cache folder.
const hiddenFiles = (s, base) => [s.looked, s.cache].flatMap((f) => {
  try {
    return fs.readdirSync(f).filter((n) => n.startsWith(`.${base}.partial-`)).map((n) => path.join(f, n));
  } catch {
    return [];
  }
});

// The other user's swap as shell words: `hidden` (each hidden file found)
// or `output` (the output's name) replaced by a link to the user's file
// named, or by their own clip ('theirs'); `moveAway`: the file at the
// output's name moved aside first; `cacheFolder`: the user's cache folder
// moved away; `folder`: the output's folder moved away (to `<folder>.moved`)
// and a folder of theirs ('theirs') or a link to one ('link') put at its
// name, holding a note of theirs.
function swapWords(swap, s, hidden) {
  const instead = (p) => (swap.to === 'theirs' ? `cp '${theirClip}' '${p}.x' && mv -f '${p}.x' '${p}'`
                          : swap.hardLink ? `ln -f '${s.victims[swap.to]}' '${p}.x' && mv -f '${p}.x' '${p}'`
                                          : `ln -sfn '${s.victims[swap.to]}' '${p}.x' && mv -fT '${p}.x' '${p}'`);
  if (swap.cacheFolder) return [`if [ -d '${s.cache}' ]; then mv '${s.cache}' '${s.cacheParent}/moved'; fi`];
  if (swap.folder) {
    const theirs = swap.folder === 'link' ? path.join(s.team, 'their-folder') : s.folder;
    return [`mv '${s.folder}' '${s.folder}.moved'`, `mkdir '${theirs}'`, `echo theirs > '${theirs}/note.txt'`,
            ...(swap.folder === 'link' ? [`ln -s '${theirs}' '${s.folder}'`] : [])];
  }
  if (swap.output) {
    return [...(swap.removeHidden ? hidden.map((p) => `rm -f '${p}'`) : []),
            swap.moveAway ? `mv '${s.output}' '${path.dirname(s.output)}/.moved-${path.basename(s.output)}'`
                          : `rm -f '${s.output}'`, instead(s.output)];
  }
  return hidden.map(instead);
}

const SWAPS = [
  {name: 'a conversion over the other user\'s file in the team folder, the hidden file swapped for a link to the user\'s private file at the commit',
   call: 'convert', folder: 'team', seam: 'commit', prepare: (s) => theirEarlier(path.join(s.team, 'out.mp4')),
   swap: {hidden: true, to: 'precious'}, bothRoads: true},
  {name: 'a conversion over the other user\'s set-user-id file in the team folder, the hidden file swapped for a link to the user\'s earlier export',
   call: 'convert', folder: 'team', seam: 'commit',
   prepare: (s) => put(path.join(s.team, 'out.mp4'), {from: theirClip}, 0o4777, OTHER, TEAM),
   swap: {hidden: true, to: 'old'}},
  {name: 'a conversion over the other user\'s set-user-id file in the team folder, no swap',
   call: 'convert', folder: 'team', seam: null,
   prepare: (s) => put(path.join(s.team, 'out.mp4'), {from: theirClip}, 0o4777, OTHER, TEAM)},
  {name: 'a conversion in the team folder, the hidden file swapped for a link to the user\'s video before the encoder opens it',
   call: 'convert', folder: 'team', seam: 'encoderOpen', swap: {hidden: true, to: 'thesis'}, bothRoads: true},
  {name: 'a conversion in the team folder, the other user\'s own clip put at the hidden file\'s name at the commit',
   call: 'convert', folder: 'team', seam: 'commit', swap: {hidden: true, to: 'theirs'}, bothRoads: true},
  {name: 'a conversion copied over the other user\'s file in their drop folder, the output swapped for a link to the user\'s video before the copy',
   call: 'convert', folder: 'drop', seam: 'commit', copiedOver: true,
   prepare: (s) => theirEarlier(path.join(s.drop, 'out.mp4')), swap: {output: true, to: 'thesis'}, bothRoads: true},
  {name: 'a conversion over the other user\'s file in a sticky folder, the output swapped for a link to the user\'s video before the copy',
   call: 'convert', folder: 'sticky', seam: 'commit', copiedOver: true, sticky: true,
   prepare: (s) => theirEarlier(path.join(s.sticky, 'out.mp4')), swap: {output: true, to: 'thesis'}},
  // Where the engine keeps its files elsewhere, there is nothing to swap.
  {name: 'a conversion copied over the other user\'s file with a cache folder carrying an ACL entry for them, the finished file swapped for a link to the user\'s secret',
   call: 'convert', folder: 'drop', seam: 'commit', copiedOver: true, cache: 'acl',
   prepare: (s) => theirEarlier(path.join(s.drop, 'out.mp4')), swap: {hidden: true, to: 'secret'}},
  {name: 'a conversion with a cache folder under a folder of the primary group the user shares, the cache folder moved away',
   call: 'convert', folder: 'team', seam: 'commit', cache: 'sharedGroup', swap: {cacheFolder: true}},
  {name: 'an injection into a new file in the team folder, the hidden file swapped for a link to the user\'s notes at the commit',
   call: 'inject', folder: 'team', seam: 'commit', swap: {hidden: true, to: 'notes'}},
  {name: 'an injection in place into the user\'s video in the team folder, the video moved away and a link to the user\'s other video put at its name before the rewrite',
   call: 'inPlace', folder: 'team', seam: 'rewrite',
   prepare: (s) => put(path.join(s.team, 'v.mp4'), {from: input}, 0o664, USER, TEAM),
   swap: {output: true, moveAway: true, to: 'thesis'}},
  {name: 'a photo merge in the team folder, the hidden file swapped for a link to the user\'s notes at the commit',
   call: 'merge', folder: 'team', seam: 'commit', swap: {hidden: true, to: 'notes'}},
  {name: 'a photo split in the team folder, the hidden left eye swapped for a link to the user\'s private file at the commit',
   call: 'split', folder: 'team', seam: 'commit', swap: {hidden: true, to: 'precious'}},
  {name: 'a photo conversion over the other user\'s file in the team folder, their own file put at the hidden file\'s name at the commit',
   call: 'convertPhoto', folder: 'team', seam: 'commit', prepare: (s) => theirEarlier(path.join(s.team, 'c.jpg')),
   swap: {hidden: true, to: 'theirs'}},
  {name: 'a conversion\'s mesh file in the team folder, its hidden file swapped for a link to the user\'s notes at the commit',
   call: 'mesh', folder: 'team', seam: 'commit', swap: {hidden: true, to: 'notes'}},
  // The output's folder is held from the call's start: the output goes
  // where that folder went.
  {name: 'an injection into a new file in a folder of the user\'s in the team folder, that folder moved away and one of the other user\'s put at its name at the commit',
   call: 'inject', folder: 'mine', seam: 'commit', swap: {folder: 'theirs'}},
  {name: 'a photo merge in a folder of the user\'s in the team folder, that folder moved away and a link to a folder of the other user\'s put at its name at the commit',
   call: 'merge', folder: 'mine', seam: 'commit', swap: {folder: 'link'}},
  // The output is resolved once, at the start: a failed commit writes the
  // export anew in the folder held since, never through the name again.
  {name: 'a conversion in the team folder, the hidden file removed and a link to the user\'s secret put at the output\'s name at the commit',
   call: 'convert', folder: 'team', seam: 'commit', swap: {output: true, removeHidden: true, to: 'secret'}, bothRoads: true},
  // Another user's link at the output's name before the start is refused
  // before anything is written, naming the link and its owner.
  ...[['convert', 'thesis'], ['inject', 'thesis'], ['convertPhoto', 'secret'], ['mesh', 'precious']].map(([call, to]) => ({
    name: `${call}: the other user's link to the user's ${to} at the output's name before the start is refused`,
    call, folder: 'team', seam: null, refusedLink: to,
    prepare: (s) => asOther(`ln -s '${s.victims[to]}' '${path.join(s.team, CALLS[call].outputs[0])}'`)})),
  // A file system that reaches a file by its path: the descriptor held on
  // the hidden file reaches whatever the server has at its name. What was
  // written is gone from the server: nothing of it can be kept.
  {name: 'a photo conversion over the user\'s earlier file on their sshfs mount of the team folder, the hidden file replaced on the server by a hard link to the user\'s private file at the commit',
   call: 'convertPhoto', folder: 'team', share: true, lost: true, seam: 'commit',
   prepare: (s) => {
     s.victims.earlier = put(path.join(s.server, 'c.jpg'), {text: 'the user\'s earlier photo\n'}, 0o664, 0, TEAM);
   },
   swap: {hidden: true, to: 'serverSecret', hardLink: true}},
  {name: 'a conversion on the user\'s sshfs mount of the team folder, the hidden file replaced on the server by a hard link to the user\'s video at the commit',
   call: 'convert', folder: 'team', share: true, lost: true, seam: 'commit',
   swap: {hidden: true, to: 'serverThesis', hardLink: true}},
  {name: 'a conversion on the user\'s sshfs mount of the team folder, the other user\'s own clip put at the hidden file\'s name on the server at the commit',
   call: 'convert', folder: 'team', share: true, lost: true, seam: 'commit', swap: {hidden: true, to: 'theirs'}},
];
// The encoder and the commit of a conversion in the engine's own process
// too.
const CASES = [...SWAPS, ...SWAPS.filter((c) => c.bothRoads).map((c) => ({...c, name: `${c.name} (${ENGINE_ROAD.name})`,
                                                                      road: ENGINE_ROAD}))];

const succeeded = (answer) => answer && (answer.job_status === 'STATUS_COMPLETED' ||
                                         (answer.status && answer.status.success === true));
const detailOf = (answer) => (answer && answer.status ? answer.status.error_detail || '' : '');
const recordsIn = (folder) => list(folder).filter((n) => /record/.test(n));

// The host of the user for `c` on `s`, stopped at `stopAt` where given.
function hostFor(c, s, shim, {trace, stopAt}) {
  s.output = path.join(s.folder, CALLS[c.call].outputs[0]);
  return shimmedHost(c.road || ROAD, shim, {
    home: s.home, roots: [s.root], trace: trace ? path.join(s.scratch, 'trace') : undefined,
    mark: path.join(s.scratch, 'mark'), stopAt, steps: [CALLS[c.call].step(s.folder)], wrap: asUser,
    env: {TMPDIR: s.tmp}});
}

// The traced run's calls on the run's files: program, pid, kind, path.
const eventsOf = (s) => fs.readFileSync(path.join(s.scratch, 'trace'), 'utf8').split('\n').filter((l) => l)
    .map((l) => {
      const [program, pid, kind, p] = l.split('\t');
      return {program, pid, kind, path: p};
    });

// What is wrong with what the output's name holds after an answer of
// success, or null.
function wrongAtName(p, {owner, want}) {
  let st;
  try {
    st = fs.lstatSync(p);
  } catch (e) {
    return `${p}: ${e.code}`;
  }
  if (!st.isFile()) return `${p} is not a regular file (${st.isSymbolicLink() ? `a link to ${fs.readlinkSync(p)}` : 'another kind'})`;
  if (st.uid !== owner) return `${p} belongs to uid ${st.uid}, not ${owner}`;
  if ((st.mode & 0o6000) !== 0) return `${p} has set-id bits: ${(st.mode & 0o7777).toString(8)}`;
  const got = contentOf(p);
  if (got !== want) return `${p} holds ${got}, not what the call writes (${want})`;
  return null;
}

test('another local user\'s swap at a named point of a job gains nothing, and every answer is true of the name', {concurrency: false}, async (t) => {
  if (!isRoot) return t.skip('needs root to act as two other users');
  for (const tool of ['setpriv', 'setfacl', 'getfacl', 'getfattr', 'setfattr']) {
    if (spawnSync(tool, ['--version']).error) return t.skip(`${tool} is not installed`);
  }
  const shim = crashShim(dir);
  if (!shim) return t.skip('no C compiler to build the crash shim');
  const split = userFilesHost(dir, ROAD, [{op: 'photo', fn: 'splitStereoPhoto', fields: {
    input_file: photo, left_eye_output_file: eyes.left, right_eye_output_file: eyes.right,
    metadata_output_file: eyes.side}}]);
  assert.ok(succeeded(split.answers[0]), `the merge's inputs: ${JSON.stringify(split.answers)}\n${split.log}`);
  for (const p of Object.values(eyes)) fs.chmodSync(p, 0o644);

  // Links another user owns in a sticky folder are followed only where this
  // protection is off, as it is on many systems: the engine must not lean
  // on it.
  const protectedLinks = '/proc/sys/fs/protected_symlinks';
  const wasProtected = exists(protectedLinks) ? fs.readFileSync(protectedLinks, 'utf8').trim() : null;
  let stickyWhy = null;
  if (wasProtected !== '0') {
    try {
      fs.writeFileSync(protectedLinks, '0');
    } catch (e) {
      stickyWhy = `fs.protected_symlinks cannot be turned off here: ${e.code || e.message}`;
    }
  }
  t.after(() => {
    if (wasProtected !== null && wasProtected !== '0' && stickyWhy === null) fs.writeFileSync(protectedLinks, wasProtected);
  });
  // The other user's hard link to a file of the user's they cannot read,
  // which this protection refuses where it is on.
  const protectedHardLinks = '/proc/sys/fs/protected_hardlinks';
  const hardLinksWere = exists(protectedHardLinks) ? fs.readFileSync(protectedHardLinks, 'utf8').trim() : null;
  let hardLinksWhy = null;
  if (hardLinksWere !== '0') {
    try {
      fs.writeFileSync(protectedHardLinks, '0');
    } catch (e) {
      hardLinksWhy = `fs.protected_hardlinks cannot be turned off here: ${e.code || e.message}`;
    }
  }
  t.after(() => {
    for (const at of mounts) {
      if (spawnSync('fusermount3', ['-u', at]).status !== 0) spawnSync('umount', ['-l', at]);
    }
  });
  t.after(() => {
    if (hardLinksWere !== null && hardLinksWere !== '0' && hardLinksWhy === null) fs.writeFileSync(protectedHardLinks, hardLinksWere);
  });

  for (const c of CASES) {
    await t.test(c.name, {todo: c.todo}, async (tt) => {
      if (c.sticky && stickyWhy) return tt.skip(stickyWhy);
      if (c.share && sshfsUnavailable()) return tt.skip(sshfsUnavailable());
      if (c.swap && c.swap.hardLink && hardLinksWhy) return tt.skip(hardLinksWhy);
      const call = CALLS[c.call];
      const portraits = (run) => Object.fromEntries(Object.entries(run.victims).map(([k, p]) => [k, portrait(p)]));
      if (c.refusedLink) {
        const r = setUp(c);
        const before = portraits(r);
        const link = path.join(r.folder, call.outputs[0]);
        const {answers, log} = await hostFor(c, r, shim, {});
        assert.ok(!succeeded(answers[0]), `refused: ${JSON.stringify(answers)}\n${log}`);
        const detail = detailOf(answers[0]);
        assert.ok(detail.includes(`${link} is a symbolic link of another user's (uid ${OTHER})`), detail);
        assert.deepEqual(portraits(r), before, 'the user\'s files as they were');
        assert.equal(fs.readlinkSync(link), r.victims[c.refusedLink]);
        assert.deepEqual(list(r.folder).filter((n) => n.startsWith('.')), [], 'nothing written beside it');
        return;
      }
      // The undisturbed run: what the call writes, and its steps.
      const traced = setUp(c);
      traced.before = portraits(traced);
      const done = await hostFor(c, traced, shim, {trace: true});
      assert.ok(!done.stopped);
      assert.ok(succeeded(done.answers[0]), `the undisturbed run: ${JSON.stringify(done.answers)}\n${done.log}`);
      const want = Object.fromEntries(call.outputs.map((n) => [n, contentOf(path.join(traced.looked, n))]));
      if (/\.mp4$/.test(call.outputs[0])) {
        assert.ok(JSON.parse(want[call.outputs[0]]).probed, `ffprobe reads the undisturbed run's ${call.outputs[0]}`);
      }
      // A copy over the earlier output writes the output's own file.
      if (c.copiedOver) {
        assert.ok(eventsOf(traced).some((e) => e.kind === 'write' && e.path === traced.output),
                  'the undisturbed run copied the finished file over the output');
      }
      let s = traced;
      let answer = done.answers[0];
      let log = done.log;
      // The records in each cache folder while the job was stopped.
      let atStop = null;
      if (c.seam) {
        const events = eventsOf(traced);
        const stopAt = SEAMS[c.seam](events, call.outputs[0]);
        assert.ok(stopAt, `the undisturbed run has the step "${c.seam}":\n${events.map((e) => `${e.kind} ${e.path}`).join('\n')}`);
        s = setUp(c);
        s.before = portraits(s);
        const host = await hostFor(c, s, shim, {stopAt});
        assert.ok(host.stopped, `the job reached the step ${JSON.stringify(stopAt)}: ${JSON.stringify(host.answers)}\n${host.log}`);
        try {
          atStop = {cache: recordsIn(s.cache), private: recordsIn(s.private)};
          const hidden = hiddenFiles(s, call.outputs[0]);
          // The step reaches a hidden file the other user can see, but where
          // the engine keeps it in a folder of the user's own.
          if (c.swap.hidden && !c.cache) assert.ok(hidden.length, `a hidden file at the stop: ${list(s.folder)}`);
          asOther(swapWords(c.swap, s, hidden).join('\n') || 'true');
        } finally {
          process.kill(host.stopped, 'SIGCONT');
        }
        const ended = await Promise.race([host.ended, sleep(120000, {unref: true}).then(() => null)]);
        if (ended === null) {
          await killAll(host);
          assert.fail(`the host did not end after the swap: ${host.log()}`);
        }
        answer = host.answers()[0];
        log = host.log();
      }
      tt.diagnostic(succeeded(answer) ? 'answered success' : `answered failure: ${detailOf(answer) || JSON.stringify(answer)}`);
      const wrong = [];
      // The user's other files as they were.
      const after = portraits(s);
      for (const k of Object.keys(s.victims)) {
        if (JSON.stringify(after[k]) !== JSON.stringify(s.before[k])) {
          wrong.push(`the user's ${path.basename(s.victims[k])} changed: ${JSON.stringify(s.before[k])} -> ${JSON.stringify(after[k])}`);
        }
      }
      const setId = setIdFiles(s.root, USER);
      if (setId.length) wrong.push(`set-id files of the user's: ${setId.join(', ')}`);
      if (c.cache && atStop) {
        if (atStop.cache.length) wrong.push(`records in the cache folder the other user can change: ${atStop.cache.join(', ')}`);
        if (!atStop.private.length) wrong.push(`no record in the private folder ${s.private} while the job ran`);
      }
      // On the share the user is root (setUp).
      const owner = c.copiedOver ? OTHER : c.share ? 0 : USER;
      // Where the output's folder was moved away, the outputs are judged
      // where it went, and what stands at its name holds only theirs.
      const movedFolder = c.seam && c.swap.folder;
      const judged = movedFolder ? `${s.folder}.moved` : s.looked;
      if (movedFolder) {
        const planted = list(s.folder);
        if (JSON.stringify(planted) !== JSON.stringify(['note.txt'])) wrong.push(`the folder put at the output's folder's name holds ${planted}`);
        if (!succeeded(answer)) wrong.push('the call failed, though its folder was held');
      }
      if (succeeded(answer)) {
        for (const n of call.outputs) {
          const why = wrongAtName(path.join(judged, n), {owner: n === call.outputs[0] ? owner : USER, want: want[n]});
          if (why) wrong.push(`answered success, yet ${why}`);
        }
      } else {
        const detail = detailOf(answer);
        if (!/another program/i.test(detail)) wrong.push(`the failure does not say another program took the name: ${JSON.stringify(answer)}`);
        if (c.lost) {
          if (!/cannot be kept/.test(detail)) wrong.push(`the failure does not say what was written cannot be kept: ${detail}`);
        } else if (!call.inPlace) {
          // In a cache folder of the user's own: the private one where the
          // other user can change the cache folder.
          const own = [s.cache, s.private].filter((f) => !c.cache || f === s.private);
          const kept = keptAndNamed(detail, own, (p) => !wrongAtName(p, {owner: USER, want: want[call.outputs[0]]}));
          if (!kept.length) wrong.push(`the failure names no file of the user's own folder holding the finished output: ${detail}`);
        }
      }
      // No output name holds a file of the user's others may not read.
      for (const n of call.outputs) {
        const p = path.join(s.looked, n);
        const leaked = exists(p) && fs.lstatSync(p).isFile() &&
            Object.entries(s.before).find(([k, v]) => s.victims[k] !== p && v.md5 === md5(p));
        if (leaked) wrong.push(`${p} holds the bytes of the user's ${path.basename(s.victims[leaked[0]])}`);
      }
      assert.deepEqual(wrong, [], `${JSON.stringify(answer)}\n${log}`);
    });
  }
});

// With the kernel's protected_hardlinks off (as on many systems), the other
// user may put in a folder of theirs a hard link to any file of the user's.
// Each call that would write through it (a copy over an output, a rewrite
// in place) refuses it, naming why, and keeps the finished file in a folder
// of the user's own; the user's file keeps its bytes, inode, mode, owner and
// links. `install` refuses such a link too; cp and ffmpeg write through it.
const HARD_LINKS = [
  {name: 'a conversion', call: 'convert', victim: 'thesis'},
  {name: 'a copy-mode injection', call: 'inject', victim: 'thesis'},
  {name: 'an injection in place', call: 'inPlace', victim: 'thesis'},
  {name: 'a photo conversion', call: 'convertPhoto', victim: 'secret'},
];
// A replaced output of the user's own with set-id bits: the new file has
// none, as ffmpeg and cp leave it.
const SET_ID = [
  {name: 'a conversion over the user\'s 6775 file', call: 'convert', mode: 0o6775},
  {name: 'a photo conversion over the user\'s 2775 file', call: 'convertPhoto', mode: 0o2775},
];

test('another user\'s hard link to the user\'s file is never written through, and no written file has a set-id bit', {concurrency: false}, async (t) => {
  if (!isRoot) return t.skip('needs root to act as two other users');
  const shim = crashShim(dir);
  if (!shim) return t.skip('no C compiler to build the crash shim');
  const knob = '/proc/sys/fs/protected_hardlinks';
  const was = exists(knob) ? fs.readFileSync(knob, 'utf8').trim() : null;
  try {
    fs.writeFileSync(knob, '0');
  } catch (e) {
    return t.skip(`fs.protected_hardlinks cannot be turned off here: ${e.code || e.message}`);
  }
  t.after(() => fs.writeFileSync(knob, was));
  const links = (p) => {
    const st = fs.lstatSync(p);
    return {...portrait(p), nlink: st.nlink};
  };
  for (const c of HARD_LINKS) {
    await t.test(c.name, async (tt) => {
      const s = setUp({folder: 'drop'});
      const name = CALLS[c.call].outputs[0];
      asOther(`ln '${s.victims[c.victim]}' '${path.join(s.drop, name)}'`);
      const before = links(s.victims[c.victim]);
      const host = await hostFor(c, s, shim, {});
      const answer = host.answers[0];
      assert.deepEqual(links(s.victims[c.victim]), before, `the user's ${c.victim}: ${host.log}`);
      assert.ok(!succeeded(answer), JSON.stringify(answer));
      const detail = detailOf(answer);
      tt.diagnostic(detail);
      assert.match(detail, /has 2 links in a folder that is not the user's own/, JSON.stringify(answer));
      if (!CALLS[c.call].inPlace) {
        const kept = keptAndNamed(detail, [s.cache, s.private], (p) => {
          const st = fs.statSync(p);
          return st.uid === USER && (st.mode & 0o6002) === 0 && md5(p) !== before.md5;
        });
        assert.equal(kept.length, 1, `the finished file kept in a folder of the user's own: ${detail}`);
      }
    });
  }
  for (const c of SET_ID) {
    await t.test(c.name, async () => {
      const s = setUp({folder: 'team'});
      const out = path.join(s.team, CALLS[c.call].outputs[0]);
      put(out, {from: c.call === 'convert' ? oldClip : photo}, c.mode, USER, TEAM);
      const host = await hostFor(c, s, shim, {});
      assert.ok(succeeded(host.answers[0]), `${JSON.stringify(host.answers)}\n${host.log}`);
      const st = fs.statSync(out);
      assert.equal((st.mode & 0o7777).toString(8), (c.mode & 0o777).toString(8));
      assert.equal(st.uid, USER);
    });
  }
});
