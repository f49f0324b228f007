# SPDX-License-Identifier: MIT
"""The three engines the page's users have, each driven the same few ways: open an address, run
an async script, pick files into a field, click an element as a user does, save downloads into one
folder, and count the page's workers where the driver lists them (WebKitGTK's does not). Chromium
and WebKitGTK through Selenium and their own WebDriver servers; Firefox through its own WebDriver
BiDi, spoken over a websocket. All from Debian's packages.
"""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time

import websocket
from selenium import webdriver
from selenium.common.exceptions import ElementClickInterceptedException
from selenium.webdriver.chrome.service import Service as chrome_service
from selenium.webdriver.common import utils
from selenium.webdriver.common.by import By
from selenium.webdriver.remote.file_detector import UselessFileDetector
from selenium.webdriver.webkitgtk.service import Service as webkit_service

# An async function of `args`, its result given back as JSON.
SELENIUM_CALL = ("const done = arguments[1];"
                 "(async (args) => { %s })(JSON.parse(arguments[0])).then("
                 "  (r) => done(JSON.stringify(r === undefined ? null : r)),"
                 "  (e) => done(JSON.stringify({ script_error: String(e) })));")
BIDI_CALL = ("async (text) => { const args = JSON.parse(text);"
             "  try { const r = await (async () => { %s })();"
             "        return JSON.stringify(r === undefined ? null : r); }"
             "  catch (e) { return JSON.stringify({ script_error: String(e) }); } }")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def on_loopback(service_class):
    """A WebDriver server reached at 127.0.0.1: a minimal system may have no /etc/hosts to name
    localhost, and the test's network namespace has no DNS."""
    class service(service_class):
        @property
        def service_url(self):
            return f"http://127.0.0.1:{self.port}"

        def is_connectable(self):
            return utils.is_connectable(self.port, "127.0.0.1")
    return service


def parsed(text):
    value = json.loads(text)
    if isinstance(value, dict) and "script_error" in value:
        raise AssertionError("the script failed: " + value["script_error"])
    return value


class selenium_browser:
    """What Chromium and WebKitGTK share: Selenium's classic WebDriver."""

    def open(self, address):
        self.driver.get(address)

    def call(self, body, *args):
        """Runs `body`, the body of an async function of `args`, in the page; gives its result."""
        self.driver.set_script_timeout(600)
        return parsed(self.driver.execute_async_script(SELENIUM_CALL % body, json.dumps(args)))

    def pick(self, selector, paths):
        self.driver.find_element(By.CSS_SELECTOR, selector).send_keys("\n".join(paths))

    def click(self, selector, n=0):
        element = self.driver.find_elements(By.CSS_SELECTOR, selector)[n]
        self.driver.execute_script("arguments[0].scrollIntoView({ block: 'center' });", element)
        try:
            element.click()
        except ElementClickInterceptedException:
            raise AssertionError(f"{selector} #{n} is covered: " + self.driver.execute_script(
                "const r = arguments[0].getBoundingClientRect();"
                "const e = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);"
                "return JSON.stringify([r.x, r.y, innerHeight, e && e.outerHTML.slice(0, 120)]);",
                element)) from None

    def workers(self):
        """How many workers the open page runs: None where the driver does not say."""
        return None

    def quit(self):
        self.driver.quit()


