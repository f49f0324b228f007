# SPDX-License-Identifier: MIT
"""The web page in headless Chromium, opened from disk, judged by the native programs.

Every file the page converts must give the messages, exit status and records that the native
converter gives on the same name, and the sound it plays must be what the native decoder makes
of those records. Run by run_web_test.sh, with no network.
    web_page_test.py NATIVE_BUILD PAGE.html OUT_FOLDER
"""
import base64
import collections
import functools
import http.server
import io
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common import utils
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

NATIVE, PAGE, OUT = (os.path.abspath(a) for a in sys.argv[1:4])
TEMP = tempfile.mkdtemp(prefix="web-test-")
FIXTURES = os.path.join(TEMP, "fixtures")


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
        ("24-bit.wav", wav_bytes(1, 8000, 24, noise(900, 16, 5))),
        ("float.wav", wav_bytes(1, 8000, 32, noise(800, 16, 6), tag=3)),
        ("four channels.wav", wav_bytes(4, 8000, 16, noise(800, 16, 7))),
        ("slow.wav", wav_bytes(1, 6000, 16, noise(800, 16, 8))),
        ("cut header.wav", wav_bytes(1, 8000, 16)[:30]),
        ("not a wav.wav", b"These are no WAV bytes at all, only some text.\n"),
        ("empty.wav", b""),
        ("Front Desk.GSM", b"RIFF is what a WAV would start with"),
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
    return made


def silent_hour(path):
    """An hour of 44.1 kHz stereo silence, 635 MB that take no room on disk."""
    frames = 3600 * 44100
    with open(path, "wb") as f:
        f.write(wav_bytes(2, 44100, 16, b"", frames * 4))
        f.truncate(44 + frames * 4)


# --- The native programs: the oracle -----------------------------------------------------------

def native(name):
    """The native converter on `name` in a folder of its own: messages, status, records and the
    native decoder's WAV of them."""
    folder = tempfile.mkdtemp(dir=TEMP)
    shutil.copy(os.path.join(FIXTURES, name), os.path.join(folder, name))
    run = subprocess.run([os.path.join(NATIVE, "tunskel"), name], cwd=folder,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    made = [f for f in os.listdir(folder) if f != name]
    records = sound = output = None
    if run.returncode == 0:
        (output,) = made
        with open(os.path.join(folder, output), "rb") as f:
            records = f.read()
        subprocess.run([os.path.join(NATIVE, "tunskel-decode"), output, "heard.wav"],
                       cwd=folder, check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(folder, "heard.wav"), "rb") as f:
            sound = f.read()
    shutil.rmtree(folder)
    return {"messages": run.stdout.decode(), "status": run.returncode, "output": output,
            "records": records, "sound": sound}


def as_console_shows(text):
    """A carriage return goes back to the start of its line."""
    lines = []
    for printed in text.split("\n"):
        line = []
        for part in printed.split("\r"):
            line[:len(part)] = list(part)
        lines.append("".join(line))
    return "\n".join(lines)


# --- The browser -------------------------------------------------------------------------------

class loopback_service(Service):
    """chromedriver reached at 127.0.0.1: a minimal system may have no /etc/hosts to name
    localhost, and the network namespace has no DNS."""

    @property
    def service_url(self):
        return f"http://127.0.0.1:{self.port}"

    def is_connectable(self):
        return utils.is_connectable(self.port, "127.0.0.1")


def start_browser(downloads):
    options = webdriver.ChromeOptions()
    # Chromium and chromedriver talk through a pipe, with no name to look up (see above).
    for flag in ("--headless=new", "--remote-debugging-pipe", "--disable-gpu", "--no-first-run", "--disable-sync",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-quic", "--window-size=1000,1100", f"--user-data-dir={downloads}-profile",
                 "--autoplay-policy=no-user-gesture-required"):
        options.add_argument(flag)
    if os.geteuid() == 0:  # Chromium refuses to start as root with its sandbox
        options.add_argument("--no-sandbox")
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                              "download.prompt_for_download": False})
    options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    driver = webdriver.Chrome(service=loopback_service(shutil.which("chromedriver")),
                              options=options)
    driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                           {"behavior": "allow", "downloadPath": downloads})
    return driver


