"""Support for the shared sign-in's end-to-end tests (tests/e2e/test_signin*.py).

    import signin_e2e            # re-runs the test on a private keyring first (see below)
    with self.harness() as h:
        s = signin_e2e.Signin(h)
        s.serve_driver()                     # the job-driven page at the start address
        s.store_record("u-1", "Refresh...")  # the shared entry, through secret-tool
        shell = s.start()                    # switch on, the shared sign-in folder
        s.wait_loaded()
        reply = s.call("velmo_signin_state")  # {"ok": True, "value": ...} or {"ok": False, "error": ...}

The shared entry is one item of the user's keyring, so every test file re-runs itself on a
bus and gnome-keyring of its own (tests/signin/private-keyring) before anything else runs.
"""

import json
import os
import subprocess
import sys
import time

import harness

_HERE = os.path.dirname(os.path.abspath(__file__))
PRIVATE_KEYRING = os.path.join(_HERE, "private-keyring")


def _on_private_keyring():
    bus = os.environ.get("DBUS_SESSION_BUS_ADDRESS")
    return bool(bus) and os.environ.get("VELMO_PRIVATE_KEYRING_BUS") == bus


if not _on_private_keyring():
    sys.stdout.flush()
    sys.stderr.flush()
    os.execv(PRIVATE_KEYRING, [PRIVATE_KEYRING, sys.executable, os.path.abspath(sys.argv[0]), *sys.argv[1:]])


STORE_SERVICE = harness.SETTINGS["signin_store_service"]
USER_AGENT = harness.SETTINGS["signin_user_agent"]
PANEL = harness.SETTINGS["panel_host"]
BUILTIN = harness.SETTINGS["builtin_panel_address"]
START_LINES = ("start: off", "start: own sign-in (", "start: shared session")
SIGNED_OUT_LINE = "signed out elsewhere: clearing this app's cookies and showing the sign-in wall"

# The test page: reports each load, then runs the jobs the test serves at /t/job/CHANNEL
# (one at a time, answered once each) and reports every outcome.
DRIVER = r"""
var channel = new URLSearchParams(location.search).get("ch") || "main";
report("loaded", {channel: channel, panel: window.__VM_PANEL_URL, cookie: document.cookie,
                  stored: localStorage.getItem("probe")});
async function runJob(job) {
  try {
    var value = job.eval !== undefined ? await (0, eval)(job.eval)
                                       : await window.__SHELL__.invoke(job.cmd, job.args || {});
    return {ok: true, value: value === undefined ? null : value};
  } catch (e) {
    return {ok: false, error: typeof e === "string" ? e : String(e && e.message !== undefined ? e.message : e)};
  }
}
(async function () {
  for (;;) {
    var job = null;
    try {
      var r = await fetch("/t/job/" + channel, {cache: "no-store"});
      if (r.status === 200) job = await r.json();
    } catch (e) {}
    if (!job) { await sleep(40); continue; }
    var out = await runJob(job);
    out.id = job.id;
    out.channel = channel;
    await report("job", out);
  }
})();
"""

# Marks the page's origin with a cookie and a local-storage item.
MARK_SITE = ("document.cookie = 'probe=1; Max-Age=3600; Path=/; Secure; SameSite=Lax';"
             "localStorage.setItem('probe', '1'); document.cookie")


def record_json(user_id, refresh_token, updated_at=1767225600000):
    return json.dumps({"v": 1, "user_id": user_id, "refresh_token": refresh_token, "updated_at": updated_at},
                      separators=(",", ":"))


