// SPDX-License-Identifier: MIT
// The page's worker: runs the converter or the decoder on one picked file at a time, off the
// page's own thread, and decodes each conversion's records so that they can be heard. Each run is
// a new instance of its program, so no run sees another's files. The picked file is read by the
// page a block at a time (a worker of a page opened from disk may read no file at all), never
// copied whole. make_page.js puts the two programs' loaders and WebAssembly (`embedded_wasm`),
// and their texts (`messages`), before this.
'use strict';

function bytes_of_base64(text) {
  const chars = atob(text);
  const bytes = new Uint8Array(chars.length);
  for (let i = 0; i < chars.length; ++i) bytes[i] = chars.charCodeAt(i);
  return bytes;
}

// Compiled once; every run instantiates them anew.
const programs = {
  converter: {
    name: 'tunskel',
    loader: tunskel_program,
    compiled: WebAssembly.compile(bytes_of_base64(embedded_wasm.converter)),
  },
  decoder: {
    name: 'tunskel-decode',
    loader: tunskel_decode_program,
    compiled: WebAssembly.compile(bytes_of_base64(embedded_wasm.decoder)),
  },
};

// The page's answers to this worker's reads, by request number.
const answers = new Map();
let next_request = 0;

// Asks the page for bytes `start` to `end` of the picked file of run `index`: an ArrayBuffer, or
// null if the browser refused to read them.
function read_from_page(index, start, end) {
  const request = next_request++;
  return new Promise((resolve) => {
    answers.set(request, resolve);
    postMessage({ kind: 'read', index, request, start, end });
  });
}

// Runs `program` on `name` in a folder of its own, where `place` has put the input. `on_byte`
// gets every byte the program prints as it prints it; `picked` is the run's picked file, read
// through the page, or null for an input the worker wrote itself. Gives the exit status and the
// files the run left beside the input.
async function run_program(program, name, place, on_byte, picked) {
  const compiled = await program.compiled;
  // The run ends when main says so (a run that waited for its input returns from emscripten's
  // call long before it is done), when it exits on its own, or when it cannot go on.
  let end;
  let fail;
  const ended = new Promise((resolve, reject) => { end = resolve; fail = reject; });
  let reading = false;
  const config = {
    thisProgram: program.name,
    stdout: on_byte,
    stderr: on_byte,
    print: () => {},
    printErr: () => {},
    onAbort: (what) => fail(new Error(String(what))),
    // emscripten's own call of main exits with a meaningless status while the run waits for a
    // read; every other exit is the run's.
    quit: (status, thrown) => {
      if (!reading) end(status);
      throw thrown;
    },
    main_ended: (status) => end(status),
    reads_through_page: () => picked !== null,
    // Still reading until the await is over, whatever the read found: emscripten's own call of
    // main returns, and exits, before then.
    async read_picked(fd, to, size) {
      reading = true;
      const got = await read_block(config, picked, fd, to, size);
      reading = false;
      return got;
    },
    instantiateWasm(imports, receive) {
      WebAssembly.instantiate(compiled, imports).then((made) => receive(made), fail);
      return {};
    },
  };
  const instance = await Promise.race([ended, program.loader(config)]);
  const fs = instance.FS;
  fs.mkdir('/run');
  place(fs);
  fs.chdir('/run');
  try {
    instance.callMain([name]);
  } catch (error) {
    fail(error);
  }
  const status = await ended;
  const left = {};
  for (const entry of fs.readdir('/run')) {
    if (entry !== '.' && entry !== '..' && entry !== name) left[entry] = fs.readFile('/run/' + entry);
  }
  return { status, left };
}

