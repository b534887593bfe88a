"""The main window: title, size and state, first address, and the page script's prelude."""

import os
import stat
import subprocess

import harness

S = harness.SETTINGS
BUILTIN = S["builtin_panel_address"]

# The start page reports what the prelude and the bridge left in the page.
BOOT_PAGE = """
report("boot", {
  panel: window.__VM_PANEL_URL,
  lang: window.__VM_BOOT_LANG,
  desktop: window.__VELMO_DESKTOP__,
  bridge: window.__VELMO_DESKTOP_BRIDGE_INSTALLED__,
  guard: window.__VM_SCOPE_GUARD__,
  target: typeof window.__vmScopeTarget
});
"""


# What the layer's window queries tell the page about its own window.
WINDOW_QUERIES = """
(async function () {
  var invoke = window.__SHELL__.invoke;
  var maximized = false;
  for (var i = 0; i < 100 && !maximized; i++) {
    maximized = await invoke("plugin:window|is_maximized", {});
    if (!maximized) await sleep(50);
  }
  report("window", {title: await invoke("plugin:window|title", {}), maximized: maximized});
})().catch(function (e) { report("window", {error: String(e)}); });
"""


class MainWindow(harness.TestCase):
    def test_opens_maximized_with_title_on_the_start_address(self):
        with self.harness(window_manager=True) as h:
            h.write_page("/app/sentrix", h.page(BOOT_PAGE + WINDOW_QUERIES))
            shell = h.start_shell()
            boot = h.wait_report("boot", timeout=harness.START_TIMEOUT)
            self.assertEqual(h.wait_report("window")["data"], {"title": S["title_en"], "maximized": True})
            shell.wait_output(r"\bstart: off\n")  # the shared sign-in is off here
            self.assertEqual(boot["href"], BUILTIN)
            self.assertEqual(boot["data"], {"panel": BUILTIN, "lang": "", "desktop": True,
                                            "bridge": True, "guard": True, "target": "function"})
            first = h.requests(path="/app/sentrix")[0]
            self.assertEqual((first["host"], first["target"]),
                             (S["panel_host"], "/app/sentrix?" + harness.query_of(BUILTIN)))

            window = h.wait_window(shell, lambda w: w["maximized"])
            self.assertEqual(len(h.windows(shell)), 1)
            self.assertEqual(window["title"], S["title_en"])
            self.assertEqual(window["min_size"], (480, 360))
            work = h.screen_work_area()
            harness.wait_until(lambda: h.windows(shell)[0]["geometry"][2] >= work[2] - 16,
                               what="the maximized window to fill the screen's width")

            # Un-maximized, the window has its own inner size.
            h.change_wm_state(window["id"], False, ["_NET_WM_STATE_MAXIMIZED_VERT",
                                                    "_NET_WM_STATE_MAXIMIZED_HORZ"])
            harness.wait_until(
                lambda: h.windows(shell)[0]["geometry"][2:] == (1280, 800),
                what="the un-maximized window to measure 1280 x 800; it is %s"
                     % (h.windows(shell)[0]["geometry"],))
            self.assertTrue(shell.running())

    def test_persian_locale_title_and_boot_language(self):
        with self.harness() as h:
            h.write_page("/app/sentrix", h.page(BOOT_PAGE + WINDOW_QUERIES))
            shell = h.start_shell(env={"LANG": "fa_IR.UTF-8", "LANGUAGE": None})
            boot = h.wait_report("boot", timeout=harness.START_TIMEOUT)
            self.assertEqual(boot["data"]["lang"], "fa")
            self.assertEqual(h.wait_report("window")["data"]["title"], S["title_fa"])
            window = h.wait_window(shell)
            self.assertEqual(window["title"], S["title_fa"])

    def test_start_address_with_quote_and_backslash_reaches_the_page_unchanged(self):
        start = "https://%s/app/sentrix?q=\"\\'</script>&x=%%22\u0645" % S["panel_host"]
        with self.harness() as h:
            h.write_page("/app/sentrix", h.page(BOOT_PAGE))
            h.start_shell(start, env={"LC_ALL": "de_DE.UTF-8"})
            boot = h.wait_report("boot", timeout=harness.START_TIMEOUT)
            self.assertEqual(boot["data"]["panel"], start)
            self.assertEqual(boot["data"]["lang"], "de")
            self.assertTrue(boot["data"]["bridge"])  # the prelude did not break the script
            self.assertEqual(h.requests(path="/app/sentrix")[0]["query"],
                             "q=%22\\%27%3C/script%3E&x=%22%D9%85")

    def test_start_address_not_beginning_with_http_shows_the_embedded_page(self):
        for start in ("HTTPS://%s/app/sentrix" % S["panel_host"].upper(),
                      " https://%s/app/sentrix" % S["panel_host"]):
            with self.subTest(start=start), self.harness() as h:
                h.write_page("/app/sentrix", h.page(BOOT_PAGE))
                shell = h.start_shell(start, inspector=True)
                targets = harness.wait_until(
                    lambda: [t for t in h.page_targets(shell) if t[1] != "about:blank"],
                    harness.START_TIMEOUT, "the page view's first page in the inspector")
                self.assertEqual(len(h.page_targets(shell)), 1)
                self.assertTrue(targets[0][1].endswith("/index.html"), targets)
                self.assertFalse(targets[0][1].lower().startswith("https://"), targets)
                self.assertEqual(h.requests(), [])
                self.assertTrue(shell.running())