class LockHolder:
    """Another process holding device.lock in folder (created fresh, so never stale)."""

    def __init__(self, folder):
        os.makedirs(folder, exist_ok=True)
        self.path = os.path.join(folder, "device.lock")
        self.proc = subprocess.Popen(
            [sys.executable, "-c",
             "import os, sys, time\n"
             "fd = os.open(sys.argv[1], os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o666)\n"
             "os.write(fd, b'%d\\n' % os.getpid()); os.close(fd)\n"
             "print('held', flush=True)\n"
             "time.sleep(120)\n", self.path],
            stdout=subprocess.PIPE, start_new_session=True)
        if self.proc.stdout.readline().strip() != b"held":
            self.stop()
            raise AssertionError("the lock holder did not take " + self.path)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self.proc.stdout.close()
        if os.path.exists(self.path):
            os.remove(self.path)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Signin:
    """One harness's sign-in scene: the driver page, the API routes, the shared entry and
    folder, and the shell's log lines."""

    def __init__(self, h):
        self.h = h
        self.folder = os.path.join(h.root, "signin")  # shared by every shell of the test
        self.api_routes = []
        self.extra_routes = []
        self._job = 0
        self.secrets = set()  # texts that must never appear in a log line
        self.clear_entry()  # the keyring outlives one test

    # -- the site

    def serve_driver(self, *paths):
        page = self.h.page(DRIVER)
        for path in ("/app/sentrix", "/t/driver") + paths:
            self.h.write_page(path, page)

    def _routes(self, jobs=()):
        self.h.set_routes(list(jobs) + self.extra_routes + self.api_routes)

    def set_api(self, *routes):
        """The sign-in API's answers (standin route objects)."""
        self.api_routes = list(routes)
        self._routes()

    def api_requests(self, path=None):
        return [r for r in self.h.requests(host=PANEL) if r["path"].startswith("/api/")
                and (path is None or r["path"] == path)]

    # -- the shared state

    def _secret_tool(self, *args, stdin=None):
        return subprocess.run(["secret-tool", *args], input=stdin, capture_output=True, timeout=20)

    def store_text(self, text):
        self.secrets.add(text)
        done = self._secret_tool("store", "--label", "velmo test", "service", STORE_SERVICE, "username", "shared",
                                 "target", "default", stdin=text.encode())
        if done.returncode != 0:
            raise AssertionError("secret-tool store failed: %r" % done.stderr)

    def store_record(self, user_id, refresh_token):
        self.secrets.add(refresh_token)
        text = record_json(user_id, refresh_token)
        self.store_text(text)
        return text

    def stored_text(self):
        """The entry's text, or None."""
        done = self._secret_tool("lookup", "service", STORE_SERVICE, "username", "shared", "target", "default")
        return done.stdout.decode() if done.returncode == 0 and done.stdout else None

    def stored_record(self):
        text = self.stored_text()
        return json.loads(text) if text is not None else None

    def clear_entry(self):
        self._secret_tool("clear", "service", STORE_SERVICE, "username", "shared", "target", "default")

    def marker(self):
        try:
            with open(os.path.join(self.folder, "signed-out-at")) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return 0

    def lock_exists(self):
        return os.path.exists(os.path.join(self.folder, "device.lock"))

    # -- shells

    def start(self, *args, shared_signin="1", env=None, **options):
        full_env = {"VELMO_SIGNIN_DIR": self.folder}
        full_env.update(env or {})
        return self.h.start_shell(*args, shared_signin=shared_signin, env=full_env, **options)

    def sign_out_elsewhere(self):
        """Runs "velmo-sentrix --velmo-signout" as a second process on the shared folder."""
        other = self.start("--velmo-signout", expect_running=False)
        status = other.wait_exit(harness.START_TIMEOUT)
        return status, other.stdout(), other.stderr()

    # -- the page

    def loads(self, channel="main"):
        return [r for r in self.h.reports("loaded") if r["data"]["channel"] == channel]

    def wait_loaded(self, count=1, channel="main", timeout=harness.START_TIMEOUT):
        return harness.wait_until(lambda: self.loads(channel)[count - 1] if len(self.loads(channel)) >= count
                                  else None, timeout, "load %d of the %s page" % (count, channel))

    def call(self, cmd, args=None, channel="main", timeout=harness.WAIT_TIMEOUT):
        """Runs one command in the channel's page; gives {"ok", "value"} or {"ok", "error"}."""
        return self.run_job({"cmd": cmd, "args": args or {}}, channel, timeout)

    def eval(self, script, channel="main", timeout=harness.WAIT_TIMEOUT):
        return self.run_job({"eval": script}, channel, timeout)

    def send_job(self, job, channel="main"):
        """Serves one job to the channel's page without waiting for it; gives its id. The
        next send_job or run_job replaces it if the page has not taken it yet."""
        self._job += 1
        self._routes([{"method": "GET", "path": "/t/job/" + channel, "times": 1, "json": dict(job, id=self._job)}])
        return self._job

    def run_job(self, job, channel="main", timeout=harness.WAIT_TIMEOUT):
        job_id = self.send_job(job, channel)
        try:
            found = self.h.wait_report("job", where=lambda r: r["data"]["id"] == job_id, timeout=timeout)
        finally:
            self._routes()
        result = dict(found["data"])
        del result["id"], result["channel"]
        return result

    # -- the log

    @staticmethod
    def lines(shell, prefix=""):
        """The shell's "[velmo-signin] " lines (without the prefix) that begin with prefix."""
        found = []
        for line in shell.stderr().splitlines():
            if line.startswith("[velmo-signin] "):
                message = line[len("[velmo-signin] "):]
                if message.startswith(prefix):
                    found.append(message)
        return found

    @classmethod
    def wait_line(cls, shell, prefix, timeout=harness.WAIT_TIMEOUT):
        return harness.wait_until(lambda: (cls.lines(shell, prefix) or [None])[-1], timeout,
                                  "a %r line; stderr:\n%s" % (prefix, shell.stderr()[-3000:]))

    def start_line(self, shell, timeout=harness.START_TIMEOUT):
        harness.wait_until(lambda: any(self.lines(shell, p) for p in START_LINES), timeout,
                           "the start line; stderr:\n%s" % shell.stderr()[-3000:])
        lines = [l for p in START_LINES for l in self.lines(shell, p)]
        return lines

    def assert_no_secrets(self, test, *shells):
        """No token, ticket or record text in any output line of the shells."""
        for shell in shells:
            for text in (shell.stderr(), shell.stdout()):
                for secret in self.secrets:
                    test.assertNotIn(secret, text)
