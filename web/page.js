// SPDX-License-Identifier: MIT
// The page: takes the picked or dropped files and folders, has the worker run them one after
// another, reads the picked files for it, and shows each file as a row: its state, its
// percentage, its output to save, its sound to hear, and the program's messages on demand.
'use strict';

const results = document.getElementById('results');
const summary = document.getElementById('summary');
const count = document.getElementById('count');
const everything = document.getElementById('everything');
const stop = document.getElementById('stop');
const player = document.getElementById('player');
const announce = document.getElementById('announce');
const worker_source = URL.createObjectURL(
  new Blob([document.getElementById('worker-source').textContent], { type: 'text/javascript' }));
const runs = [];   // per file, in the order picked
const counted = { converted: 0, decoded: 0, refused: 0, stopped: 0 };
let next_to_send = 0;
let running = null; // the run the worker has now
let worker = null;
let worker_failure = null;
let zip = { address: null, outputs: -1 };
let heard = null; // the run whose sound the player has: two files picked may have one name

// What to do about each refusal, as the README's table of them says.
const resave =
  "[ -e 'odd-plain.wav' ] || sox 'odd.wav' -e signed-integer -b 16 -c 1 'odd-plain.wav'";
const plainly = 're-save it plainly with sox beside it, under a name of its own, which can then ' +
  'be converted';
const not_wav = 'it is not a WAV file at all (it does not start RIFF...WAVE); if it holds sound ' +
  'of another kind (an MP3), ffmpeg re-saves it as WAV beside it, which can then be converted: ' +
  "ffmpeg -n -i 'odd.wav' -ac 1 -c:a pcm_s16le 'odd-plain.wav' (sox takes a file's kind from " +
  "its extension, and Debian's reads no MP3 without libsox-fmt-mp3)";
const other_name = 'give another output name or folder (-o FOLDER to a batch)';
// A closing message as the page shows it, without the blank line after it.
const without_blank_line = (text) => text.replace(/\n+$/, '');
const advice_for = {
  [without_blank_line(messages.cant_open)]: 'it is not there: check the name; an input without an extension gets ' +
    '.WAV appended (SONG opens SONG.WAV). Or the user running the conversion may not read it: ' +
    'give that user the right to read it, or convert it as its owner. Or it is no regular file ' +
    "of the user's own (a FIFO, or a link planted in a shared folder): convert a copy of what " +
    'it holds',
  [without_blank_line(messages.same_file_message)]:
    "its output's name leads to the input (a link): give another output name, or -o FOLDER to " +
    'a batch',
  [without_blank_line(messages.cant_create)]: 'the user running the conversion may not make files in this ' +
    'folder: give that user the right to write in it, or give another output folder (-o ' +
    "FOLDER to a batch). Or the output's name holds a WAV file, which is never written over: " +
    `move that file away, or ${other_name}. Or the user running the conversion may not write ` +
    `this earlier output: give that user the right to write it, or ${other_name}. Otherwise ` +
    'give another output name or folder',
  [without_blank_line(messages.cant_read_header)]: `the file is cut short: make or copy it again. Or ${not_wav}`,
  [without_blank_line(messages.unknown_format)]: `${plainly}: ${resave}. Or ${not_wav}`,
  [without_blank_line(messages.not_pcm)]: `${plainly}: ${resave}`,
  [without_blank_line(messages.bad_bits)]: `${plainly}: ${resave}`,
  [without_blank_line(messages.bad_channels)]: `${plainly}: ${resave}`,
  [without_blank_line(messages.bad_rate)]: 're-save it at 8000 Hz with sox beside ' +
    "it, under a name of its own, which can then be converted: [ -e 'odd-plain.wav' ] || sox " +
    "'odd.wav' -r 8000 -e signed-integer -b 16 'odd-plain.wav'",
  [without_blank_line(messages.wrong_size)]: 'the file is damaged: re-save what it holds with sox beside it, ' +
    `under a name of its own, which can then be converted: ${resave}`,
  [without_blank_line(messages.cant_read_input)]: 'check the disk or the network share',
  [without_blank_line(messages.cant_write_output)]: 'make room and run again',
  [without_blank_line(messages.no_memory)]: 'close other programs and run again',
  'Another input gives the same output!': 'rename or move one of them and run again',
};
const shared_output = 'Another input gives the same output!';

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

