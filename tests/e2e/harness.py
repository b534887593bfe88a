"""End-to-end harness: the real velmo-sentrix binary against a stand-in panel site.

Every end-to-end test runs on this module (Python 3 standard library only). One Harness is
one sandbox: a temporary folder, a throw-away test CA, the stand-in HTTPS site on
127.0.0.N:443 answering as the panel host, the maker's second host and a foreign host (and
optionally on more ports and on 127.0.0.1), and any number of shell runs, each under
tests/support/with-hosts so that the real host names reach the stand-in and the test CA is
trusted. Everything it starts is stopped by pid (process group) when the block ends; when
the block fails, the shells' output, the requests and the reports are written to stderr.

    import harness
    class T(harness.TestCase):
        def test_x(self):
            with self.harness() as h:
                h.write_page("/app/sentrix", h.page("report('boot', {url: window.__VM_PANEL_URL});"))
                shell = h.start_shell()
                r = h.wait_report("boot", timeout=harness.START_TIMEOUT)
                self.assertEqual(r["data"]["url"], harness.SETTINGS["builtin_panel_address"])
    if __name__ == "__main__":
        harness.main()

Pages report with report(kind, data) (defined by h.page's helper script): a POST of
{"kind", "href", "time" (page clock, ms), "data"} to "/__report" on the page's own origin,
kept alive across the page's replacement; h.reports() and h.wait_report() read them back,
h.requests() gives every request the site received (with its "time" in seconds).

The pieces (see each docstring):
  Harness(name, window_manager, ports, local_site, routes, extra_names, microphone)
  h.write_page / h.page / h.set_routes                the site's pages and routes
  h.start_shell(*args, shared_signin, env, inspector, expect_running) -> Shell
  h.recorder(name, exit_status, stdout) -> Recorder   recording stand-ins first on PATH
  h.windows / h.wait_window / h.change_wm_state / h.activate_window / h.screen_work_area
                                                      X11 windows
  h.page_targets(shell)                               page addresses from WebKit's inspector
  shell.stdout() / stderr() / wait_output / wait_exit / running / stop
  wait_until(predicate, timeout, what)                the one bounded wait

Environment (set by tests/e2e/CMakeLists.txt): VELMO_E2E_SETTINGS, a JSON file with the
binary's path ("binary"), the source folder ("source_dir") and the build settings the tests
compare against ("panel_host", "second_host", "maker_domain", "builtin_panel_address",
"title_en", "title_fa"). The test bed (tests/testbed.sh) gives DISPLAY, the session bus and
the keyring. VELMO_E2E_KEEP=1 keeps the sandbox folder for a look afterwards.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import zlib

import x11

with open(os.environ["VELMO_E2E_SETTINGS"], encoding="utf-8") as _f:
    SETTINGS = json.load(_f)

SOURCE_DIR = SETTINGS["source_dir"]
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
import standin  # noqa: E402

WITH_HOSTS = os.path.join(SOURCE_DIR, "tests", "support", "with-hosts")
PANEL_HOST = SETTINGS["panel_host"]
SECOND_HOST = SETTINGS["second_host"]
FOREIGN_HOST = "other.example"
SITE_NAMES = [PANEL_HOST, SECOND_HOST, FOREIGN_HOST]

# Bounds for waits; generous, because a cold WebKit under Xvfb is slow on a loaded machine.
START_TIMEOUT = 60
WAIT_TIMEOUT = 30
POLL = 0.05

# The report helper every test page carries (see Harness.page).
REPORT_SCRIPT = """
window.report = function (kind, data) {
  var body = JSON.stringify({kind: kind, href: location.href, time: performance.timeOrigin + performance.now(),
                             data: data === undefined ? null : data});
  // keepalive: the report survives the page being replaced right after it.
  return fetch("/__report", {method: "POST", headers: {"content-type": "application/json"}, body: body,
                             keepalive: body.length < 60000}).catch(function () {});
};
window.sleep = function (ms) { return new Promise(function (r) { setTimeout(r, ms); }); };
"""


def wait_until(predicate, timeout=WAIT_TIMEOUT, what="condition"):
    """Polls predicate until it gives a truthy value, which is returned; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %gs waiting for %s" % (timeout, what))
        time.sleep(POLL)


def loopback_index(name):
    """A stable N in 2..250 for 127.0.0.N, from the test's name, so that parallel tests
    rarely meet (a taken address moves on to the next one)."""
    return 2 + zlib.crc32(name.encode()) % 249


