// SPDX-License-Identifier: MIT
// The page's worker: converts the picked files one after another off the page's own thread, and
// decodes each result so that it can be heard. Each run is a new instance of the program, so no
// run sees another's files; the picked file is read where it is, never copied whole.
// make_page.js puts the two programs' loaders and their WebAssembly (`embedded_wasm`) before it.
'use strict';

const no_memory = 'Not enough memory!\n\n';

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

// Runs `program` on `name` in a folder of its own, where `place` has put the input. `on_byte`
// gets every byte the program prints as it prints it. Gives the exit status and the files the
// run left beside the input (its output, after a complete run).
async function run_program(program, name, place, on_byte) {
  const compiled = await program.compiled;
  // An instance that cannot be made (memory refused) or that aborts fails the run.
  let fail;
  const failed = new Promise((_, reject) => { fail = reject; });
  const instance = await Promise.race([failed, program.loader({
    thisProgram: program.name,
    stdout: on_byte,
    stderr: on_byte,
    print: () => {},
    printErr: () => {},
    onAbort: (what) => fail(new Error(String(what))),
    instantiateWasm(imports, receive) {
      WebAssembly.instantiate(compiled, imports).then((made) => receive(made), fail);
      return {};
    },
  })]);
  const fs = instance.FS;
  fs.mkdir('/run');
  place(fs);
  fs.chdir('/run');
  const status = instance.callMain([name]);
  const left = {};
  for (const entry of fs.readdir('/run')) {
    if (entry !== '.' && entry !== '..' && entry !== name) left[entry] = fs.readFile('/run/' + entry);
  }
  return { status, left };
}

// The one file a complete run left: its name and bytes.
function only_output(left) {
  const names = Object.keys(left);
  return names.length === 1 ? { name: names[0], bytes: left[names[0]] } : null;
}

// False for a picked file that the browser can no longer read from its start (removed or changed
// since it was picked; the engines name that differently).
function still_there(file) {
  try {
    new FileReaderSync().readAsArrayBuffer(file.slice(0, 1));
    return true;
  } catch (error) {
    return false;
  }
}

// A read of the picked file that the browser refuses (the file changed or went since it was
// picked) is a read error to the program, which then says what the native program says.
function reads_fail_as_errors(fs) {
  const operations = fs.filesystems.WORKERFS.stream_ops;
  if (operations.tunskel_read) return;
  operations.tunskel_read = operations.read;
  operations.read = function read(...args) {
    try {
      return operations.tunskel_read.apply(this, args);
    } catch (error) {
      if (error instanceof fs.ErrnoError) throw error;
      throw new fs.ErrnoError(29); // EIO
    }
  };
}

function is_out_of_memory(error) {
  return error instanceof RangeError || /out of memory|OOM|allocation failed/i.test(String(error));
}

async function convert(index, file) {
  const printed = [];
  let line = [];
  const on_byte = (byte) => {
    if (byte === null) return;
    printed.push(byte);
    // A percentage ends with a carriage return.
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
  const result = { kind: 'done', index, status: 1, messages: '', output: null, sound: null };
  try {
    // A picked file that cannot be read by now is no input at all, as a removed file is to the
    // native program: it says "Can't open infile!" itself.
    const there = still_there(file);
    const converted = await run_program(programs.converter, file.name, (fs) => {
      if (!there) return;
      fs.mkdir('/picked');
      fs.mount(fs.filesystems.WORKERFS, { blobs: [{ name: file.name, data: file }] }, '/picked');
      reads_fail_as_errors(fs);
      fs.symlink('/picked/' + file.name, '/run/' + file.name);
    }, on_byte);
    result.status = converted.status;
    const output = converted.status === 0 ? only_output(converted.left) : null;
    if (output !== null) {
      const decoded = await run_program(programs.decoder, output.name, (fs) => {
        fs.writeFile('/run/' + output.name, output.bytes);
      }, () => {});
      result.output = output;
      result.sound = decoded.status === 0 ? only_output(decoded.left) : null;
    }
  } catch (error) {
    result.status = 1;
    result.output = result.sound = null;
    const message = is_out_of_memory(error) ? no_memory : String(error) + '\n\n';
    printed.push(...new TextEncoder().encode(message));
  }
  result.messages = new TextDecoder().decode(new Uint8Array(printed));
  const transfer = [result.output, result.sound].filter((f) => f !== null).map((f) => f.bytes.buffer);
  postMessage(result, transfer);
}

// The page sends one file at a time and the next once this one is done; a queue keeps them in
// order all the same.
let queue = Promise.resolve();
onmessage = (event) => {
  const { index, file } = event.data;
  queue = queue.then(() => convert(index, file));
};