// The name the converter gives the output of `name`, as the programs derive it.
function output_name(name, extension) {
  const dot = name.lastIndexOf('.');
  return (dot > 0 ? name.slice(0, dot) : name) + extension;
}

const is_records = (name) => /\.gsm$/i.test(name);
const running_word = (run) => (is_records(run.file.name) ? 'Decoding' : 'Converting');
const is_wav = (name) => /\.wav$/i.test(name);

function element(tag, class_name, text) {
  const made = document.createElement(tag);
  if (class_name) made.className = class_name;
  if (text !== undefined) made.textContent = text;
  return made;
}

function make_row(run) {
  const row = element('li', 'result');
  row.dataset.name = run.path;
  run.row = row;
  run.state = element('span', 'state');
  run.progress = element('progress');
  run.progress.max = 100;
  run.progress.value = 0;
  run.progress.hidden = true;
  run.progress.setAttribute('aria-label', run.path);
  run.actions = element('span', 'actions');
  const details = element('details');
  details.append(element('summary', '', 'Messages'));
  run.messages = element('pre', 'messages');
  details.append(run.messages);
  row.append(element('span', 'name', run.path), run.state, run.progress, run.actions, details);
  set_state(run, 'waiting', 'Waiting');
  return row;
}

function set_state(run, state, text) {
  run.row.dataset.state = state;
  run.state.textContent = text;
}

// `files` are [file, path] pairs; `folder` says they come from a folder, whose outputs the zip
// holds under their paths there, with the inputs that would give one output refused, as the
// batch does with a tree.
function add_files(files, folder) {
  const added = files.map(([file, path]) =>
    ({ file, path, size: file.size, dir: '', output: null, ended: false }));
  if (folder) {
    added.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
    const claims = new Map();
    for (const run of added) {
      run.dir = run.path.slice(0, run.path.lastIndexOf('/') + 1);
      // Folded, as the zip may be unpacked where names are.
      const key = (run.dir + output_name(run.file.name, '.GSM')).toLowerCase();
      claims.set(key, (claims.get(key) || 0) + 1);
      run.claim = key;
    }
    for (const run of added) run.clash = claims.get(run.claim) > 1;
  }
  const rows = document.createDocumentFragment();
  for (const run of added) {
    rows.append(make_row(run));
    run.index = runs.length;
    runs.push(run);
  }
  results.append(rows);
  summary.hidden = false;
  for (const run of added) if (run.clash) end_run(run, 1, `${shared_output}\n\n`);
  show_count();
  send_next();
}

// One file at a time, so that the worker's memory holds one run.
async function send_next() {
  if (running !== null) return;
  while (next_to_send < runs.length && runs[next_to_send].ended) ++next_to_send;
  if (next_to_send === runs.length) return show_count();
  const run = runs[next_to_send++];
  if (worker_failure !== null) {
    end_run(run, 1, worker_failure);
    return send_next();
  }
  running = run;
  set_state(run, 'running', running_word(run));
  run.progress.hidden = false;
  show_count();
  // A picked file that cannot be read by now from its first byte to its last as it was picked
  // (removed or cut short since) is no input at all: the program says so itself, as the native
  // one does of a missing file. Engines differ in how they fail such a read: an error, no bytes
  // (Chromium, of a removed file), or the bytes up to its new end (Firefox).
  const there = await still_whole(run.file, run.size);
  if (running !== run) return; // stopped meanwhile
  start_worker().postMessage({ kind: 'run', index: run.index,
    program: is_records(run.file.name) ? 'decoder' : 'converter', file: run.file, size: run.size,
    there });
}

async function still_whole(file, size) {
  if (size === 0) return (await read(file, 0, 0)) !== null;
  for (const at of [0, size - 1]) {
    const byte = await read(file, at, at + 1);
    if (byte === null || byte.byteLength !== 1) return false;
  }
  return true;
}

// Bytes `start` to `end` of `file`, or null if the browser refuses to read them.
async function read(file, start, end) {
  try {
    return await file.slice(start, end).arrayBuffer();
  } catch (error) {
    return null;
  }
}

