// SPDX-License-Identifier: MIT
// Makes the one self-contained page: the template with its style, the zip library, the page's
// script, and the worker (the two programs' loaders and WebAssembly, then worker.js), under a
// Content-Security-Policy that lets exactly these run and nothing be fetched. The programs' texts
// come from MESSAGES_CPP (src/core/messages.cpp), so that the page keeps no copy of its own.
//   node make_page.js PAGE.html VERSION PROGRAMS_FOLDER FFLATE_UMD_JS MESSAGES_CPP
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const [page_file, version, programs, zip_library, messages_source] = process.argv.slice(2);
const here = __dirname;
const read = (file) => fs.readFileSync(file, 'utf8');
const base64 = (file) => fs.readFileSync(file).toString('base64');

// Text inside a script or style element ends it, or changes how it is read, at these.
function inline(text, what) {
  if (/<\/(script|style)|<!--/i.test(text)) throw new Error(`${what} cannot be put inline`);
  return text;
}

// Each `const char NAME[] = "TEXT";` of the programs' texts, its literals joined as C joins them.
function programs_messages(source) {
  const messages = {};
  const definition = /^const char (\w+)\[\] =((?:\s*"(?:[^"\\\n]|\\.)*")+);/gm;
  for (const [, name, literals] of source.matchAll(definition))
    messages[name] = literals.match(/"(?:[^"\\\n]|\\.)*"/g).map((l) => JSON.parse(l)).join('');
  if (Object.keys(messages).length === 0) throw new Error(`no texts in ${messages_source}`);
  return `const messages = ${JSON.stringify(messages)};`;
}
const messages = programs_messages(read(messages_source));

const worker = inline([
  `const embedded_wasm = { converter: '${base64(path.join(programs, 'tunskel.wasm'))}', ` +
    `decoder: '${base64(path.join(programs, 'tunskel-decode.wasm'))}' };`,
  read(path.join(programs, 'tunskel.js')),
  read(path.join(programs, 'tunskel-decode.js')),
  messages,
  read(path.join(here, 'worker.js')),
].join('\n'), 'the worker');
const parts = {
  VERSION: version,
  STYLE: inline(read(path.join(here, 'page.css')), 'the style'),
  WORKER: worker,
  ZIP: inline(read(zip_library), 'the zip library'),
  // After its 'use strict', which only holds as the script's first statement.
  PAGE: inline(read(path.join(here, 'page.js')).replace("'use strict';\n", (strict) =>
    `${strict}${messages}\n`), 'the page script'),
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
