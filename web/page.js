// SPDX-License-Identifier: MIT
// The page: takes the picked or dropped files, has the worker convert them one after another,
// and shows each run's messages, its percentage, its records to save and their sound to hear.
'use strict';

const worker = new Worker(URL.createObjectURL(
  new Blob([document.getElementById('worker-source').textContent], { type: 'text/javascript' })));
const results = document.getElementById('results');
const everything = document.getElementById('everything');
const runs = [];    // per file: its element, and its output once converted
let next_to_send = 0;
let zip_address = null;
let worker_failure = null;

// What a console shows of `text` once it is all printed: a carriage return goes back to the
// start of its line, and what follows writes over what was there.
function as_console_shows(text) {
  return text.split('\n').map((printed) => {
    const line = [];
    let column = 0;
    for (const c of printed) {
      if (c === '\r') column = 0;
      else line[column++] = c;
    }
    return line.join('');
  }).join('\n');
}

function add_files(files) {
  for (const file of files) {
    const element = document.createElement('section');
    element.className = 'result';
    element.dataset.name = file.name;
    const heading = document.createElement('h2');
    heading.textContent = file.name;
    const progress = document.createElement('progress');
    progress.max = 100;
    progress.value = 0;
    const messages = document.createElement('pre');
    messages.className = 'messages';
    element.append(heading, progress, messages);
    results.append(element);
    runs.push({ file, element, progress, messages, output: null });
  }
  send_next();
}

// One file at a time, so that the worker's memory holds one run.
function send_next() {
  const waiting = runs.length > next_to_send && runs.slice(0, next_to_send).every((r) => r.ended);
  if (!waiting) return;
  const index = next_to_send++;
  if (worker_failure === null) {
    worker.postMessage({ index, file: runs[index].file });
  } else {
    end_unrun(runs[index]);
    send_next();
  }
}

function end_unrun(run) {
  run.messages.textContent = worker_failure;
  run.ended = true;
  run.element.dataset.status = '1';
}

function link(class_name, name, blob, text) {
  const a = document.createElement('a');
  a.className = class_name;
  a.download = name;
  a.href = URL.createObjectURL(blob);
  a.textContent = text;
  return a;
}

// The zip of every output, under the names they have; a name that came twice gets a number, as a
// browser's downloads do.
function update_zip() {
  const converted = runs.filter((r) => r.output !== null);
  if (converted.length < 2) return;
  const entries = {};
  for (const { output } of converted) {
    let name = output.name;
    for (let n = 2; name in entries; ++n) name = output.name.replace(/(\.[^.]*)?$/, ` (${n})$1`);
    // Records do not compress. Made on Unix, mode 644: an entry said to come from MS-DOS has its
    // UTF-8 name read as the old code page by Info-ZIP's unzip, whatever its UTF-8 flag says.
    entries[name] = [output.bytes, { level: 0, os: 3, attrs: (0o100644 << 16) >>> 0 }];
  }
  if (zip_address !== null) URL.revokeObjectURL(zip_address);
  const a = link('download-all', 'tunskel-records.zip',
    new Blob([fflate.zipSync(entries)], { type: 'application/zip' }),
    `Save all ${converted.length} record files as one zip`);
  zip_address = a.href;
  everything.replaceChildren(a);
}

worker.onmessage = (event) => {
  const reply = event.data;
  const run = runs[reply.index];
  if (reply.kind === 'progress') {
    run.progress.value = reply.percent;
    return;
  }
  run.messages.textContent = as_console_shows(reply.messages);
  if (reply.status === 0 && reply.output !== null) {
    run.progress.value = 100;
    run.output = reply.output;
    const records = new Blob([reply.output.bytes], { type: 'application/octet-stream' });
    const links = document.createElement('p');
    links.append(link('download', reply.output.name, records, `Save ${reply.output.name}`));
    run.element.append(links);
    if (reply.sound !== null) {
      const audio = document.createElement('audio');
      audio.controls = true;
      audio.src = URL.createObjectURL(new Blob([reply.sound.bytes], { type: 'audio/wav' }));
      run.element.append(audio);
    }
  }
  run.ended = true;
  run.element.dataset.status = String(reply.status === 0 ? 0 : 1);
  update_zip();
  send_next();
};

// A worker that cannot run at all (a browser without WebAssembly, say) ends every file.
worker.onerror = (event) => {
  worker_failure = `This browser cannot run the converter: ${event.message}\n` +
    'Open this page in a current Chromium, Edge, Firefox or Safari, or use the tunskel ' +
    'programs for Linux or Windows.\n';
  for (const run of runs.slice(0, next_to_send).filter((r) => !r.ended)) end_unrun(run);
  send_next();
};

document.getElementById('wav-files').addEventListener('change', (event) => {
  add_files(Array.from(event.target.files));
  event.target.value = '';
});
// A drop anywhere on the page picks its files, and the browser does not open them instead.
document.addEventListener('dragover', (event) => event.preventDefault());
document.addEventListener('drop', (event) => {
  event.preventDefault();
  add_files(Array.from(event.dataTransfer.files));
});