function start_worker() {
  if (worker !== null) return worker;
  worker = new Worker(worker_source);
  worker.onmessage = (event) => on_reply(event.data);
  // A worker that cannot run at all (a browser without WebAssembly, say) ends every file.
  worker.onerror = (event) => {
    worker_failure = `This browser cannot run the converter: ${event.message}\n` +
      'Open this page in a current Chromium, Edge, Firefox or Safari (with JavaScript and ' +
      'WebAssembly allowed), or use the tunskel programs for Linux or Windows.\n';
    stop_worker();
    if (running !== null) {
      const run = running;
      running = null;
      end_run(run, 1, worker_failure);
    }
    send_next();
  };
  return worker;
}

function stop_worker() {
  if (worker !== null) worker.terminate();
  worker = null;
}

async function on_reply(reply) {
  const run = runs[reply.index];
  if (run !== running) return; // a stopped run's last words
  if (reply.kind === 'read') {
    const bytes = await read(run.file, reply.start, reply.end);
    if (worker !== null && run === running) {
      worker.postMessage({ kind: 'bytes', request: reply.request, bytes },
        bytes === null ? [] : [bytes]);
    }
  } else if (reply.kind === 'progress') {
    run.progress.value = reply.percent;
    set_state(run, 'running', `${running_word(run)} ${reply.percent}%`);
  } else {
    running = null;
    end_run(run, reply.status, reply.messages, reply.output, reply.sound);
    send_next();
  }
}

function save_link(name, blob) {
  const a = element('a', 'download', 'Save');
  a.download = name;
  a.href = URL.createObjectURL(blob);
  a.setAttribute('aria-label', `Save ${name}`);
  return a;
}

function play_button(run) {
  const button = element('button', 'play', 'Play');
  button.type = 'button';
  button.setAttribute('aria-label', `Play ${run.path}`);
  button.addEventListener('click', () => {
    if (heard !== run) {
      heard = run;
      player.src = run.sound;
      player.setAttribute('aria-label', `Sound of ${run.path}`);
    }
    player.hidden = false;
    if (player.paused) player.play().catch(() => {});
    else player.pause();
  });
  return button;
}

// The closing message of what a run printed: its last line that says anything.
function closing_message(messages) {
  const lines = messages.split('\n').filter((line) => line.trim() !== '');
  return lines.length === 0 ? '' : lines[lines.length - 1];
}

function end_run(run, status, messages, output = null, sound = null) {
  run.ended = true;
  run.messages.textContent = as_console_shows(messages);
  run.progress.hidden = true;
  run.row.dataset.status = String(status === 0 ? 0 : 1);
  const closing = closing_message(run.messages.textContent);
  let said;
  if (status === 0 && (output !== null || sound !== null)) {
    const decoding = output === null;
    counted[decoding ? 'decoded' : 'converted'] += 1;
    said = decoding ? 'Decoded' : 'Converted';
    set_state(run, 'done', said);
    if (output !== null) {
      run.output = output;
      run.actions.append(save_link(output.name,
        new Blob([output.bytes], { type: 'application/octet-stream' })));
    } else {
      run.actions.append(save_link(sound.name, new Blob([sound.bytes], { type: 'audio/wav' })));
    }
    if (sound !== null) {
      run.sound = URL.createObjectURL(new Blob([sound.bytes], { type: 'audio/wav' }));
      run.actions.append(play_button(run));
    }
  } else {
    counted.refused += 1;
    said = `Refused: ${closing}`;
    set_state(run, 'refused', said);
    const advice = advice_for[closing];
    if (advice !== undefined) run.row.append(element('p', 'advice', `What to do: ${advice}`));
  }
  announce.textContent = `${run.path}: ${said}`;
  show_count();
}

function stop_all() {
  stop_worker();
  const stopped = running;
  running = null;
  for (const run of runs) {
    if (run.ended) continue;
    run.ended = true;
    counted.stopped += 1;
    run.progress.hidden = true;
    run.row.dataset.status = '1';
    set_state(run, 'stopped', 'Stopped');
    run.messages.textContent = run === stopped ? 'Stopped while it ran: nothing of it was kept.\n'
      : 'Stopped before it ran.\n';
  }
  announce.textContent = 'Stopped.';
  show_count();
}