class page_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.downloads = tempfile.mkdtemp(dir=TEMP)
        cls.driver = start_browser(cls.downloads)
        cls.saves = collections.deque()  # when the last ten saves began

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()

    def open_page(self):
        self.driver.get("file://" + PAGE)

    def pick(self, names):
        field = self.driver.find_element(By.ID, "wav-files")
        field.send_keys("\n".join(os.path.join(FIXTURES, n) for n in names))

    def results(self):
        return self.driver.find_elements(By.CSS_SELECTOR, ".result")

    def wait_for_all(self, count, seconds=60):
        WebDriverWait(self.driver, seconds, poll_frequency=0.02).until(
            lambda d: len(d.find_elements(By.CSS_SELECTOR, ".result[data-status]")) == count)

    def browser_events(self):
        """What the browser has reported since the last call (requests, saves)."""
        return [json.loads(e["message"])["message"] for e in self.driver.get_log("performance")]

    def download(self, click, name):
        """Saves what a link holds, as a user's click does, and gives its bytes once the browser
        says the save is complete. Each save goes to a folder of its own."""
        folder = tempfile.mkdtemp(dir=self.downloads)
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                    {"behavior": "allow", "downloadPath": folder})
        self.browser_events()
        # Chromium drops a link's save beyond ten within a second; a user is never that fast.
        if len(self.saves) == 10:
            time.sleep(max(0.0, self.saves.popleft() + 1.1 - time.monotonic()))
        self.saves.append(time.monotonic())
        click()
        saving = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            for event in self.browser_events():
                params = event["params"]
                if event["method"] == "Page.downloadWillBegin":
                    self.assertEqual(params["suggestedFilename"], name)
                    saving = params["guid"]
                elif event["method"] == "Page.downloadProgress" and params["guid"] == saving:
                    self.assertNotEqual(params["state"], "canceled", name)
                    if params["state"] == "completed":
                        with open(os.path.join(folder, name), "rb") as f:
                            return f.read()
            time.sleep(0.02)
        raise AssertionError(f"{name} not saved ({'begun' if saving else 'not begun'})")

    def saved_sound(self, result):
        """The WAV that the result's <audio> plays, saved through a link to its address that is
        clicked as a user would."""
        audio = result.find_element(By.TAG_NAME, "audio")
        link = self.driver.execute_script(
            "const a = document.createElement('a'); a.href = arguments[0].src;"
            "a.download = 'heard.wav'; a.textContent = 'heard';"
            "arguments[0].after(a); return a;", audio)
        sound = self.download(link.click, "heard.wav")
        self.driver.execute_script("arguments[0].remove();", link)
        return sound

    def check_result(self, result, name):
        """One result against the native programs on the same name."""
        expected = native(name)
        self.assertEqual(result.get_attribute("data-name"), name)
        self.assertEqual(result.get_attribute("data-status"), str(expected["status"]), name)
        messages = result.find_element(By.CSS_SELECTOR, ".messages").get_attribute("textContent")
        self.assertEqual(messages, as_console_shows(expected["messages"]), name)
        links = result.find_elements(By.CSS_SELECTOR, "a.download")
        audios = result.find_elements(By.TAG_NAME, "audio")
        if expected["status"] != 0:
            self.assertEqual((links, audios), ([], []), name)
            return expected
        (link,) = links
        self.assertEqual(link.get_attribute("download"), expected["output"], name)
        self.assertEqual(self.download(link.click, expected["output"]), expected["records"], name)
        sound = self.saved_sound(result)
        self.assertEqual(sound, expected["sound"], name)
        # 160 samples of 16 bits for each 38-byte record, and as long to the ear.
        records = len(expected["records"]) // 38
        self.assertEqual(struct.unpack_from("<I", sound, 40)[0], records * 320, name)
        if records == 0:  # nothing to play, and no length to tell
            return expected
        duration = self.driver.execute_async_script(
            "const [audio, done] = arguments;"
            "if (audio.readyState >= 1) done(audio.duration);"
            "else audio.addEventListener('loadedmetadata', () => done(audio.duration));",
            audios[0])
        self.assertAlmostEqual(duration, records * 0.02, places=2, msg=name)
        return expected

    def test_table_of_files_picked_at_once_and_their_zip(self):
        self.open_page()
        names = TABLE
        self.pick(names)
        self.wait_for_all(len(names))
        results = self.results()
        self.assertEqual([r.get_attribute("data-name") for r in results], names)
        outputs = {}
        for result, name in zip(results, names):
            expected = self.check_result(result, name)
            if expected["status"] == 0:
                outputs[expected["output"]] = expected["records"]
        self.assertGreater(len(outputs), 10)
        self.assertLess(len(outputs), len(names))
        zipped = self.download(
            self.driver.find_element(By.CSS_SELECTOR, "a.download-all").click,
            "tunskel-records.zip")
        with zipfile.ZipFile(io.BytesIO(zipped)) as z:
            self.assertEqual({n: z.read(n) for n in z.namelist()}, outputs)
            self.assertEqual(z.namelist(), list(outputs))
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
        # Picked again, a file adds a result, and its output a second entry with a number.
        self.pick(["Front Desk.wav"])
        self.wait_for_all(len(names) + 1)
        self.check_result(self.results()[-1], "Front Desk.wav")
        zipped = self.download(
            self.driver.find_element(By.CSS_SELECTOR, "a.download-all").click,
            "tunskel-records.zip")
        with zipfile.ZipFile(io.BytesIO(zipped)) as z:
            self.assertEqual(z.namelist(), list(outputs) + ["Front Desk (2).GSM"])
            self.assertEqual(z.read("Front Desk (2).GSM"), outputs["Front Desk.GSM"])

    def test_a_file_dropped_on_the_page(self):
        self.open_page()
        data = wav_bytes(2, 16000, 16, noise(64000, 16, 42))
        with open(os.path.join(FIXTURES, "dropped.wav"), "wb") as f:
            f.write(data)
        self.driver.execute_script(
            "const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));"
            "const dropped = new DataTransfer();"
            "dropped.items.add(new File([bytes], 'dropped.wav', { type: 'audio/wav' }));"
            "document.querySelector('h1').dispatchEvent("
            "  new DragEvent('drop', { dataTransfer: dropped, bubbles: true, cancelable: true }));",
            base64.b64encode(data).decode())
        self.wait_for_all(1)
        self.check_result(self.results()[0], "dropped.wav")
        # One converted output makes no zip.
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "a.download-all"), [])

    def test_an_hour_long_file_moves_while_the_page_answers(self):
        self.open_page()
        silent_hour(os.path.join(FIXTURES, "hour.wav"))
        self.pick(["hour.wav"])
        seen = set()
        slowest = 0.0
        while True:
            asked = time.perf_counter()
            percent, status = self.driver.execute_script(
                "const r = document.querySelector('.result');"
                "return [r.querySelector('progress').value, r.dataset.status || null];")
            slowest = max(slowest, time.perf_counter() - asked)
            if status is not None:
                break
            if 0 < percent < 100:
                seen.add(percent)
            time.sleep(0.05)
        print(f"\nAn hour of 44.1 kHz stereo: percentages seen while converting {sorted(seen)}; "
              f"the page answered a script within {slowest * 1000:.0f} ms at most", flush=True)
        # The page answered while the file converted, each time with a later percentage.
        self.assertGreaterEqual(len(seen), 3, sorted(seen))
        self.assertEqual(status, "0")
        expected = native("hour.wav")
        link = self.driver.find_element(By.CSS_SELECTOR, "a.download")
        self.assertEqual(self.download(link.click, "hour.GSM"), expected["records"])
        os.remove(os.path.join(FIXTURES, "hour.wav"))

    def test_time_of_a_minute_against_the_native_program(self):
        frames = 60 * 44100
        with open(os.path.join(FIXTURES, "minute.wav"), "wb") as f:
            f.write(wav_bytes(2, 44100, 16, noise(frames * 4, 16, 60)))
        native_best = min(self.timed_native("minute.wav") for _ in range(5))
        self.open_page()
        # The page's own clock: from the files' arrival to the result's end.
        self.driver.execute_script(
            "window.run_times = []; let picked = 0;"
            "document.getElementById('wav-files').addEventListener("
            "  'change', () => { picked = performance.now(); }, true);"
            "new MutationObserver(() => {"
            "  const ended = document.querySelectorAll('.result[data-status]').length;"
            "  if (ended > window.run_times.length) window.run_times.push(performance.now() - picked);"
            "}).observe(document.getElementById('results'),"
            "           { subtree: true, attributes: true, attributeFilter: ['data-status'] });")
        for count in range(1, 6):
            self.pick(["minute.wav"])
            self.wait_for_all(count)
        page_best = min(self.driver.execute_script("return window.run_times;")) / 1000
        self.check_result(self.results()[0], "minute.wav")
        print(f"\n60 s of 44.1 kHz stereo, converted and decoded for playing, best of 5: "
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

    def open_page_with_worker_start(self, prelude):
        """The page, with `prelude` run in its worker before the worker's own code."""
        script = self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": (
            "const RealBlob = Blob; window.Blob = function (parts, options) {"
            "  if (options && options.type === 'text/javascript') parts = [%r, ...parts];"
            "  return new RealBlob(parts, options); };" % prelude)})
        try:
            self.open_page()
        finally:
            self.driver.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument",
                                        {"identifier": script["identifier"]})
        for name in ("first.wav", "second.wav"):
            with open(os.path.join(FIXTURES, name), "wb") as f:
                f.write(wav_bytes(1, 8000, 16, noise(3200, 16, 3)))

    def test_running_out_of_memory_ends_that_file_only(self):
        # A browser that cannot give a run's instance its memory, for the first run only: the
        # error Chromium then raises.
        self.open_page_with_worker_start(
            "let refused = 0; const instantiate = WebAssembly.instantiate;"
            "WebAssembly.instantiate = function (module, imports) {"
            "  if (module instanceof WebAssembly.Module && refused++ === 0)"
            "    return Promise.reject(new RangeError("
            "      'WebAssembly.Instance(): Out of memory: Cannot allocate Wasm memory'));"
            "  return instantiate.apply(this, arguments); };\n")
        self.pick(["first.wav", "second.wav"])
        self.wait_for_all(2)
        first, second = self.results()
        self.assertEqual(first.get_attribute("data-status"), "1")
        self.assertEqual(first.find_element(By.CSS_SELECTOR, ".messages").get_attribute(
            "textContent"), "Not enough memory!\n\n")
        self.assertEqual(first.find_elements(By.TAG_NAME, "a"), [])
        self.check_result(second, "second.wav")

    def test_a_file_gone_or_changed_since_it_was_picked(self):
        # Removed, or cut short, while an hour-long file ahead of it converts: each ends with the
        # converter's own message for what happened, never the browser's.
        self.open_page()
        silent_hour(os.path.join(FIXTURES, "hour.wav"))
        data = wav_bytes(1, 8000, 16, noise(8000, 16, 77))
        for name in ("gone.wav", "changed.wav"):
            with open(os.path.join(FIXTURES, name), "wb") as f:
                f.write(data)
        self.pick(["hour.wav", "gone.wav", "changed.wav"])
        os.remove(os.path.join(FIXTURES, "gone.wav"))
        with open(os.path.join(FIXTURES, "changed.wav"), "r+b") as f:
            f.truncate(len(data) // 2)
        self.wait_for_all(3, seconds=240)
        head = ("TUNSKEL - WAV to GSM 06.10 converter\n\nConverting: {0}.wav\n        to: {0}.GSM"
                "\n\n")
        for result, name in zip(self.results()[1:], ("gone", "changed")):
            shown = result.find_element(By.CSS_SELECTOR, ".messages").get_attribute("textContent")
            # Found gone at the start (the converter cannot open it), or refused as it is read
            # (Chromium reads a file changed since it was picked no more), or, in an engine that
            # reads a changed file to its new end, converted with the warning.
            endings = ("Can't open infile!\n\n", "Can't read WAV header!\n\n",
                       "Can't read infile!\n\n")
            if name == "changed":
                endings += ("WARNING: WAV data is shorter than its header says!\n\nDone!\n\n",)
            self.assertTrue(shown.startswith(head.format(name)) and shown.endswith(endings), shown)
            self.assertNotIn("Error", shown)
            if name == "gone":
                self.assertEqual(result.get_attribute("data-status"), "1")
                self.assertEqual(result.find_elements(By.TAG_NAME, "a"), [])
        for name in ("hour.wav", "changed.wav"):
            os.remove(os.path.join(FIXTURES, name))

    def test_a_browser_that_cannot_run_the_worker(self):
        # The worker fails as it starts, or on the first file it is given.
        for prelude in ("throw new Error('no WebAssembly here');\n",
                        "Object.defineProperty(self, 'onmessage', { set() {"
                        "  self.addEventListener('message', () => {"
                        "    throw new Error('no WebAssembly here'); }); } });\n"):
            with self.subTest(prelude=prelude[:20]):
                self.open_page_with_worker_start(prelude)
                self.pick(["first.wav", "second.wav"])
                self.wait_for_all(2)
                for result in self.results():
                    self.assertEqual(result.get_attribute("data-status"), "1")
                    shown = result.find_element(By.CSS_SELECTOR, ".messages").get_attribute(
                        "textContent")
                    self.assertIn("This browser cannot run the converter", shown)
                    self.assertIn("Open this page in a current Chromium, Edge, Firefox or Safari",
                                  shown)
                    self.assertEqual(result.find_elements(By.TAG_NAME, "a"), [])

    def requests_made(self):
        """Every address the page has asked for since the last call."""
        return [e["params"]["request"]["url"] for e in self.browser_events()
                if e["method"] == "Network.requestWillBeSent"]

    def test_every_request_stays_on_the_computer(self):
        self.requests_made()  # what earlier tests left
        self.open_page()
        self.pick(["Front Desk.wav", "Night Message.wav"])
        self.wait_for_all(2)
        # The screenshot in the README: the page after two files.
        self.driver.save_screenshot(os.path.join(OUT, "web-page.png"))
        # Anything else the page tried is refused by its own policy, whatever the network.
        refused = self.driver.execute_async_script(
            "const done = arguments[0];"
            "document.addEventListener('securitypolicyviolation',"
            "  (e) => done(e.effectiveDirective + ' ' + e.blockedURI));"
            "fetch('http://127.0.0.1:9/').catch(() => {});")
        self.assertEqual(refused, "connect-src http://127.0.0.1:9/")
        urls = self.requests_made()
        self.assertEqual([u for u in urls if u.split(":")[0] not in ("file", "data", "blob")], [])
        self.assertIn("file://" + PAGE, urls)
        self.assertTrue(any(u.startswith("blob:") for u in urls), urls)  # the worker
        policy = self.driver.find_element(
            By.CSS_SELECTOR, "meta[http-equiv='Content-Security-Policy']").get_attribute("content")
        self.assertTrue(policy.startswith("default-src 'none';"), policy)
        self.assertNotIn("connect-src", policy)

    def test_from_a_web_server(self):
        server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(http.server.SimpleHTTPRequestHandler,
                                                directory=os.path.dirname(PAGE)))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            address = f"http://127.0.0.1:{server.server_port}/{os.path.basename(PAGE)}"
            self.requests_made()
            self.driver.get(address)
            self.pick(["Front Desk.wav"])
            self.wait_for_all(1)
            self.check_result(self.results()[0], "Front Desk.wav")
            urls = self.requests_made()
            self.assertEqual([u for u in urls if u != address and
                              u.split(":")[0] not in ("data", "blob")], [])
        finally:
            server.shutdown()


if __name__ == "__main__":
    os.makedirs(FIXTURES)
    for fixture, data in table():
        with open(os.path.join(FIXTURES, fixture), "wb") as f:
            f.write(data)
    TABLE = [fixture for fixture, _ in table()] + producers()
    try:
        unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[4:], exit=True)
    finally:
        shutil.rmtree(TEMP, ignore_errors=True)