class chromium(selenium_browser):
    name = "Chromium"

    def __init__(self, scratch):
        self.downloads = os.path.join(scratch, "downloads")
        os.makedirs(self.downloads)
        options = webdriver.ChromeOptions()
        # Chromium and chromedriver talk through a pipe, with no name to look up. A page served
        # over HTTP and then left would stay in the back-forward cache with its worker, which
        # the next page's count of its workers would take for its own.
        for flag in ("--headless=new", "--remote-debugging-pipe", "--disable-gpu",
                     "--no-first-run", "--disable-sync", "--disable-background-networking",
                     "--disable-component-update", "--disable-quic", "--window-size=1000,1100",
                     f"--user-data-dir={scratch}/profile",
                     "--autoplay-policy=no-user-gesture-required",
                     "--disable-back-forward-cache"):
            options.add_argument(flag)
        if os.geteuid() == 0:  # Chromium refuses to start as root with its sandbox
            options.add_argument("--no-sandbox")
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        options.add_experimental_option("prefs", {"download.default_directory": self.downloads,
                                                  "download.prompt_for_download": False})
        options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
        self.driver = webdriver.Chrome(
            service=on_loopback(chrome_service)(shutil.which("chromedriver")), options=options)
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                    {"behavior": "allow", "downloadPath": self.downloads})

    def requests_made(self):
        """Every address the page has asked for since the last call."""
        events = [json.loads(e["message"])["message"] for e in self.driver.get_log("performance")]
        return [e["params"]["request"]["url"] for e in events
                if e["method"] == "Network.requestWillBeSent"]

    def workers(self):
        targets = self.driver.execute_cdp_cmd("Target.getTargets", {})["targetInfos"]
        return sum(t["type"] == "worker" for t in targets)


class webkit(selenium_browser):
    """WebKitGTK's MiniBrowser, run by WebKitWebDriver under Xvfb (run_web_test.sh starts it).
    Its downloads land in $HOME, so HOME is the test's own."""
    name = "WebKitGTK"

    def __init__(self, scratch):
        self.downloads = os.path.join(scratch, "home")
        os.makedirs(self.downloads)
        os.environ["HOME"] = self.downloads
        options = webdriver.WebKitGTKOptions()
        options.binary_location = shutil.which("MiniBrowser") or next(
            p for p in ("/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser",
                        "/usr/lib/aarch64-linux-gnu/webkit2gtk-4.1/MiniBrowser",
                        "/usr/libexec/webkit2gtk-4.1/MiniBrowser") if os.path.exists(p))
        options.add_argument("--automation")
        # This Selenium's WebKitGTK class takes no service; its own server is started the same way.
        self.service = on_loopback(webkit_service)(shutil.which("WebKitWebDriver"))
        self.service.start()
        self.driver = webdriver.Remote(command_executor=self.service.service_url, options=options)
        self.driver.file_detector = UselessFileDetector()  # the files are on this machine
        self.driver.set_window_size(1000, 1100)

    def quit(self):
        super().quit()
        self.service.stop()