// Reads the next block of the picked file into the program's memory at `to`: the bytes it put
// there, 0 at the end, -1 for a read the browser refused.
async function read_block(instance, picked, fd, to, size) {
  try {
    const stream = instance.FS.getStream(fd);
    const start = stream.position;
    const end = Math.min(picked.size, start + size);
    if (start >= end) return 0;
    const bytes = await read_from_page(picked.index, start, end);
    if (bytes === null || bytes.byteLength !== end - start) return -1;
    instance.HEAPU8.set(new Uint8Array(bytes), to);
    stream.position = end;
    return end - start;
  } catch (error) {
    return -1;
  }
}

// Puts the picked file where the program is run, read-only, as the name it was picked as and
// with the size it had then. A file that was gone by the time the page looked is not put there:
// to the program it does not exist.
function place_picked(file, size, there) {
  return (fs) => {
    if (!there) return;
    fs.mkdir('/picked');
    fs.mount(fs.filesystems.WORKERFS, { blobs: [{ name: file.name, data: file }] }, '/picked');
    fs.lookupPath('/picked/' + file.name).node.size = size;
    fs.symlink('/picked/' + file.name, '/run/' + file.name);
  };
}

// The one file a complete run left: its name and bytes.
function only_output(left) {
  const names = Object.keys(left);
  return names.length === 1 ? { name: names[0], bytes: left[names[0]] } : null;
}

function is_out_of_memory(error) {
  return error instanceof RangeError || /out of memory|OOM|allocation failed/i.test(String(error));
}

// What the program prints, with each percentage (which ends with a carriage return) told to the
// page as it comes.
function printed_by(index) {
  const printed = [];
  let line = [];
  const on_byte = (byte) => {
    if (byte === null) return;
    printed.push(byte);
    if (byte === 13) {
      const percent = /^ *(\d+)%$/.exec(String.fromCharCode(...line));
      if (percent) postMessage({ kind: 'progress', index, percent: Number(percent[1]) });
      line = [];
    } else if (byte === 10) {
      line = [];
    } else if (line.length < 16) {
      line.push(byte);
    }
  };
  return { printed, on_byte };
}

// Converts a WAV file (and decodes the records for hearing), or decodes a records file.
async function run(index, kind, file, size, there) {
  const { printed, on_byte } = printed_by(index);
  const result = { kind: 'done', index, status: 1, messages: '', output: null, sound: null };
  const picked = { index, size };
  try {
    const first = await run_program(programs[kind], file.name, place_picked(file, size, there), on_byte,
      picked);
    result.status = first.status;
    const output = first.status === 0 ? only_output(first.left) : null;
    if (output !== null && kind === 'decoder') {
      result.sound = output;
    } else if (output !== null) {
      const decoded = await run_program(programs.decoder, output.name, (fs) => {
        fs.writeFile('/run/' + output.name, output.bytes);
      }, () => {}, null);
      result.output = output;
      result.sound = decoded.status === 0 ? only_output(decoded.left) : null;
    }
  } catch (error) {
    result.status = 1;
    result.output = result.sound = null;
    const message = is_out_of_memory(error) ? messages.no_memory : String(error) + '\n\n';
    printed.push(...new TextEncoder().encode(message));
  }
  result.messages = new TextDecoder().decode(new Uint8Array(printed));
  const transfer = [result.output, result.sound].filter((f) => f !== null).map((f) => f.bytes.buffer);
  postMessage(result, transfer);
}

// An exit thrown while the run resumed after a read ends the run as exit means to; it is no
// error of the worker's.
addEventListener('unhandledrejection', (event) => {
  if (event.reason && event.reason.name === 'ExitStatus') event.preventDefault();
});

// The page sends one file at a time and the next once this one is done; a queue keeps them in
// order all the same. Answers to reads go straight to the run that waits for them.
let queue = Promise.resolve();
onmessage = (event) => {
  const message = event.data;
  if (message.kind === 'bytes') {
    const answer = answers.get(message.request);
    answers.delete(message.request);
    answer(message.bytes);
    return;
  }
  const { index, program, file, size, there } = message;
  queue = queue.then(() => run(index, program, file, size, there));
};