class PrivateFolders(harness.TestCase):
    def test_website_data_and_cache_folders_are_made_private(self):
        with self.harness() as h:
            # A home folder that every user may read, as on many machines.
            os.chmod(h.root, 0o755)
            home = os.path.join(h.root, "open-home")
            os.mkdir(home)
            os.chmod(home, 0o755)
            data = os.path.join(home, "data", "app-data")
            cache = os.path.join(home, "cache", "app-cache")
            h.write_page("/app/sentrix", h.page(BOOT_PAGE))
            h.start_shell(env={"XDG_DATA_HOME": data, "XDG_CACHE_HOME": cache})
            h.wait_report("boot", timeout=harness.START_TIMEOUT)
            for base in (data, cache):
                made = [os.path.dirname(base), base]
                made += [os.path.join(base, name) for name in os.listdir(base)]
                self.assertEqual(len(made), 3, made)  # the application's own folder
                for folder in made:
                    with self.subTest(folder=folder):
                        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
                # Another user cannot look inside.
                other = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "ls",
                                        os.path.dirname(base)], capture_output=True, timeout=20)
                self.assertNotEqual(other.returncode, 0, other.stdout)
            self.assertEqual(stat.S_IMODE(os.stat(home).st_mode), 0o755)  # a parent that was there

    def test_own_folders_left_open_by_earlier_builds_are_made_private(self):
        # Earlier builds left the application's own folders readable by every user. Only a
        # folder of the user's own at that name is changed: not a link's target, not another
        # user's folder, not a parent.
        for case in ("own", "link", "another user's"):
            with self.subTest(case=case), self.harness() as h:
                os.chmod(h.root, 0o755)  # the other user reaches the planting folder
                h.write_page("/app/sentrix", h.page(BOOT_PAGE))
                bases = [os.path.join(h.root, "data"), os.path.join(h.root, "cache")]
                expected = {}  # folder: its mode after the start
                for base in bases:
                    os.mkdir(base)
                    os.chmod(base, 0o1777)
                    expected[base] = 0o1777
                    app = os.path.join(base, S["identifier"])
                    if case == "own":
                        os.mkdir(app)
                        os.chmod(app, 0o755)
                        expected[app] = 0o700
                    elif case == "link":
                        target = base + "-elsewhere"
                        os.mkdir(target)
                        os.chmod(target, 0o755)
                        os.symlink(target, app)
                        expected[target] = 0o755
                    else:
                        subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                        "mkdir", "-m", "0755", app], check=True, timeout=20)
                        expected[app] = 0o755
                h.start_shell(env={"XDG_DATA_HOME": bases[0], "XDG_CACHE_HOME": bases[1]})
                h.wait_report("boot", timeout=harness.START_TIMEOUT)
                for folder, mode in expected.items():
                    with self.subTest(folder=folder):
                        self.assertEqual(oct(stat.S_IMODE(os.stat(folder).st_mode)), oct(mode))
                if case == "link":
                    self.assertTrue(os.path.islink(os.path.join(bases[0], S["identifier"])))


def _web_process_environments(shell):
    """The environments of the shell's child processes (WebKit's web and network processes
    inherit the environment the shell had when it started them)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            if ppid != shell.pid:
                continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                pairs = [item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item]
            found.append({k.decode(): v.decode("utf-8", "replace") for k, v in pairs})
        except (OSError, IndexError, ValueError):
            continue
    return found


class WebKitSwitches(harness.TestCase):
    CASES = [
        # (given DMABUF, given COMPOSITING) -> what WebKit sees; None: unset
        ((None, None), ("1", "1")),
        (("", "0"), ("", "0")),
        (("0", None), ("0", "1")),
        # A value that is not UTF-8 counts as unset.
        ((b"\xff", b"a\xff"), ("1", "1")),
        ((b"\xff", ""), ("1", "")),
    ]

    def test_switches_set_only_when_absent(self):
        for given, seen in self.CASES:
            with self.subTest(given=given), self.harness() as h:
                h.write_page("/app/sentrix", h.page(BOOT_PAGE))
                shell = h.start_shell(env={"WEBKIT_DISABLE_DMABUF_RENDERER": given[0],
                                           "WEBKIT_DISABLE_COMPOSITING_MODE": given[1]})
                h.wait_report("boot", timeout=harness.START_TIMEOUT)
                envs = _web_process_environments(shell)
                self.assertTrue(envs, "no child process of the shell found")
                for env in envs:
                    self.assertEqual((env.get("WEBKIT_DISABLE_DMABUF_RENDERER"),
                                      env.get("WEBKIT_DISABLE_COMPOSITING_MODE")), seen)


if __name__ == "__main__":
    harness.main()