class firefox:
    """Firefox ESR, headless, through WebDriver BiDi: a websocket client that sends no Origin
    header, which the remote agent refuses. Downloads go where the profile says, without asking."""
    name = "Firefox"

    def __init__(self, scratch):
        self.downloads = os.path.join(scratch, "downloads")
        profile = os.path.join(scratch, "profile")
        os.makedirs(self.downloads)
        os.makedirs(profile)
        prefs = {
            "browser.download.folderList": 2, "browser.download.dir": self.downloads,
            "browser.download.useDownloadDir": True,
            "browser.download.always_ask_before_handling_new_types": False,
            "browser.download.start_downloads_in_tmp_dir": False,
            "browser.download.alwaysOpenPanel": False,
            "browser.helperApps.neverAsk.saveToDisk": "application/octet-stream,audio/wav,application/zip",
            "media.autoplay.default": 0, "browser.shell.checkDefaultBrowser": False,
            "app.update.disabledForTesting": True, "datareporting.policy.dataSubmissionEnabled": False,
            "toolkit.telemetry.reportingpolicy.firstRun": False,
            "network.connectivity-service.enabled": False, "network.captive-portal-service.enabled": False,
        }
        with open(os.path.join(profile, "user.js"), "w") as f:
            for key, value in prefs.items():
                f.write(f"user_pref({json.dumps(key)}, {json.dumps(value)});\n")
        # Firefox plays sound only into a sound server: a PulseAudio of the test's own, with a
        # sink that goes nowhere, as the machine has no sound card.
        runtime = os.path.join(scratch, "runtime")
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ, HOME=os.path.join(scratch, "home"), XDG_RUNTIME_DIR=runtime,
                   MOZ_CRASHREPORTER_DISABLE="1")
        self.sound = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
             "--load=module-null-sink", "--load=module-native-protocol-unix auth-anonymous=1"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        server = os.path.join(runtime, "pulse", "native")
        deadline = time.monotonic() + 30
        while not os.path.exists(server):
            if time.monotonic() > deadline or self.sound.poll() is not None:
                raise AssertionError("PulseAudio did not start")
            time.sleep(0.05)
        env["PULSE_SERVER"] = "unix:" + server
        port = free_port()
        self.process = subprocess.Popen(
            [shutil.which("firefox-esr") or shutil.which("firefox"), "--headless", "--no-remote",
             "--profile", profile, f"--remote-debugging-port={port}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + 60
        while True:
            try:
                self.socket = websocket.create_connection(f"ws://127.0.0.1:{port}/session",
                                                          suppress_origin=True)
                break
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise
                time.sleep(0.2)
        self.next_id = 0
        self.send("session.new", {"capabilities": {}})
        self.context = self.send("browsingContext.getTree", {})["contexts"][0]["context"]

    def send(self, method, params):
        self.next_id += 1
        asked = self.next_id
        self.socket.send(json.dumps({"id": asked, "method": method, "params": params}))
        while True:
            reply = json.loads(self.socket.recv())
            if reply.get("id") != asked:
                continue  # an event: none is subscribed to
            if reply.get("type") == "error":
                raise AssertionError(f"{method}: {reply['error']}: {reply.get('message')}")
            return reply["result"]

    def open(self, address):
        self.send("browsingContext.navigate", {"context": self.context, "url": address,
                                               "wait": "complete"})

    def call(self, body, *args):
        result = self.send("script.callFunction", {
            "functionDeclaration": BIDI_CALL % body, "awaitPromise": True,
            "arguments": [{"type": "string", "value": json.dumps(args)}],
            "target": {"context": self.context}})
        if result["type"] != "success":
            raise AssertionError(f"the script failed: {result}")
        return parsed(result["result"]["value"])

    def workers(self):
        realms = self.send("script.getRealms", {})["realms"]
        return sum(r["type"] == "dedicated-worker" for r in realms)

    def element(self, selector, n=0):
        result = self.send("script.callFunction", {
            "functionDeclaration": "(s, n) => { const e = document.querySelectorAll(s)[n];"
                                   "  e.scrollIntoView({ block: 'center' }); return e; }",
            "awaitPromise": False, "resultOwnership": "root",
            "arguments": [{"type": "string", "value": selector}, {"type": "number", "value": n}],
            "target": {"context": self.context}})
        if result["type"] != "success" or result["result"]["type"] != "node":
            raise AssertionError(f"no element {selector} #{n}: {result}")
        return {"sharedId": result["result"]["sharedId"]}

    def pick(self, selector, paths):
        self.send("input.setFiles", {"context": self.context, "element": self.element(selector),
                                     "files": list(paths)})

    def click(self, selector, n=0):
        self.send("input.performActions", {"context": self.context, "actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "x": 0, "y": 0,
                         "origin": {"type": "element", "element": self.element(selector, n)}},
                        {"type": "pointerDown", "button": 0},
                        {"type": "pointerUp", "button": 0}]}]})
        self.send("input.releaseActions", {"context": self.context})

    def quit(self):
        try:
            self.send("session.end", {})
        except Exception:  # the browser may close the socket as it ends the session
            pass
        self.process.terminate()
        self.process.wait(30)
        self.sound.terminate()
        self.sound.wait(30)


ENGINES = {"chromium": chromium, "webkit": webkit, "firefox": firefox}


def start(engine):
    return ENGINES[engine](tempfile.mkdtemp(prefix=f"{engine}-"))
