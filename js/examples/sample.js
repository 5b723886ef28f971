'use strict';
// Loads the engine as the shell does and shows two of its answers: the
// application information (through the pool and a callback) and a settings
// round trip (setUiConfig, then getUiConfig, then the file on disk).
const fs = require('node:fs');
const path = require('node:path');
const {modulePath, encode, decode} = require('../support/lathe');

const editor = require(modulePath);
const show = (title, value) => console.log(`${title}:\n${JSON.stringify(value, null, 2)}\n`);

editor.getApplicationInfo(encode('GetApplicationInfoRequest'), (bytes) => {
  show('getApplicationInfo (callback)', decode('GetApplicationInfoResponse', bytes));

  const ui = {
    directory_config: {last_convert_output: '/videos/converted'},
    transcode_config: {output_stereo_layout: 'STEREO_MODE_LEFT_RIGHT', codec: 'VIDEO_CODEC_ID_H264'},
  };
  show('setUiConfig', decode('SetUiConfigResponse',
                             editor.setUiConfig(encode('SetUiConfigRequest', {ui_config: ui}))));
  show('getUiConfig', decode('GetUiConfigResponse', editor.getUiConfig(new Uint8Array(0))));

  const appData = process.env.XDG_CONFIG_HOME || path.join(process.env.HOME, '.config');
  const file = path.join(appData, 'DIOPTRA Lathe', 'lathe.config');
  // The store writes half a second after the last change.
  setTimeout(() => {
    const mode = (fs.statSync(file).mode & 0o777).toString(8);
    show(`${file} (mode ${mode})`, decode('LatheConfig', fs.readFileSync(file)));
  }, 1000);
});
console.log('getApplicationInfo returned at once:',
            JSON.stringify(decode('GetApplicationInfoResponse',
                                  editor.getApplicationInfo(encode('GetApplicationInfoRequest')))), '\n');
