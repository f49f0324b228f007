// SPDX-License-Identifier: MIT
// Makes the one self-contained page: the template with its style, the zip library, the page's
// script, and the worker (the two programs' loaders and WebAssembly, then worker.js), under a
// Content-Security-Policy that lets exactly these run and nothing be fetched.
//   node make_page.js PAGE.html VERSION PROGRAMS_FOLDER FFLATE_UMD_JS
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const [page_file, version, programs, zip_library] = process.argv.slice(2);
const here = __dirname;
const read = (file) => fs.readFileSync(file, 'utf8');
const base64 = (file) => fs.readFileSync(file).toString('base64');

// Text inside a script or style element ends it, or changes how it is read, at these.
function inline(text, what) {
  if (/<\/(script|style)|<!--/i.test(text)) throw new Error(`${what} cannot be put inline`);
  return text;
}

const worker = inline([
  `const embedded_wasm = { converter: '${base64(path.join(programs, 'tunskel.wasm'))}', ` +
    `decoder: '${base64(path.join(programs, 'tunskel-decode.wasm'))}' };`,
  read(path.join(programs, 'tunskel.js')),
  read(path.join(programs, 'tunskel-decode.js')),
  read(path.join(here, 'worker.js')),
].join('\n'), 'the worker');
const parts = {
  VERSION: version,
  STYLE: inline(read(path.join(here, 'page.css')), 'the style'),
  WORKER: worker,
  ZIP: inline(read(zip_library), 'the zip library'),
  PAGE: inline(read(path.join(here, 'page.js')), 'the page script'),
};

const hash = (text) => `'sha256-${crypto.createHash('sha256').update(text, 'utf8').digest('base64')}'`;
// The worker inherits the policy: it runs WebAssembly, and reads the picked files, which need no
// request. Saved and played results are blob: addresses the page makes.
parts.POLICY = [
  "default-src 'none'",
  `script-src ${hash(parts.ZIP)} ${hash(parts.PAGE)} 'wasm-unsafe-eval'`,
  `style-src ${hash(parts.STYLE)}`,
  'worker-src blob:',
  'media-src blob:',
  'img-src data:',
  "base-uri 'none'",
  "form-action 'none'",
].join('; ');

const page = read(path.join(here, 'page.html')).replace(/@([A-Z]+)@/g, (all, name) => {
  if (!(name in parts)) throw new Error(`page.html names no part ${all}`);
  return parts[name];
});
fs.writeFileSync(page_file, page);