// The count line: what happened to every file so far, and the zip of the outputs.
function show_count() {
  const ended = counted.converted + counted.decoded + counted.refused + counted.stopped;
  const waiting = runs.length - ended - (running === null ? 0 : 1);
  const parts = [`${counted.converted} converted`];
  if (counted.decoded > 0) parts.push(`${counted.decoded} decoded`);
  parts.push(`${counted.refused} refused`);
  if (counted.stopped > 0) parts.push(`${counted.stopped} stopped`);
  if (running !== null) parts.push('1 running');
  parts.push(`${waiting} waiting`);
  count.textContent = `${runs.length} ${runs.length === 1 ? 'file' : 'files'}: ${parts.join(', ')}.`;
  stop.hidden = running === null && waiting === 0;
  show_zip_link();
}

// The zip's link, made once and kept, so that a keyboard's focus stays on it as files end.
const zip_link = element('a', 'download-all');
zip_link.download = 'tunskel-records.zip';
zip_link.href = '#';
// Made when asked for, of the outputs there are then: zipping at every ending would copy every
// output again and again.
zip_link.addEventListener('click', () => {
  if (zip.outputs !== counted.converted) {
    if (zip.address !== null) URL.revokeObjectURL(zip.address);
    zip = { address: URL.createObjectURL(make_zip()), outputs: counted.converted };
  }
  zip_link.href = zip.address;
});
const zip_left_out = document.createTextNode('');

function show_zip_link() {
  const converted = counted.converted;
  if (converted < 2) return everything.replaceChildren();
  zip_link.textContent = `Save the ${converted} record files as one zip`;
  const left_out = runs.length - converted;
  zip_left_out.textContent = left_out === 0 ? '' :
    ` (the ${left_out} other ${left_out === 1 ? 'file is' : 'files are'} not in it)`;
  if (!everything.firstChild) everything.append(zip_link, zip_left_out);
}

// The zip of every conversion's output, under the names they have (a folder's under their paths
// in it); a name that came twice gets a number, as a browser's downloads do.
function make_zip() {
  const entries = {};
  for (const { output, dir } of runs) {
    if (output === null) continue;
    const wanted = dir + output.name;
    let name = wanted;
    for (let n = 2; name in entries; ++n) name = wanted.replace(/(\.[^./]*)?$/, ` (${n})$1`);
    // Records do not compress. Made on Unix, mode 644: an entry said to come from MS-DOS has its
    // UTF-8 name read as the old code page by Info-ZIP's unzip, whatever its UTF-8 flag says.
    entries[name] = [output.bytes, { level: 0, os: 3, attrs: (0o100644 << 16) >>> 0 }];
  }
  return new Blob([fflate.zipSync(entries)], { type: 'application/zip' });
}

// Every file in a dropped folder, with its path from the folder's parent.
async function files_in(entry, into) {
  if (entry.isFile) {
    const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
    into.push([file, entry.fullPath.replace(/^\//, '')]);
    return;
  }
  const reader = entry.createReader();
  for (;;) {
    const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
    if (batch.length === 0) return;
    for (const inner of batch) await files_in(inner, into);
  }
}

stop.addEventListener('click', stop_all);
document.getElementById('wav-files').addEventListener('change', (event) => {
  add_files(Array.from(event.target.files, (f) => [f, f.name]), false);
  event.target.value = '';
});
document.getElementById('wav-folder').addEventListener('change', (event) => {
  const files = Array.from(event.target.files, (f) => [f, f.webkitRelativePath || f.name]);
  add_files(files.filter(([, path]) => is_wav(path)), true);
  event.target.value = '';
});
// A drop anywhere on the page picks its files and folders, and the browser does not open them
// instead. Each dropped folder is one tree, as a picked folder is.
document.addEventListener('dragover', (event) => event.preventDefault());
document.addEventListener('drop', async (event) => {
  event.preventDefault();
  const items = Array.from(event.dataTransfer.items || [], (item) =>
    [item.webkitGetAsEntry ? item.webkitGetAsEntry() : null, item.getAsFile()]);
  const files = [];
  for (const [entry, file] of items) {
    if (entry && entry.isDirectory) {
      const found = [];
      await files_in(entry, found);
      add_files(found.filter(([, path]) => is_wav(path)), true);
    } else if (file) {
      files.push([file, file.name]);
    }
  }
  if (files.length > 0) add_files(files, false);
});