def _free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def _signal_group(proc, sig):
    try:
        os.killpg(proc.pid, sig)
    except ProcessLookupError:
        pass


def _wait_quietly(proc, grace):
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        pass


def _kill_group(proc, grace=5.0):
    """Ends a process started in its own session, and its whole group, by pid."""
    if proc.poll() is None:
        _signal_group(proc, signal.SIGTERM)
        _wait_quietly(proc, grace)
    _signal_group(proc, signal.SIGKILL)  # stragglers of the group (web processes)
    _wait_quietly(proc, grace)


class Shell:
    """One run of the binary. stdout and stderr are captured (and kept in files)."""

    def __init__(self, proc, folder, args, env):
        self.proc = proc
        self.args = args
        self.env = env
        self.folder = folder
        self._out = {"stdout": bytearray(), "stderr": bytearray()}
        self._lock = threading.Lock()
        self._readers = [threading.Thread(target=self._read, args=(name, stream), daemon=True)
                         for name, stream in (("stdout", proc.stdout), ("stderr", proc.stderr))]
        for t in self._readers:
            t.start()

    def _read(self, name, stream):
        with open(os.path.join(self.folder, name), "ab") as copy:
            for chunk in iter(lambda: stream.read1(65536), b""):
                with self._lock:
                    self._out[name] += chunk
                copy.write(chunk)
                copy.flush()

    @property
    def pid(self):
        # with-hosts and unshare exec into the binary, so the pid is the binary's own.
        return self.proc.pid

    def stdout(self):
        with self._lock:
            return self._out["stdout"].decode("utf-8", "replace")

    def stderr(self):
        with self._lock:
            return self._out["stderr"].decode("utf-8", "replace")

    def running(self):
        return self.proc.poll() is None

    def wait_output(self, pattern, stream="stderr", timeout=WAIT_TIMEOUT):
        """Waits for a regular expression in stdout or stderr; gives the match."""
        regex = re.compile(pattern)
        text = self.stdout if stream == "stdout" else self.stderr
        return wait_until(lambda: regex.search(text()), timeout,
                          "%r on %s; %s so far:\n%s" % (pattern, stream, stream, text()))

    def wait_exit(self, timeout=WAIT_TIMEOUT):
        """Waits for the process to end by itself; gives its exit status (-N: signal N)."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the shell did not exit within %gs" % timeout)
        for t in self._readers:
            t.join(5)
        return status

    def stop(self):
        _kill_group(self.proc)
        for t in self._readers:
            t.join(5)
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()

    def describe(self):
        return "shell %s (status %s)\n--- stdout\n%s\n--- stderr\n%s" % (
            self.args, self.proc.poll(), self.stdout()[-4000:], self.stderr()[-8000:])


class Recorder:
    """A stand-in program placed first on the shell's PATH; every call appends its
    arguments (as a JSON list) to a log."""

    def __init__(self, bin_dir, name, exit_status=0, stdout=""):
        self.name = name
        self.log = os.path.join(bin_dir, name + ".calls")
        path = os.path.join(bin_dir, name)
        with open(path, "w") as f:
            f.write("#!%s\n" % sys.executable)
            f.write("import json, sys\n")
            f.write("with open(%r, 'a') as log:\n" % self.log)
            f.write("    log.write(json.dumps(sys.argv[1:]) + '\\n')\n")
            f.write("sys.stdout.write(%r)\n" % stdout)
            f.write("sys.exit(%d)\n" % exit_status)
        os.chmod(path, 0o755)

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.strip()]


class Harness:
    """One sandbox; use as a context manager. name picks the loopback address.

    window_manager=True runs the shell on a private Xvfb display with openbox, for tests
    that need real window geometry; otherwise the test bed's display is used.
    ports: the stand-in's ports on 127.0.0.N (443 first). local_site=True also serves on
    127.0.0.1 (and "localhost") on a free port: see local_origin. extra_names: more host
    names that the site answers as (and that the shell reaches it by). microphone=True runs
    a private PulseAudio server with one silent capture source that the shells use (the
    test is skipped when PulseAudio is not installed): WebKit asks for a user-media
    permission only when a matching capture device exists.
    """

    def __init__(self, name, window_manager=False, ports=(443,), local_site=False, routes=None,
                 extra_names=(), microphone=False):
        self.name = name
        self.site_names = SITE_NAMES + list(extra_names)
        self.settings = SETTINGS
        self._window_manager = window_manager
        self._microphone = microphone
        self.pulse_server = None
        self._ports = list(ports)
        self._local_site = local_site
        self._initial_routes = routes or []
        self._shells = []
        self._procs = []  # helper processes (Xvfb, openbox), stopped in reverse order
        self._sites = []
        self.display = os.environ.get("DISPLAY", "")
        self.local_origin = None

    # -- set-up and tear-down

    def __enter__(self):
        self.root = tempfile.mkdtemp(prefix="velmo-e2e-")
        try:
            self._setup()
        except unittest.SkipTest:
            self._teardown(failed=False)
            raise
        except BaseException:
            self._teardown(failed=True)
            raise
        return self

    def __exit__(self, exc_type, exc, tb):
        self._teardown(failed=exc_type is not None)

    def _setup(self):
        for sub in ("pages", "tls", "bin", "runs"):
            os.makedirs(os.path.join(self.root, sub))
        self.pages_dir = os.path.join(self.root, "pages")
        self.bin_dir = os.path.join(self.root, "bin")
        self.routes_path = os.path.join(self.root, "routes.json")
        self._cert_names = self.site_names + (["localhost", "127.0.0.1"] if self._local_site else [])
        self.ca = standin.make_test_ca(os.path.join(self.root, "tls"), self._cert_names)
        self.set_routes(self._initial_routes)
        self.address = self._bind_sites()
        if self._local_site:
            self._sites.append(self._site("127.0.0.1", 0))
            self.local_origin = "https://127.0.0.1:%d" % self._sites[-1].port
        if self._window_manager:
            self._start_private_display()
        if self._microphone:
            self._start_sound_server()

    def _site(self, host, port):
        site = standin.StandIn(tls_dir=os.path.join(self.root, "tls"), names=self._cert_names, host=host,
                               port=port, routes_path=self.routes_path, static_dir=self.pages_dir)
        return site.start()

    def _bind_sites(self):
        first = loopback_index(self.name)
        for step in range(249):
            address = "127.0.0.%d" % (2 + (first - 2 + step) % 249)
            started = []
            try:
                for port in self._ports:
                    started.append(self._site(address, port))
            except OSError:
                for s in started:
                    s.stop()
                continue
            self._sites.extend(started)
            return address
        raise AssertionError("no free loopback address for the stand-in site")

    def _start_private_display(self):
        read_fd, write_fd = os.pipe()
        with open(os.path.join(self.root, "xvfb.log"), "wb") as log:
            xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1600x1000x24", "-nolisten",
                 "tcp"], pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=log,
                start_new_session=True)
        os.close(write_fd)
        self._procs.append(xvfb)
        number = b""
        deadline = time.monotonic() + START_TIMEOUT
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read_fd, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_fd)
        if not number.strip():
            raise AssertionError("Xvfb gave no display number")
        self.display = ":" + number.decode().strip()
        home = os.path.join(self.root, "openbox-home")
        os.makedirs(home)
        env = dict(os.environ, DISPLAY=self.display, HOME=home, XDG_CONFIG_HOME=home,
                   XDG_CACHE_HOME=home, XDG_DATA_HOME=home)
        with open(os.path.join(self.root, "openbox.log"), "wb") as log:
            self._procs.append(subprocess.Popen(
                ["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL, stderr=log,
                start_new_session=True))
        with x11.Display(self.display) as d:
            wait_until(d.has_window_manager, START_TIMEOUT, "openbox on " + self.display)

    def _start_sound_server(self):
        if not shutil.which("pulseaudio") or not shutil.which("pactl"):
            raise unittest.SkipTest("pulseaudio is not installed: no capture device to ask for")
        folder = os.path.join(self.root, "pulse")
        os.makedirs(folder, mode=0o700)
        socket_path = os.path.join(folder, "native")
        env = dict(os.environ, HOME=folder, XDG_RUNTIME_DIR=folder, XDG_CONFIG_HOME=folder)
        env.pop("PULSE_SERVER", None)
        with open(os.path.join(self.root, "pulseaudio.log"), "wb") as log:
            self._procs.append(subprocess.Popen(
                ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--disable-shm=yes",
                 "--load=module-native-protocol-unix socket=%s auth-anonymous=1" % socket_path,
                 "--load=module-null-source source_name=velmo_test_microphone"],
                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log,
                start_new_session=True))
        self.pulse_server = "unix:" + socket_path

        def answers():
            if not os.path.exists(socket_path):
                return False
            probe = subprocess.run(["pactl", "--server", self.pulse_server, "list", "short",
                                    "sources"], env=env, capture_output=True, timeout=10)
            return probe.returncode == 0 and b"velmo_test_microphone" in probe.stdout
        wait_until(answers, START_TIMEOUT, "the private PulseAudio server")

    def _teardown(self, failed):
        for shell in self._shells:
            shell.stop()
        if failed:
            for shell in self._shells:
                sys.stderr.write(shell.describe() + "\n")
            for r in self.requests():
                sys.stderr.write("request: %s %s %s\n" % (r["method"], r["host"], r["target"]))
            for r in self.reports():
                sys.stderr.write("report: %s\n" % json.dumps(r, ensure_ascii=False)[:2000])
        for site in self._sites:
            site.stop()
        for proc in reversed(self._procs):
            _kill_group(proc)
        if os.environ.get("VELMO_E2E_KEEP") == "1":
            sys.stderr.write("sandbox kept: %s\n" % self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)

    # -- the site

    def page(self, script, body="", head=""):
        """A test page: the report helper, then script (run as a classic script)."""
        return ("<!doctype html>\n<html><head><meta charset=\"utf-8\">%s<script>%s</script>"
                "</head><body>%s<script>%s</script></body></html>\n"
                % (head, REPORT_SCRIPT, body, script))

    def write_page(self, path, html):
        """Serves html at path on every host: "/a/b" becomes the folder a/b with an
        index.html (so the address needs no extension); a path with an extension is a file."""
        rel = path.lstrip("/")
        target = os.path.join(self.pages_dir, rel)
        if not rel or not os.path.splitext(rel)[1]:
            target = os.path.join(target, "index.html")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "w", encoding="utf-8") as f:
            f.write(html)

    def set_routes(self, routes):
        """The stand-in's route table (see standin.py); re-read on every request."""
        tmp = self.routes_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(routes, f)
        os.replace(tmp, self.routes_path)

    def requests(self, host=None, path=None):
        found = []
        for site in self._sites:
            found.extend(site.requests())
        found.sort(key=lambda r: r["time"])
        return [r for r in found if r["route"] != "report" and (host is None or r["host"] == host)
                and (path is None or r["path"] == path)]

    def reports(self, kind=None):
        found = []
        for site in self._sites:
            found.extend(site.reports())
        return [r for r in found if isinstance(r, dict) and (kind is None or r.get("kind") == kind)]

    def wait_report(self, kind, where=None, timeout=WAIT_TIMEOUT):
        """The first report of kind (for which where(report) holds) once it has come."""
        def find():
            for r in self.reports(kind):
                if where is None or where(r):
                    return r
            self._check_shells_alive()
            return None
        return wait_until(find, timeout, "a %r report" % kind)

    def wait_reports(self, kind, count, timeout=WAIT_TIMEOUT):
        def enough():
            self._check_shells_alive()
            found = self.reports(kind)
            return found if len(found) >= count else None
        return wait_until(enough, timeout, "%d %r reports" % (count, kind))

    def _check_shells_alive(self):
        for shell in self._shells:
            if shell.proc.poll() is not None and getattr(shell, "expect_running", True):
                raise AssertionError("the shell ended early:\n" + shell.describe())

    # -- the shell

    def recorder(self, name, exit_status=0, stdout=""):
        """A recording stand-in for an outside program (spd-say, xdg-open, ...)."""
        return Recorder(self.bin_dir, name, exit_status, stdout)

    def shell_env(self, shared_signin="0", env=None, run_dir=None):
        run_dir = run_dir or tempfile.mkdtemp(dir=os.path.join(self.root, "runs"))
        fresh = {}
        for sub in ("home", "config", "data", "cache", "state", "tmp", "signin"):
            os.makedirs(os.path.join(run_dir, sub), exist_ok=True)
        runtime = os.path.join(run_dir, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        fresh.update({
            "PATH": self.bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.path.join(run_dir, "home"),
            "XDG_CONFIG_HOME": os.path.join(run_dir, "config"),
            "XDG_DATA_HOME": os.path.join(run_dir, "data"),
            "XDG_CACHE_HOME": os.path.join(run_dir, "cache"),
            "XDG_STATE_HOME": os.path.join(run_dir, "state"),
            "XDG_RUNTIME_DIR": runtime,
            "TMPDIR": os.path.join(run_dir, "tmp"),
            "VELMO_SIGNIN_DIR": os.path.join(run_dir, "signin"),
            "DISPLAY": self.display,
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "LANG": "C.UTF-8",
        })
        for passed in ("DBUS_SESSION_BUS_ADDRESS",):
            if passed in os.environ:
                fresh[passed] = os.environ[passed]
        if self.pulse_server:
            fresh["PULSE_SERVER"] = self.pulse_server
        if shared_signin is not None:
            fresh["VELMO_SHARED_SIGNIN"] = shared_signin
        for key, value in (env or {}).items():
            if value is None:
                fresh.pop(key, None)
            else:
                fresh[key] = value
        return fresh

    def start_shell(self, *args, shared_signin="0", env=None, inspector=False,
                    expect_running=True):
        """Starts the binary with args (text, or bytes for arguments that are not UTF-8).

        shared_signin: the value of VELMO_SHARED_SIGNIN, or None to leave it unset. env:
        extra variables (None removes one). inspector=True turns on WebKit's remote
        inspector page on a free loopback port (see page_targets).
        expect_running=False: the run may end by itself (waits then do not fail on it).
        """
        run_dir = tempfile.mkdtemp(dir=os.path.join(self.root, "runs"))
        full_env = self.shell_env(shared_signin, env, run_dir)
        shell_inspector = None
        if inspector:
            shell_inspector = "127.0.0.1:%d" % _free_port()
            full_env["WEBKIT_INSPECTOR_HTTP_SERVER"] = shell_inspector
        command = [WITH_HOSTS, "--ca", self.ca["ca_cert"]]
        for name in self.site_names:
            command += ["--map", "%s=%s" % (name, self.address)]
        command += ["--", SETTINGS["binary"], *args]
        proc = subprocess.Popen([os.fsencode(c) if isinstance(c, str) else c for c in command],
                                env={k.encode(): v.encode() if isinstance(v, str) else v
                                     for k, v in full_env.items()},
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True, cwd=run_dir)
        shell = Shell(proc, run_dir, list(args), full_env)
        shell.expect_running = expect_running
        shell.inspector = shell_inspector
        self._shells.append(shell)
        return shell

    # -- observing windows

    def windows(self, shell):
        """The shell's top-level X windows as dicts: id, title, maximized, state, geometry,
        min_size."""
        with x11.Display(self.display) as d:
            found = []
            for w in d.client_windows():
                if d.pid(w) != shell.pid:
                    continue
                found.append({"id": w, "title": d.title(w), "maximized": d.maximized(w),
                              "state": d.wm_state(w), "geometry": d.geometry(w),
                              "min_size": d.min_size(w)})
            return found

    def wait_window(self, shell, where=None, timeout=START_TIMEOUT):
        def find():
            self._check_shells_alive()
            for w in self.windows(shell):
                if where is None or where(w):
                    return w
            return None
        return wait_until(find, timeout, "a window of the shell")

    def change_wm_state(self, window_id, add, states):
        with x11.Display(self.display) as d:
            d.change_wm_state(window_id, add, states)

    def activate_window(self, window_id):
        """Activates a window through the window manager (_NET_ACTIVE_WINDOW)."""
        with x11.Display(self.display) as d:
            d.activate(window_id)

    def screen_work_area(self):
        """(x, y, width, height) of the window manager's work area."""
        with x11.Display(self.display) as d:
            value = d.property(d.root, "_NET_WORKAREA", "CARDINAL")
            return tuple(value[1][:4]) if value else None

    def page_targets(self, shell):
        """[(title, url)] of every page view of the shell, from WebKit's remote inspector
        page (start_shell(inspector=True)); empty until the inspector answers."""
        import html
        import urllib.request
        try:
            text = urllib.request.urlopen("http://%s/" % shell.inspector, timeout=5).read()
        except OSError:
            return []
        text = text.decode("utf-8", "replace")
        pairs = re.findall(r'<div class="targetname">(.*?)</div><div class="targeturl">(.*?)</div>',
                           text)
        return [(html.unescape(t), html.unescape(u)) for t, u in pairs]


class TestCase(unittest.TestCase):
    """unittest.TestCase with a harness named after the running test."""

    def harness(self, **options):
        return Harness(self.id(), **options)


def query_of(url):
    return urllib.parse.urlsplit(url).query


def main():
    unittest.main(verbosity=2)
