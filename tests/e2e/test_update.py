"""Self-update through the page: begin, chunks with their progress events (seen in two
windows), install of a ".deb" through a recording xdg-open and of an ".AppImage", the exit
about 900 ms later, the refusals, and an update folder that another user could have
planted."""

import base64
import json
import os
import stat
import time

import harness
from test_commands import CALL_HELPERS, calls_page, check, set_flag

S = harness.SETTINGS
PANEL = S["panel_host"]

# Page helper: collects "velmo://update-progress" payloads into window.progress.
LISTEN = r"""
window.progress = [];
window.keyOrders = [];
var listening = window.__SHELL__.listen("velmo://update-progress", function (event) {
  window.progress.push(event.payload);
  window.keyOrders.push(Object.keys(event.payload).join(","));
});
"""


def b64(data):
    return base64.b64encode(data).decode()


def wait_exit_status(test, shell, timeout=harness.WAIT_TIMEOUT):
    status = shell.wait_exit(timeout)
    test.assertEqual(status, 0, shell.describe())


class Update(harness.TestCase):
    def test_download_progress_in_two_windows_and_deb_install(self):
        data = bytes(range(256)) * 3  # 768 bytes in three chunks
        # The second chunk ends in "==" and a line feed, the third leaves its "=" out.
        chunks = [b64(data[:300]), b64(data[300:601]) + "\n", b64(data[601:])[:-1]]
        main = CALL_HELPERS + LISTEN + """
(async function () {
  await listening;
  var opened = await call("velmo_open_window", {url: "https://%s/app/watch", label: "velmo-tessel-watch"});
  await waitFlag("watching");
  var begin = await call("velmo_update_begin", {filename: "C:\\\\Downloads\\\\Velmo Setup 2.0.deb", total: 768});
  var replies = [];
  for (var c of %s) replies.push(await call("velmo_update_chunk", {data: c}));
  await sleep(200);
  await report("downloaded", {opened: opened, begin: begin, replies: replies, progress: window.progress,
                              keyOrders: window.keyOrders});
  await waitFlag("install");
  var install = await call("velmo_update_install", {});
  await report("installed", install);
})();
""" % (PANEL, json.dumps(chunks))
        watch = CALL_HELPERS + LISTEN + """
(async function () {
  await listening;
  await report("watching", {});
  for (var i = 0; i < 200 && window.progress.length < 3; i++) await sleep(50);
  await report("watched", window.progress);
})();
"""
        with self.harness() as h:
            xdg = h.recorder("xdg-open")
            h.write_page("/app/sentrix", h.page(main))
            h.write_page("/app/watch", h.page(watch))
            shell = h.start_shell()
            h.wait_report("watching", timeout=harness.START_TIMEOUT)
            set_flag(h, "watching")
            got = h.wait_report("downloaded")["data"]
            path = os.path.join(shell.env["TMPDIR"], "velmo-update", "VelmoSetup2.0.deb")
            self.assertEqual(got["opened"], {"ok": True, "value": None})
            self.assertEqual(got["begin"], {"ok": True, "value": path})
            self.assertEqual(got["replies"], [{"ok": True, "value": n} for n in (300, 601, 768)])
            events = [{"received": 300, "total": 768, "percent": 39},
                      {"received": 601, "total": 768, "percent": 78},
                      {"received": 768, "total": 768, "percent": 100}]
            self.assertEqual(got["progress"], events)
            self.assertEqual(got["keyOrders"], ["received,total,percent"] * 3)
            self.assertEqual(h.wait_report("watched")["data"], events)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), data)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode), 0o700)

            set_flag(h, "install")
            installed = h.wait_report("installed")["data"]
            seen = time.monotonic()
            self.assertEqual(installed, {"ok": True, "value": path})
            self.assertEqual(harness.wait_until(xdg.calls), [[path]])
            shell.expect_running = False
            wait_exit_status(self, shell)
            # About 900 ms after the install: the report took a moment to arrive, so allow
            # that much less, and a loaded machine much more.
            elapsed = time.monotonic() - seen
            self.assertGreater(elapsed, 0.5)
            self.assertLess(elapsed, 15)

    def test_appimage_is_made_executable_and_started(self):
        with self.harness() as h:
            marker = os.path.join(h.root, "installer-ran")
            script = ("#!/bin/sh\necho \"$#:$*\" > '%s'\n" % marker).encode()
            page = CALL_HELPERS + """
(async function () {
  await report("results", await runCalls([
    ["velmo_update_begin", {filename: "Velmo.AppImage"}],
    ["velmo_update_chunk", {data: %s}],
    ["velmo_update_install", {}]]));
})();
""" % json.dumps(b64(script))
            h.write_page("/app/sentrix", h.page(page))
            shell = h.start_shell(expect_running=False)
            path = os.path.join(shell.env["TMPDIR"], "velmo-update", "Velmo.AppImage")
            got = h.wait_report("results", timeout=harness.START_TIMEOUT)["data"]
            self.assertEqual(got, [{"ok": True, "value": path}, {"ok": True, "value": len(script)},
                                   {"ok": True, "value": path}])
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o755)
            def ran():
                if not os.path.exists(marker):
                    return None
                with open(marker) as f:
                    return f.read()
            self.assertEqual(harness.wait_until(ran, what="the installer"), "0:\n")
            wait_exit_status(self, shell)

    def test_refusals_keep_the_shell_running(self):
        page = CALL_HELPERS + """
(async function () {
  var out = [];
  out.push(await call("velmo_update_begin", {filename: "a.deb", total: 10}));
  out.push(await call("velmo_update_chunk", {data: "QUJD"}));
  out.push(await call("velmo_update_chunk", {data: "REVG!"}));
  out.push(await call("velmo_update_chunk", {data: ""}));
  out.push(await call("velmo_update_install", {}));
  out.push(await call("velmo_update_begin", {filename: "b.deb"}));
  out.push(await call("velmo_update_chunk", {data: "QUJD"}));
  await report("first", out);
  await waitFlag("changed");
  await report("second", await runCalls([["velmo_update_install", {}], ["velmo_update_chunk", {data: "QQ=="}]]));
})();
"""
        with self.harness() as h:
            xdg = h.recorder("xdg-open")
            h.write_page("/app/sentrix", h.page(page))
            shell = h.start_shell()
            folder = os.path.join(shell.env["TMPDIR"], "velmo-update")
            got = h.wait_report("first", timeout=harness.START_TIMEOUT)["data"]
            check(self, [("first", i) for i in range(7)], [os.path.join(folder, "a.deb"), 3, ("err", "bad base64"), 3,
                                     ("err", "size mismatch"), os.path.join(folder, "b.deb"), 3], got)
            with open(os.path.join(folder, "a.deb"), "rb") as f:
                self.assertEqual(f.read(), b"ABC")  # nothing of the bad chunk was appended
            with open(os.path.join(folder, "b.deb"), "ab") as f:
                f.write(b"!")  # changed on disk after the last chunk
            set_flag(h, "changed")
            got = h.wait_report("second")["data"]
            check(self, [("second", i) for i in range(2)], [("err", "incomplete download"), 4], got)
            self.assertEqual(xdg.calls(), [])
            self.assertTrue(shell.running())

    def test_planted_update_folders_are_refused(self):
        begin = [["velmo_update_begin", {"filename": "x.deb"}], ["velmo_update_chunk", {"data": "QQ=="}]]
        cases = ["folder-link", "foreign-folder", "open-folder", "file-link"]
        for case in cases:
            with self.subTest(case=case), self.harness() as h:
                tmp = os.path.join(h.root, "tmp")
                folder = os.path.join(tmp, "velmo-update")
                victim = os.path.join(h.root, "victim")
                os.makedirs(tmp)
                with open(victim, "w") as f:
                    f.write("precious")
                if case == "folder-link":
                    os.makedirs(os.path.join(h.root, "attacker"))
                    os.symlink(os.path.join(h.root, "attacker"), folder)
                    error = "update folder is a symbolic link"
                elif case == "foreign-folder":
                    os.mkdir(folder, 0o700)
                    os.chown(folder, 4242, 4242)
                    error = "update folder is not owned by this user"
                elif case == "open-folder":
                    os.mkdir(folder)
                    os.chmod(folder, 0o777)
                    error = "update folder is writable by group or others"
                else:
                    os.mkdir(folder, 0o700)
                    os.symlink(victim, os.path.join(folder, "x.deb"))
                    error = "Too many levels of symbolic links (os error 40)"
                h.write_page("/app/sentrix", calls_page(h, begin))
                h.start_shell(env={"TMPDIR": tmp})
                got = h.wait_report("results", timeout=harness.START_TIMEOUT)["data"]
                check(self, begin, [("err", error), ("err", "no download in progress")], got)
                with open(victim) as f:
                    self.assertEqual(f.read(), "precious")
                if case == "folder-link":
                    self.assertEqual(os.listdir(os.path.join(h.root, "attacker")), [])


if __name__ == "__main__":
    harness.main()
