# SPDX-License-Identifier: MIT
"""The web page in one browser engine, opened from disk, judged by the native programs.

Every file the page converts must give the messages, exit status and records that the native
converter gives on the same name, and the sound it plays must be what the native decoder makes
of those records; a records file picked must give what the native decoder gives. Run by
run_web_test.sh, with no network, once for each engine (chromium, webkit, firefox).
    web_page_test.py NATIVE_BUILD PAGE.html OUT_FOLDER ENGINE
"""
import base64
import collections
import functools
import http.server
import io
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile
import zlib

import browsers

NATIVE, PAGE, OUT = (os.path.abspath(a) for a in sys.argv[1:4])
ENGINE = sys.argv[4]
TEMP = tempfile.mkdtemp(prefix="web-test-")
FIXTURES = os.path.join(TEMP, "fixtures")
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


# --- WAV files ---------------------------------------------------------------------------------

def wav_bytes(channels=1, rate=8000, bits=16, data=b"", declared=None, tag=1, before_data=b""):
    """A canonical WAV file; `declared` overrides the data chunk's size, `before_data` is put
    between the format chunk and the data chunk."""
    frame = channels * bits // 8
    fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * frame, frame, bits)
    size = len(data) if declared is None else declared
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + before_data
    body += b"data" + struct.pack("<I", size) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def noise(n, bits, seed):
    """Sound whose loudness changes every 64 samples, so that a sample off by one shows."""
    out = bytearray()
    state = seed * 2654435761 % 2**32 or 1
    i = 0
    while len(out) < n:
        state = (state * 1103515245 + 12345) % 2**31
        loud = (7, 700, 32767)[i // 64 % 3]
        value = state % (2 * loud + 1) - loud
        out += bytes([128 + value // 256]) if bits == 8 else struct.pack("<h", value)
        i += 1
    return bytes(out[:n])


def table():
    """(name, bytes): every input format, a few rates, each odd shape of data, and refusals."""
    cases = []
    seed = 0
    for bits in (8, 16):
        for channels in (1, 2):
            for rate in (8000, 11025, 44100, 48001):
                seed += 1
                frame = channels * bits // 8
                block = (160 * rate + 7999) // 8000
                data = noise((3 * block + 5) * frame, bits, seed)
                cases.append((f"{bits}-bit {channels}ch {rate} Hz.wav",
                              wav_bytes(channels, rate, bits, data)))
            data = noise(401 * channels * bits // 8, bits, seed)
            kind = f"{bits}-bit {channels}ch"
            cases += [
                (f"{kind} short data.wav", wav_bytes(channels, 8000, bits, data, len(data) + 999)),
                (f"{kind} trailing bytes.wav",
                 wav_bytes(channels, 8000, bits, data + b"\x55" * 99, len(data))),
                (f"{kind} chunks first.wav",
                 wav_bytes(channels, 22050, bits, data, before_data=b"LIST\x07\0\0\0listing\0")),
            ]
    cases += [
        ("half frame.wav", wav_bytes(2, 8000, 16, noise(643, 16, 99), 743)),
        ("odd size.wav", wav_bytes(2, 8000, 16, noise(643, 16, 98))),
        ("kept.gsm.wav", wav_bytes(1, 8000, 16, noise(800, 16, 12))),
        ("24-bit.wav", wav_bytes(1, 8000, 24, noise(900, 16, 5))),
        ("float.wav", wav_bytes(1, 8000, 32, noise(800, 16, 6), tag=3)),
        ("four channels.wav", wav_bytes(4, 8000, 16, noise(800, 16, 7))),
        ("slow.wav", wav_bytes(1, 6000, 16, noise(800, 16, 8))),
        ("cut header.wav", wav_bytes(1, 8000, 16)[:30]),
        ("not a wav.wav", b"These are no WAV bytes at all, only some text.\n"),
        ("empty.wav", b""),
        ("not records.GSM", b"RIFF is what a WAV would start with"),
        ("Ünïcödé name ☎.wav", wav_bytes(1, 8000, 16, noise(3200, 16, 9))),
    ]
    return cases


def producers():
    """Files that real programs write: sox, ffmpeg with its LIST chunk, espeak-ng."""
    made = []

    def run(name, command):
        """`command` with the fixture's path in place of {}."""
        path = os.path.join(FIXTURES, name)
        subprocess.run([path if c == "{}" else c for c in command],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        made.append(name)
    run("sox stereo 44k.wav", ["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", "{}",
                               "synth", "1.3", "sine", "300", "sine", "520"])
    run("sox 8-bit 11k.wav", ["sox", "-n", "-r", "11025", "-c", "1", "-b", "8", "{}",
                              "synth", "0.7", "pinknoise"])
    run("sox 24-bit.wav", ["sox", "-n", "-r", "48000", "-c", "1", "-b", "24", "{}",
                           "synth", "0.5", "sine", "440"])
    run("ffmpeg 16k.wav", ["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                           "sine=frequency=700:duration=0.9:sample_rate=16000", "-ac", "2",
                           "-c:a", "pcm_s16le", "-y", "{}"])
    run("Front Desk.wav", ["espeak-ng", "-w", "{}", "Thank you for calling the front desk."])
    run("Night Message.wav", ["espeak-ng", "-w", "{}", "We are closed. Please call again."])
    # Records that the native converter made, to be decoded.
    folder = tempfile.mkdtemp(dir=TEMP)
    shutil.copy(os.path.join(FIXTURES, "Night Message.wav"), os.path.join(folder, "night.wav"))
    subprocess.run([os.path.join(NATIVE, "tunskel"), "night.wav"], cwd=folder, check=True,
                   stdout=subprocess.DEVNULL)
    shutil.move(os.path.join(folder, "night.GSM"), os.path.join(FIXTURES, "night records.gsm"))
    return made + ["night records.gsm"]


def silent_hour(path):
    """An hour of 44.1 kHz stereo silence, 635 MB that take no room on disk."""
    frames = 3600 * 44100
    with open(path, "wb") as f:
        f.write(wav_bytes(2, 44100, 16, b"", frames * 4))
        f.truncate(44 + frames * 4)


# --- The native programs: the oracle -----------------------------------------------------------

def native(name):
    """What the native programs make of the fixture `name` (in a folder of fixtures, maybe), under
    its own name in a folder of their own, as the page runs them:
    the converter on a WAV file, then the decoder on its records; the decoder alone on a records
    file. Gives the messages, status, output and its bytes, and the sound to hear."""
    folder = tempfile.mkdtemp(dir=TEMP)
    picked = os.path.basename(name)  # the page has a file's name, not its folder
    shutil.copy(os.path.join(FIXTURES, name), os.path.join(folder, picked))
    decoding = name.lower().endswith(".gsm")
    program = "tunskel-decode" if decoding else "tunskel"
    run = subprocess.run([os.path.join(NATIVE, program), picked], cwd=folder,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    made = [f for f in os.listdir(folder) if f != picked]
    output = data = sound = None
    if run.returncode == 0:
        (output,) = made
        with open(os.path.join(folder, output), "rb") as f:
            data = f.read()
        if decoding:
            sound = data
        else:
            subprocess.run([os.path.join(NATIVE, "tunskel-decode"), output, "heard.wav"],
                           cwd=folder, check=True, stdout=subprocess.DEVNULL)
            with open(os.path.join(folder, "heard.wav"), "rb") as f:
                sound = f.read()
    shutil.rmtree(folder)
    return {"messages": run.stdout.decode(), "status": run.returncode, "output": output,
            "bytes": data, "sound": sound, "decoding": decoding}


def readme_advice():
    """What the README's table of refusals says to do about each message: its last column
    without the markup, "the same sox command" being the one above it."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    table = text[text.index("| message | what it means | what to do |"):].split("\n\n")[0]
    advice = {}
    same_command = None
    for line in table.splitlines():
        if not line.startswith("| `"):
            continue
        message = line[3:line.index("`", 3)]
        what = line[line.rindex(" | ") + 3:-2].split("; see [")[0].replace("`", "")
        command = "[ -e 'odd-plain.wav' ] || sox 'odd.wav' -e signed"
        if command in what:
            at = what.index(command)
            same_command = what[at:what.index("'odd-plain.wav'", at + len(command)) + 15]
        advice[message] = what.replace("the same sox command", same_command or "")
    return advice


def percentages(printed):
    """The percentages a program printed: lines of their own that a carriage return ends."""
    lines = [part.split("\n")[-1] for part in printed.split("\r")[:-1]]
    return [int(m[1]) for m in (re.fullmatch(r" *(\d+)%", line) for line in lines) if m]


def as_console_shows(text):
    """A carriage return goes back to the start of its line."""
    lines = []
    for printed in text.split("\n"):
        line = []
        for part in printed.split("\r"):
            line[:len(part)] = list(part)
        lines.append("".join(line))
    return "\n".join(lines)


# --- The page in the browser -------------------------------------------------------------------

# Every state each row has shown, in turn, kept on the row (open_page starts it).
WATCH_STATES = """
new MutationObserver((records) => {
  for (const record of records) {
    if (!record.target.classList || !record.target.classList.contains('state')) continue;
    const row = record.target.closest('.result');
    if (!row.states) row.states = Array.from(record.removedNodes, (n) => n.data);
    row.states.push(...Array.from(record.addedNodes, (n) => n.data));
  }
}).observe(document.getElementById('results'), { subtree: true, childList: true });
"""

ROWS = """
return Array.from(document.querySelectorAll('.result'), (r) => ({
  name: r.dataset.name, status: r.dataset.status || null, state: r.dataset.state,
  shown: r.querySelector('.state').textContent, states: r.states || [],
  written: [r.querySelector('.name').textContent, r.querySelector('summary').textContent],
  progress: r.querySelector('progress').hidden ? null : r.querySelector('progress').value,
  actions: Array.from(r.querySelectorAll('.actions > *'), (e) => e.textContent),
  colours: [getComputedStyle(r.querySelector('.state')).color,
            getComputedStyle(r.querySelector('.messages')).color],
  messages: r.querySelector('.messages').textContent,
  saves: Array.from(r.querySelectorAll('a.download'), (a) => a.download),
  plays: r.querySelectorAll('button.play').length,
  advice: r.querySelector('.advice') ? r.querySelector('.advice').textContent : null }));
"""


# The page's colours: its text, and the red of a file that came to nothing and of its messages,
# the grey of one that waits.
TEXT, RED, GREY = "rgb(34, 34, 34)", "rgb(170, 0, 0)", "rgb(89, 89, 89)"


def zip_is_whole(data):
    """A zip ends with its directory, so a zip saved in part does not open."""
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            return z.testzip() is None
    except zipfile.BadZipFile:
        return False


class page_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.browser = browsers.start(ENGINE)
        cls.saves = collections.deque()  # when the last ten saves began
        cls.advice = readme_advice()

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()

    def open_page(self, worker_prelude=None):
        """The page from disk; with `worker_prelude`, a copy of it whose worker runs that first
        (the worker's text is outside the page's script hashes)."""
        page = PAGE
        if worker_prelude is not None:
            with open(PAGE, encoding="utf-8") as f:
                text = f.read()
            marker = '<script type="text/plain" id="worker-source">'
            # A name of its own for each: an engine may keep a page it has opened from disk.
            page = os.path.join(TEMP, f"prelude-{zlib.crc32(worker_prelude.encode()):08x}-" +
                                os.path.basename(PAGE))
            with open(page, "w", encoding="utf-8") as f:
                f.write(text.replace(marker, marker + worker_prelude, 1))
        self.open_address("file://" + page)

    def open_address(self, address):
        self.browser.open(address)
        self.browser.call(WATCH_STATES)

    def pick(self, names, field="#wav-files"):
        self.browser.pick(field, [os.path.join(FIXTURES, n) for n in names])

    def rows(self):
        return self.browser.call(ROWS)

    def workers_once_settled(self, wanted, seconds=30):
        """How many workers the page runs once that is `wanted` or `seconds` have passed (an
        ended worker leaves the driver's list soon after); `wanted` where the driver does not
        say."""
        deadline = time.monotonic() + seconds
        while True:
            running = self.browser.workers()
            if running is None:
                return wanted
            if running == wanted or time.monotonic() > deadline:
                return running
            time.sleep(0.05)

    def wait_for_all(self, count, seconds=120):
        """Until `count` rows have ended; gives the rows."""
        return self.browser.call("""
            const [count, seconds] = args;
            const ended = () => document.querySelectorAll('.result[data-status]').length;
            const deadline = performance.now() + seconds * 1000;
            while (ended() < count && performance.now() < deadline)
              await new Promise((resolve) => setTimeout(resolve, 20));
            return ended();""", count, seconds) == count or self.fail(
            f"{count} rows not ended within {seconds} s: {self.rows()}")

    def download(self, selector, n, name, size=None):
        """Saves what the `n`th element of `selector` links to, clicked as a user does, and gives
        its bytes once the browser has saved all `size` of them (a whole zip, with no size)."""
        folder = self.browser.downloads
        saved = lambda: [n for n in os.listdir(folder) if not n.startswith(".")]  # noqa: E731
        for left in saved():
            os.remove(os.path.join(folder, left))
        # Chromium drops a link's save beyond ten within a second; a user is never that fast.
        if len(self.saves) == 10:
            time.sleep(max(0.0, self.saves.popleft() + 1.1 - time.monotonic()))
        self.saves.append(time.monotonic())
        self.browser.click(selector, n)
        deadline = time.monotonic() + 60
        held = ""
        while time.monotonic() < deadline:
            if saved() == [name]:
                with open(os.path.join(folder, name), "rb") as f:
                    data = f.read()
                if len(data) == size or (size is None and zip_is_whole(data)):
                    return data
                held = f", with {len(data)} bytes" + ("" if size is None else f", not {size}")
            time.sleep(0.05)
        raise AssertionError(f"{name} not saved whole: the folder holds {saved()}{held}")

    def heard(self, n, size, timed):
        """What the player plays once the `n`th row's Play is pressed: its WAV, saved through a
        link to its address, and its duration if `timed` (a WAV of no sound has none)."""
        self.browser.click(".result button.play", n)
        duration = self.browser.call("""
            const [timed] = args;
            const player = document.getElementById('player');
            const deadline = performance.now() + 30000;
            while (timed && player.readyState < 1 && !player.error && performance.now() < deadline)
              await new Promise((resolve) => setTimeout(resolve, 20));
            if (timed && player.readyState < 1)
              throw new Error(`the player has no sound: ${player.error && player.error.message}`);
            player.pause();
            const a = document.createElement('a');
            a.href = player.src; a.download = 'heard.wav'; a.textContent = 'heard';
            a.id = 'heard'; document.body.append(a);
            return [timed ? player.duration : null, !player.hidden,
                    player.getAttribute('aria-label')];""", timed)
        sound = self.download("#heard", 0, "heard.wav", size)
        self.browser.call("document.getElementById('heard').remove();")
        return sound, duration

    def check_row(self, rows, n, name, path=None, expected=None):
        """The `n`th row against the native programs on `name` (or what they gave earlier)."""
        row = rows[n]
        expected = expected or native(name)
        self.assertEqual(row["name"], path or name)
        self.assertEqual(row["written"], [path or name, "Messages"])
        self.assertEqual(row["status"], str(expected["status"]), name)
        self.assertEqual(row["messages"], as_console_shows(expected["messages"]), name)
        # While it ran, the row showed each percentage the program printed, in turn.
        word = "Decoding" if expected["decoding"] else "Converting"
        self.assertEqual(row["states"], ["Waiting", word] +
                         [f"{word} {p}%" for p in percentages(expected["messages"])] +
                         [row["shown"]], name)
        if expected["status"] != 0:
            self.check_refused(row)
            return expected
        self.assertEqual(row["shown"], "Decoded" if expected["decoding"] else "Converted")
        self.assertEqual((row["saves"], row["actions"], row["progress"], row["colours"]),
                         ([expected["output"]], ["Save", "Play"], None, [TEXT, TEXT]), name)
        saved = self.download(".result a.download", self.save_index(rows, n), expected["output"],
                              len(expected["bytes"]))
        self.assertEqual(saved, expected["bytes"], name)
        # 160 samples of 16 bits for each 20 ms, and as long to the ear.
        samples = struct.unpack_from("<I", expected["sound"], 40)[0] // 2
        sound, (duration, shown, label) = self.heard(sum(r["plays"] for r in rows[:n]),
                                                     len(expected["sound"]), samples > 0)
        self.assertEqual(sound, expected["sound"], name)
        self.assertEqual((shown, label), (True, f"Sound of {path or name}"))
        if samples > 0:
            self.assertAlmostEqual(duration, samples / 8000, places=2, msg=name)
        return expected

    def check_refused(self, row):
        """A refused row says so with the program's closing message, and what the README says
        to do about it, and offers nothing to save or hear."""
        closing = [line for line in row["messages"].split("\n") if line.strip()][-1]
        self.assertEqual((row["state"], row["shown"]), ("refused", f"Refused: {closing}"))
        self.assertEqual((row["saves"], row["plays"], row["progress"], row["colours"]),
                         ([], 0, None, [RED, RED]), row["name"])
        wanted = self.advice.get(closing)
        self.assertEqual(row["advice"], None if wanted is None else f"What to do: {wanted}")

    @staticmethod
    def save_index(rows, n):
        return sum(len(r["saves"]) for r in rows[:n])

    def count_line(self):
        return self.browser.call("return document.getElementById('count').textContent;")

    def saved_zip(self, entries):
        data = self.download("a.download-all", 0, "tunskel-records.zip")
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            self.assertEqual(z.namelist(), list(entries))
            self.assertEqual({n: z.read(n) for n in z.namelist()}, entries)
        return data

    def test_table_of_files_picked_at_once_and_their_zip(self):
        self.open_page()
        # Before anything is picked the page says what it takes.
        said = self.browser.call("return document.querySelector('.pick').textContent;")
        self.assertIn("PCM WAV files: 8 or 16-bit, mono or stereo, 8000 Hz or more", said)
        names = TABLE
        self.pick(names)
        self.wait_for_all(len(names))
        rows = self.rows()
        self.assertEqual([r["name"] for r in rows], names)
        outputs = {}
        refused = 0
        for n, name in enumerate(names):
            expected = self.check_row(rows, n, name)
            if expected["status"] == 0 and not expected["decoding"]:
                outputs[expected["output"]] = expected["bytes"]
            refused += expected["status"] != 0
        self.assertGreater(len(outputs), 10)
        self.assertEqual(self.count_line(), f"{len(names)} files: {len(outputs)} converted, "
                         f"1 decoded, {refused} refused, 0 waiting.")
        self.assertEqual(self.browser.call(
            "return document.getElementById('everything').textContent;"),
            f"Save the {len(outputs)} record files as one zip "
            f"(the {len(names) - len(outputs)} other files are not in it)")
        zipped = self.saved_zip(outputs)
        # Info-ZIP's unzip, as Debian has it, reads the names (one of them not ASCII) as they are,
        # and gives every file mode 644.
        saved = os.path.join(TEMP, "saved.zip")
        with open(saved, "wb") as f:
            f.write(zipped)
        listed = subprocess.run(["unzip", "-Z1", saved], capture_output=True, check=True,
                                env=dict(os.environ, LC_ALL="C.UTF-8"))
        self.assertEqual(listed.stdout.decode(errors="replace").splitlines(), list(outputs))
        details = subprocess.run(["zipinfo", saved], capture_output=True, check=True,
                                 env=dict(os.environ, LC_ALL="C.UTF-8")).stdout.decode()
        modes = [line.split()[0] for line in details.splitlines() if line.endswith(".GSM")]
        self.assertEqual(modes, ["-rw-r--r--"] * len(outputs))
        # One player for the whole page, however many files.
        self.assertEqual(self.browser.call("return document.querySelectorAll('audio').length;"), 1)
        # Picked again, a file adds a row, and its output another entry with a number; so it
        # does picked once more just as it was the last time, and so does another file of that
        # name from another folder, whose row saves and plays its own.
        os.makedirs(os.path.join(FIXTURES, "elsewhere"), exist_ok=True)
        shutil.copy(os.path.join(FIXTURES, "Night Message.wav"),
                    os.path.join(FIXTURES, "elsewhere", "Front Desk.wav"))
        for number, picked in enumerate(["Front Desk.wav", "Front Desk.wav",
                                         "elsewhere/Front Desk.wav"], 2):
            self.pick([picked])
            self.wait_for_all(len(names) + number - 1)
            expected = self.check_row(self.rows(), len(names) + number - 2, picked,
                                      "Front Desk.wav")
            outputs[f"Front Desk ({number}).GSM"] = expected["bytes"]
        self.assertNotEqual(outputs["Front Desk (4).GSM"], outputs["Front Desk.GSM"])
        self.saved_zip(outputs)

    @unittest.skipIf(ENGINE != "chromium", "only chromedriver can pick a folder")
    def test_a_folder_picked_converts_its_tree_as_the_batch_does(self):
        tree = os.path.join(FIXTURES, "calls")
        shutil.rmtree(tree, ignore_errors=True)
        os.makedirs(os.path.join(tree, "late", "deep"))
        sound = wav_bytes(1, 8000, 16, noise(6400, 16, 11))
        files = {"a.wav": sound, "A.WAV": sound, "late/b.Wav": sound, "late/deep/c.wav": sound,
                 "late/notes.txt": b"not sound", "late/d.wav": b"no WAV at all"}
        for path, data in files.items():
            with open(os.path.join(tree, path), "wb") as f:
                f.write(data)
        self.open_page()
        self.pick(["calls"], field="#wav-folder")
        paths = ["calls/A.WAV", "calls/a.wav", "calls/late/b.Wav", "calls/late/d.wav",
                 "calls/late/deep/c.wav"]
        self.wait_for_all(len(paths))
        rows = self.rows()
        self.assertEqual([r["name"] for r in rows], paths)
        # The two that would give calls/a.GSM are refused, as the batch refuses them.
        for row in rows[:2]:
            self.assertEqual((row["status"], row["shown"], row["messages"], row["advice"]),
                             ("1", "Refused: Another input gives the same output!",
                              "Another input gives the same output!\n\n",
                              "What to do: rename or move one of them and run again"))
        shutil.copy(os.path.join(tree, "late", "b.Wav"), os.path.join(FIXTURES, "b.Wav"))
        shutil.copy(os.path.join(tree, "late", "d.wav"), os.path.join(FIXTURES, "d.wav"))
        self.check_row(rows, 3, "d.wav", "calls/late/d.wav")
        expected = self.check_row(rows, 2, "b.Wav", "calls/late/b.Wav")
        self.saved_zip({"calls/late/b.GSM": expected["bytes"],
                        "calls/late/deep/c.GSM": expected["bytes"]})
        # The field is empty again, so that a browser's dialog sees the same folder picked
        # again as a new pick (WebDriver's pick is one whatever the field holds).
        self.assertEqual(self.browser.call(
            "return document.getElementById('wav-folder').value;"), "")

    def test_a_file_dropped_on_the_page(self):
        self.open_page()
        data = wav_bytes(2, 16000, 16, noise(64000, 16, 42))
        with open(os.path.join(FIXTURES, "dropped.wav"), "wb") as f:
            f.write(data)
        self.browser.call("""
            const bytes = Uint8Array.from(atob(args[0]), (c) => c.charCodeAt(0));
            const dropped = new DataTransfer();
            dropped.items.add(new File([bytes], 'dropped.wav', { type: 'audio/wav' }));
            document.querySelector('h1').dispatchEvent(
              new DragEvent('drop', { dataTransfer: dropped, bubbles: true, cancelable: true }));
            """, base64.b64encode(data).decode())
        self.wait_for_all(1)
        self.check_row(self.rows(), 0, "dropped.wav")
        self.assertEqual(self.count_line(), "1 file: 1 converted, 0 refused, 0 waiting.")
        # Play plays the row's sound, and pauses it when pressed again.
        paused = []
        for _ in range(2):
            self.browser.click(".result button.play", 0)
            paused.append(self.browser.call("return document.getElementById('player').paused;"))
        self.assertEqual(paused, [False, True])
        # One converted output makes no zip.
        self.assertEqual(self.browser.call(
            "return document.querySelectorAll('a.download-all').length;"), 0)
        # A folder dropped with files beside it, and a text that comes to nothing: the folder is
        # one tree, as a picked folder is (its WAV files in order of their paths, read as the
        # browser hands out a folder's entries, a batch at a time; two that would give one
        # output refused), the files are picked as files, in the order dropped. No WebDriver
        # drops a folder: its entries are made here, of real files.
        sound = wav_bytes(1, 8000, 16, noise(4000, 16, 43))
        for name in ("Three.WAV", "two.wav", "beside.wav", "another.wav"):
            with open(os.path.join(FIXTURES, name), "wb") as f:
                f.write(sound)
        allowed = self.browser.call("""
            const bytes = Uint8Array.from(atob(args[0]), (c) => c.charCodeAt(0));
            const file = (path) => ({ isFile: true, isDirectory: false, fullPath: path,
              file(resolve) { resolve(new File([bytes], path.split('/').pop())); } });
            const folder = (path, batches) => ({ isFile: false, isDirectory: true, fullPath: path,
              createReader() {
                let next = 0;
                return { readEntries(resolve) { resolve(batches[next++] || []); } };
              } });
            const item = (entry) => ({ webkitGetAsEntry: () => entry,
              getAsFile: () => (entry && entry.isFile ? new File([bytes], entry.fullPath)
                                                      : null) });
            const tree = folder('/tree', [
              [file('/tree/one.wav'), folder('/tree/deep', [[file('/tree/deep/two.wav')]])],
              [file('/tree/notes.txt'), file('/tree/Three.WAV'), file('/tree/notes.wav.txt')],
              [file('/tree/ONE.wav')]]);
            const dropped = new DataTransfer();
            Object.defineProperty(dropped, 'items', { value: [
              item(file('beside.wav')), item(null), item(tree), item(file('another.wav'))] });
            const h1 = document.querySelector('h1');
            // A drop is let in only where dragging over refuses the browser's own handling.
            const over = new DragEvent('dragover', { bubbles: true, cancelable: true });
            h1.dispatchEvent(over);
            h1.dispatchEvent(
              new DragEvent('drop', { dataTransfer: dropped, bubbles: true, cancelable: true }));
            return over.defaultPrevented;
            """, base64.b64encode(sound).decode())
        self.assertTrue(allowed)
        self.wait_for_all(7)
        rows = self.rows()
        paths = ["tree/ONE.wav", "tree/Three.WAV", "tree/deep/two.wav", "tree/one.wav",
                 "beside.wav", "another.wav"]
        self.assertEqual([r["name"] for r in rows[1:]], paths)
        for n in (1, 4):
            self.assertEqual((rows[n]["status"], rows[n]["shown"], rows[n]["messages"],
                              rows[n]["advice"], rows[n]["colours"]),
                             ("1", "Refused: Another input gives the same output!",
                              "Another input gives the same output!\n\n",
                              "What to do: rename or move one of them and run again", [RED, RED]))
        for n in (2, 3, 5, 6):
            expected = self.check_row(rows, n, paths[n - 1].split("/")[-1], paths[n - 1])
        self.assertEqual(self.count_line(), "7 files: 5 converted, 2 refused, 0 waiting.")
        self.assertEqual(self.browser.call(
            "return document.getElementById('everything').textContent;"),
            "Save the 5 record files as one zip (the 2 other files are not in it)")
        self.saved_zip({"dropped.GSM": native("dropped.wav")["bytes"],
                        "tree/Three.GSM": expected["bytes"], "tree/deep/two.GSM": expected["bytes"],
                        "beside.GSM": expected["bytes"], "another.GSM": expected["bytes"]})

    def test_an_hour_long_file_moves_while_the_page_answers(self):
        self.open_page()
        silent_hour(os.path.join(FIXTURES, "hour.wav"))
        self.pick(["hour.wav"])
        seen = set()
        stop_offered = set()
        slowest = 0.0
        while True:
            asked = time.perf_counter()
            shown, status = self.browser.call(
                "const r = document.querySelector('.result');"
                "return [r.querySelector('.state').textContent, r.dataset.status || null];")
            slowest = max(slowest, time.perf_counter() - asked)
            if status is not None:
                break
            percent = re.fullmatch(r"Converting (\d+)%", shown)
            if percent and 0 < int(percent[1]) < 100:
                seen.add(int(percent[1]))
                stop_offered.add(self.browser.call(
                    "return !document.getElementById('stop').hidden;"))
            time.sleep(0.05)
        print(f"\n{ENGINE}: an hour of 44.1 kHz stereo: percentages seen while converting "
              f"{sorted(seen)}; the page answered a script within {slowest * 1000:.0f} ms at most",
              flush=True)
        # The page answered while the file converted, each time with a later percentage.
        self.assertGreaterEqual(len(seen), 3, sorted(seen))
        self.assertEqual(stop_offered, {True})  # even with nothing waiting
        self.assertEqual(status, "0")
        expected = native("hour.wav")
        self.assertEqual(self.download(".result a.download", 0, "hour.GSM",
                                       len(expected["bytes"])), expected["bytes"])
        os.remove(os.path.join(FIXTURES, "hour.wav"))

    def test_stop_ends_the_running_file_and_the_waiting_ones(self):
        self.open_page()
        silent_hour(os.path.join(FIXTURES, "hour.wav"))
        self.pick(["Front Desk.wav", "hour.wav"])
        self.browser.call("""
            while (!/Converting [1-9]/.test(
                     document.querySelectorAll('.result .state')[1].textContent))
              await new Promise((resolve) => setTimeout(resolve, 20));""")
        # Picked while another runs, a file waits its turn.
        self.pick(["Night Message.wav"])
        self.assertEqual(self.count_line(), "3 files: 1 converted, 0 refused, 1 running, "
                         "1 waiting.")
        rows = self.rows()
        self.assertGreater(rows[1]["progress"], 0)
        self.assertEqual((rows[2]["shown"], rows[2]["progress"], rows[2]["colours"][0]),
                         ("Waiting", None, GREY))
        self.browser.click("#stop")
        rows = self.rows()
        # What had ended stays as it was.
        self.check_row(rows, 0, "Front Desk.wav")
        self.assertEqual([(r["status"], r["state"], r["shown"], r["messages"], r["saves"],
                           r["plays"], r["progress"], r["colours"]) for r in rows[1:]],
                         [("1", "stopped", "Stopped", messages, [], 0, None, [RED, RED])
                          for messages in ("Stopped while it ran: nothing of it was kept.\n",
                                           "Stopped before it ran.\n")])
        self.assertEqual(self.count_line(), "3 files: 1 converted, 0 refused, 2 stopped, "
                         "0 waiting.")
        self.assertEqual(self.browser.call(
            "return document.getElementById('announce').textContent;"), "Stopped.")
        self.assertTrue(self.browser.call("return document.getElementById('stop').hidden;"))
        # Nothing of the stopped run is left running, to keep its memory (and a core, had it
        # been decoding) until the page is closed.
        self.assertEqual(self.workers_once_settled(0), 0)
        # The page goes on with what is picked next, in a worker of its own.
        self.pick(["Front Desk.wav"])
        self.wait_for_all(4)
        rows = self.rows()
        self.check_row(rows, 3, "Front Desk.wav")
        # What was stopped stays stopped: it is neither run again nor counted twice.
        self.assertEqual([r["shown"] for r in rows[1:3]], ["Stopped", "Stopped"])
        self.assertEqual(self.count_line(), "4 files: 2 converted, 0 refused, 2 stopped, "
                         "0 waiting.")
        self.assertEqual(self.workers_once_settled(1), 1)
        os.remove(os.path.join(FIXTURES, "hour.wav"))

    def test_stop_while_the_page_reads_for_the_running_file(self):
        # Held until let go: the page's look at a file's first and last byte before it starts,
        # or the program's first read of it. Stopped meanwhile, the file is stopped, the page
        # goes on with the next, and the read's bytes, when they come, go nowhere.
        self.two_small_files()
        for held in ("its first and last byte", "a block"):
            with self.subTest(held=held):
                self.open_page()
                self.browser.call("""
                    const [small] = args;
                    const arrayBuffer = Blob.prototype.arrayBuffer;
                    window.let_go = null;
                    Blob.prototype.arrayBuffer = function () {
                      if (this.size > 1 === small || !window.hold) return arrayBuffer.call(this);
                      window.hold = false;
                      return new Promise((resolve) => {
                        window.let_go = () => resolve(arrayBuffer.call(this)); });
                    };
                    window.hold = true;""", held == "its first and last byte")
                self.pick(["first.wav"])
                self.browser.call("""
                    while (!window.let_go)
                      await new Promise((resolve) => setTimeout(resolve, 10));""")
                self.browser.click("#stop")
                self.pick(["second.wav"])
                self.wait_for_all(2)
                self.browser.call("window.let_go();")
                self.pick(["third.wav"])
                self.wait_for_all(3)
                rows = self.rows()
                self.assertEqual((rows[0]["shown"], rows[0]["messages"]),
                                 ("Stopped", "Stopped while it ran: nothing of it was kept.\n"))
                self.check_row(rows, 1, "second.wav")
                self.check_row(rows, 2, "third.wav")

    def test_four_hundred_files_at_a_steady_pace(self):
        names = [f"prompt {n:03}.wav" for n in range(400)]
        with open(os.path.join(FIXTURES, "Front Desk.wav"), "rb") as f:
            prompt = f.read()
        for name in names:
            with open(os.path.join(FIXTURES, name), "wb") as f:
                f.write(prompt)
        self.open_page()
        self.browser.call("""
            window.ended_at = []; const start = performance.now();
            new MutationObserver(() => {
              const ended = document.querySelectorAll('.result[data-status]').length;
              while (window.ended_at.length < ended) window.ended_at.push(performance.now() - start);
            }).observe(document.getElementById('results'),
                       { subtree: true, attributes: true, attributeFilter: ['data-status'] });""")
        self.pick(names)
        # A keyboard's focus on the zip's link stays there as the other files end.
        self.browser.call("""
            while (!document.querySelector('a.download-all'))
              await new Promise((resolve) => setTimeout(resolve, 10));
            document.querySelector('a.download-all').focus();""")
        self.wait_for_all(len(names), seconds=900)
        self.assertEqual(self.browser.call(
            "return [document.activeElement.className,"
            "        document.getElementById('everything').textContent];"),
            ["download-all", "Save the 400 record files as one zip"])
        ended_at = self.browser.call("return window.ended_at;")
        first = (ended_at[49] - ended_at[0]) / 49
        last = (ended_at[-1] - ended_at[-50]) / 49
        print(f"\n{ENGINE}: 400 prompts in {ended_at[-1] / 1000:.1f} s; {first:.0f} ms a file "
              f"over the first 50, {last:.0f} ms over the last 50", flush=True)
        rows = self.rows()
        self.assertEqual([r for r in rows if r["status"] != "0"][:1], [])
        self.assertEqual(self.count_line(), "400 files: 400 converted, 0 refused, 0 waiting.")
        self.check_row(rows, 399, names[-1])
        for name in names:
            os.remove(os.path.join(FIXTURES, name))

    def test_time_of_a_minute_against_the_native_program(self):
        frames = 60 * 44100
        with open(os.path.join(FIXTURES, "minute.wav"), "wb") as f:
            f.write(wav_bytes(2, 44100, 16, noise(frames * 4, 16, 60)))
        native_best = min(self.timed_native("minute.wav") for _ in range(5))
        self.open_page()
        # The page's own clock: from the files' arrival to the row's end.
        self.browser.call("""
            window.run_times = []; let picked = 0;
            document.getElementById('wav-files').addEventListener(
              'change', () => { picked = performance.now(); }, true);
            new MutationObserver(() => {
              const ended = document.querySelectorAll('.result[data-status]').length;
              if (ended > window.run_times.length) window.run_times.push(performance.now() - picked);
            }).observe(document.getElementById('results'),
                       { subtree: true, attributes: true, attributeFilter: ['data-status'] });""")
        for count in range(1, 6):
            self.pick(["minute.wav"])
            self.wait_for_all(count)
        page_best = min(self.browser.call("return window.run_times;")) / 1000
        self.check_row(self.rows(), 0, "minute.wav")
        print(f"\n{ENGINE}: 60 s of 44.1 kHz stereo, converted and decoded for playing, best of 5: "
              f"{page_best * 1000:.0f} ms in the page, {native_best * 1000:.0f} ms natively: "
              f"{page_best / native_best:.2f}x", flush=True)

    def timed_native(self, name):
        """The native programs doing what the page does: convert, then decode for playing."""
        folder = tempfile.mkdtemp(dir=TEMP)
        shutil.copy(os.path.join(FIXTURES, name), folder)
        start = time.perf_counter()
        for command in (["tunskel", name], ["tunskel-decode", "minute.GSM", "heard.wav"]):
            subprocess.run([os.path.join(NATIVE, command[0])] + command[1:], cwd=folder,
                           check=True, stdout=subprocess.DEVNULL)
        took = time.perf_counter() - start
        shutil.rmtree(folder)
        return took

    def two_small_files(self):
        for name in ("first.wav", "second.wav", "third.wav"):
            with open(os.path.join(FIXTURES, name), "wb") as f:
                f.write(wav_bytes(1, 8000, 16, noise(3200, 16, 3)))

    def test_running_out_of_memory_ends_that_file_only(self):
        # A browser that cannot make the first run's instance: out of memory as Chromium says it
        # (RangeError) and as emscripten's abort does (OOM), or for another reason, which the
        # row then shows as the browser put it.
        self.two_small_files()
        for error, said in (
                ("new RangeError('WebAssembly.Instance(): Out of memory: Cannot allocate Wasm "
                 "memory')", "Not enough memory!\n\n"),
                ("new Error('Aborted(OOM)')", "Not enough memory!\n\n"),
                ("new TypeError('not for this machine')", "TypeError: not for this machine\n\n")):
            with self.subTest(error=error):
                self.open_page(
                    "let refused = 0; const instantiate = WebAssembly.instantiate;"
                    "WebAssembly.instantiate = function (module, imports) {"
                    "  if (module instanceof WebAssembly.Module && refused++ === 0)"
                    f"    return Promise.reject({error});"
                    "  return instantiate.apply(this, arguments); };\n")
                self.pick(["first.wav", "second.wav", "third.wav"])
                self.wait_for_all(3)
                rows = self.rows()
                self.assertEqual((rows[0]["status"], rows[0]["messages"]), ("1", said))
                self.check_refused(rows[0])
                self.check_row(rows, 1, "second.wav")
                self.assertEqual(self.browser.call(
                    "return document.getElementById('everything').textContent;"),
                    "Save the 2 record files as one zip (the 1 other file is not in it)")

    def test_a_file_gone_or_changed_since_it_was_picked(self):
        # Removed or cut short before its turn, it is no input; cut short while it converts, its
        # reads fail. Each ends with the converter's own message for that, in every engine, never
        # the browser's words.
        self.open_page()
        frames = 600 * 44100
        with open(os.path.join(FIXTURES, "cut.wav"), "wb") as f:
            f.write(wav_bytes(2, 44100, 16, b"", frames * 4))
            f.truncate(44 + frames * 4)
        data = wav_bytes(1, 8000, 16, noise(8000, 16, 77))
        for name in ("gone.wav", "changed.wav"):
            with open(os.path.join(FIXTURES, name), "wb") as f:
                f.write(data)
        self.pick(["cut.wav", "gone.wav", "changed.wav"])
        # Once it has begun, and long before its last read.
        self.browser.call("""
            while (!/Converting ([1-9]|[1-4][0-9])%/.test(
                     document.querySelector('.state').textContent))
              await new Promise((resolve) => setTimeout(resolve, 10));""")
        os.truncate(os.path.join(FIXTURES, "cut.wav"), 1 << 20)
        os.remove(os.path.join(FIXTURES, "gone.wav"))
        os.truncate(os.path.join(FIXTURES, "changed.wav"), len(data) // 2)
        self.wait_for_all(3)
        rows = self.rows()
        head = ("TUNSKEL - WAV to GSM 06.10 converter\n\nConverting: {0}.wav\n        to: {0}.GSM"
                "\n\n")
        said = "Input file is a 2-channel, 44100 Hz, 16-bit WAV.\n\n" \
               "WARNING: downsampling to 8 kHz results in poor quality!\n\n"
        # WebKit may not notice that a file changed after it was picked (when it does, it
        # decides), and then gives the page bytes that are neither all of what the file was nor
        # what it is now: the converter makes records of what it was given.
        def converted_as_picked(n, name):
            if ENGINE == "webkit" and rows[n]["status"] == "0":
                self.assertTrue(rows[n]["messages"].endswith("Done!\n\n"), rows[n]["messages"])
                self.assertEqual(rows[n]["saves"], [name.replace(".wav", ".GSM")])
                return True
            return False
        cut = as_console_shows(rows[0]["messages"])
        self.assertTrue(cut.startswith(head.format("cut") + said), cut)
        if not converted_as_picked(0, "cut.wav"):
            self.assertEqual((rows[0]["status"], rows[0]["saves"]), ("1", []))
            self.assertTrue(cut.endswith("\nCan't read infile!\n\n"), cut)
        for n, name in ((1, "gone"), (2, "changed")):
            if name == "changed" and converted_as_picked(n, "changed.wav"):
                continue
            self.assertEqual((rows[n]["status"], rows[n]["messages"], rows[n]["saves"]),
                             ("1", head.format(name) + "Can't open infile!\n\n", []))
        for row in rows:
            if row["status"] == "1":
                self.check_refused(row)
        for name in ("cut.wav", "changed.wav"):
            os.remove(os.path.join(FIXTURES, name))
        # As Firefox reads a file cut short since it was picked, in every engine: the bytes up
        # to its new end. One is cut before its turn; the other after the page has looked at its
        # first and last byte, before the program reads it.
        self.open_page()
        for name in ("shorter.wav", "shrinking.wav"):
            with open(os.path.join(FIXTURES, name), "wb") as f:
                f.write(data)
        self.browser.call("""
            const slice = Blob.prototype.slice;
            Blob.prototype.slice = function (start, end) {
              const cut = { 'shorter.wav': 0, 'shrinking.wav': 1 }[this.name];
              if (cut === undefined || end - start <= cut) return slice.apply(this, arguments);
              const size = Math.floor(this.size / 2);
              return slice.call(this, Math.min(start, size), Math.min(end, size));
            };""")
        self.pick(["shorter.wav", "shrinking.wav"])
        self.wait_for_all(2)
        rows = self.rows()
        self.assertEqual([(r["status"], r["messages"]) for r in rows],
                         [("1", head.format("shorter") + "Can't open infile!\n\n"),
                          ("1", head.format("shrinking") + "Can't read WAV header!\n\n")])
        for row in rows:
            self.check_refused(row)

    def test_a_browser_that_cannot_run_the_worker(self):
        # The worker fails as it starts, or on the first file it is given.
        self.two_small_files()
        for prelude in ("throw new Error('no WebAssembly here');\n",
                        "Object.defineProperty(self, 'onmessage', { set() {"
                        "  self.addEventListener('message', () => {"
                        "    throw new Error('no WebAssembly here'); }); } });\n"):
            with self.subTest(prelude=prelude[:20]):
                self.open_page(prelude)
                self.pick(["first.wav", "second.wav"])
                self.wait_for_all(2)
                for row in self.rows():
                    # The engine's own words for the error come first (WebKit's may hide it).
                    self.assertRegex(row["messages"], re.compile(
                        r"\AThis browser cannot run the converter: [^\n]+\n"
                        r"Open this page in a current Chromium, Edge, Firefox or Safari \(with "
                        r"JavaScript and WebAssembly allowed\), or use the tunskel programs for "
                        r"Linux or Windows\.\n\Z"))
                    self.check_refused(row)

    def test_what_a_user_of_assistive_technology_is_told(self):
        self.open_page()
        self.pick(["Front Desk.wav", "not a wav.wav"])
        self.wait_for_all(2)
        told = self.browser.call("""
            const announce = document.getElementById('announce');
            const contrast = (element, property) => {
              const luminance = (color) => {
                const [r, g, b] = color.match(/\\d+/g).slice(0, 3).map((c) => {
                  c /= 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; });
                return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
              const [a, b] = [luminance(getComputedStyle(element)[property]),
                              luminance(getComputedStyle(document.body).backgroundColor
                                        .replace(/rgba\\(0, 0, 0, 0\\)/, 'rgb(255, 255, 255)'))];
              return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05); };
            const row = document.querySelector('.result');
            return {
              progress: Array.from(document.querySelectorAll('progress'),
                                   (p) => p.getAttribute('aria-label')),
              buttons: Array.from(row.querySelectorAll('a, button'),
                                  (b) => b.getAttribute('aria-label')),
              count: document.getElementById('count').getAttribute('role'),
              live: announce.getAttribute('aria-live'), said: announce.textContent,
              version: contrast(document.querySelector('.version'), 'color'),
              border: contrast(document.querySelector('.pick'), 'borderTopColor'),
              body: getComputedStyle(document.body).fontSize,
              messages: getComputedStyle(row.querySelector('.messages')).fontSize,
              stops: Array.from(row.querySelectorAll('a, button, summary, audio'))
                       .filter((e) => e.tabIndex >= 0).length };""")
        self.assertEqual(told["progress"], ["Front Desk.wav", "not a wav.wav"])
        self.assertEqual(told["buttons"], ["Save Front Desk.GSM", "Play Front Desk.wav"])
        self.assertEqual((told["count"], told["live"]), ("status", "polite"))
        closing = native("not a wav.wav")["messages"].split("\n")[-3]
        self.assertEqual(told["said"], f"not a wav.wav: Refused: {closing}")
        self.assertGreaterEqual(told["version"], 4.5)
        self.assertGreaterEqual(told["border"], 3)
        self.assertEqual(told["messages"], told["body"])
        self.assertEqual(told["stops"], 3)  # save, play, the messages

    def test_every_request_stays_on_the_computer(self):
        chromium = ENGINE == "chromium"
        if chromium:
            self.browser.requests_made()  # what earlier tests left
        self.open_page()
        self.pick(["Front Desk.wav", "Night Message.wav"])
        self.wait_for_all(2)
        if chromium:  # the screenshot in the README: the page after two files
            self.browser.driver.save_screenshot(os.path.join(OUT, "web-page.png"))
        # Anything else the page tried is refused by its own policy, whatever the network.
        refused = self.browser.call("""
            const seen = new Promise((resolve) => document.addEventListener(
              'securitypolicyviolation', (e) => resolve(e.effectiveDirective + ' ' + e.blockedURI)));
            fetch('http://127.0.0.1:9/').catch(() => {});
            return await seen;""")
        self.assertEqual(refused, "connect-src http://127.0.0.1:9/")
        policy = self.browser.call("return document.querySelector("
                                   "\"meta[http-equiv='Content-Security-Policy']\").content;")
        self.assertTrue(policy.startswith("default-src 'none';"), policy)
        self.assertNotIn("connect-src", policy)
        if chromium:
            urls = self.browser.requests_made()
            self.assertEqual([u for u in urls if u.split(":")[0] not in ("file", "data", "blob")],
                             [])
            self.assertIn("file://" + PAGE, urls)
            self.assertTrue(any(u.startswith("blob:") for u in urls), urls)  # the worker

    def test_from_a_web_server(self):
        server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(http.server.SimpleHTTPRequestHandler,
                                                directory=os.path.dirname(PAGE)))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            address = f"http://127.0.0.1:{server.server_port}/{os.path.basename(PAGE)}"
            self.open_address(address)
            self.pick(["Front Desk.wav"])
            self.wait_for_all(1)
            self.check_row(self.rows(), 0, "Front Desk.wav")
        finally:
            server.shutdown()


if __name__ == "__main__":
    os.makedirs(FIXTURES)
    for fixture, data in table():
        with open(os.path.join(FIXTURES, fixture), "wb") as f:
            f.write(data)
    TABLE = [fixture for fixture, _ in table()] + producers()
    try:
        unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[5:], exit=True)
    finally:
        shutil.rmtree(TEMP, ignore_errors=True)
