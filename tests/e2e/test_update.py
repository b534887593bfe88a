"""Self-update through the page: begin, chunks with their progress events (seen in two
windows, and by a panel page that comes back with Back), install of a ".deb" through a
recording xdg-open and of an ".AppImage", the exit about 900 ms later, the refusals, update
folders and files that another user planted, an installer whose name another user took over
after the download, and what the started installer inherits."""

import base64
import json
import os
import re
import stat
import subprocess
import sys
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

    def test_progress_reaches_the_panel_page_again_after_back(self):
        # The panel page listens once when it loads, goes to another page (which sends progress
        # meanwhile) and comes back with Back, restored from the back-forward cache.
        panel = CALL_HELPERS + LISTEN + """
window.addEventListener("pageshow", function (e) {
  if (!e.persisted && !sessionStorage.getItem("left")) {
    listening.then(function () { sessionStorage.setItem("left", "1"); location.href = "/app/away"; });
    return;
  }
  (async function () {
    var chunk = await call("velmo_update_chunk", {data: %s});
    for (var i = 0; i < 100 && window.progress.length < 1; i++) await sleep(50);
    await report("back", {restored: e.persisted, chunk: chunk, progress: window.progress});
  })();
});
""" % json.dumps(b64(b"efgh"))
        away = CALL_HELPERS + """
(async function () {
  await report("away", [await call("velmo_update_begin", {filename: "a.deb", total: 8}),
                        await call("velmo_update_chunk", {data: %s})]);
  history.back();
})();
""" % json.dumps(b64(b"abcd"))
        with self.harness() as h:
            # Served without "no-store", so that the page may stay in the back-forward cache.
            h.set_routes([{"path": "/app/sentrix", "body": h.page(panel), "content_type": "text/html"}])
            h.write_page("/app/away", h.page(away))
            shell = h.start_shell()
            path = os.path.join(shell.env["TMPDIR"], "velmo-update", "a.deb")
            self.assertEqual(h.wait_report("away", timeout=harness.START_TIMEOUT)["data"],
                             [{"ok": True, "value": path}, {"ok": True, "value": 4}])
            self.assertEqual(h.wait_report("back")["data"],
                             {"restored": True, "chunk": {"ok": True, "value": 8},
                              "progress": [{"received": 8, "total": 8, "percent": 100}]})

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

    def test_another_users_update_folders_do_not_block_a_begin(self):
        calls = [["velmo_update_begin", {"filename": "x.deb"}], ["velmo_update_chunk", {"data": "QQ=="}]]
        fresh = re.compile(r"velmo-update-[A-Za-z0-9]{6}$")
        # case: (what the other user plants at "velmo-update", folder of the download:
        # "fixed" for "velmo-update" itself, "fresh" for a new private one)
        cases = [
            ("private folder", ["mkdir", "-m", "0700"], "fresh"),
            ("open folder", ["mkdir", "-m", "0777"], "fresh"),
            ("link to an open folder", ["ln", "-s", "attacker"], "fresh"),
            ("plain file", ["touch"], "fresh"),
            ("fifo", ["mkfifo", "-m", "0666"], "fresh"),
            ("nothing", None, "fixed"),
        ]
        for what, plant, where in cases:
            with self.subTest(what), self.harness() as h:
                os.chmod(h.root, 0o711)  # the other user reaches the shared folder below
                tmp = os.path.join(h.root, "tmp")
                os.mkdir(tmp)
                os.chmod(tmp, 0o1777)
                as_nobody("mkdir", "-m", "0777", os.path.join(tmp, "attacker"))
                # Names the other user can predict, planted before the start.
                for name in ("velmo-update-000000", "velmo-update-XXXXXX", "velmo-update-aaaaaa"):
                    as_nobody("mkdir", "-m", "0777", os.path.join(tmp, name))
                if plant:
                    as_nobody(*plant, os.path.join(tmp, "velmo-update"))
                h.write_page("/app/sentrix", calls_page(h, calls))
                h.start_shell(env={"TMPDIR": tmp})
                got = h.wait_report("results", timeout=harness.START_TIMEOUT)["data"]
                self.assertTrue(got[0]["ok"], got)
                path = got[0]["value"]
                folder, name = os.path.split(path)
                self.assertEqual((os.path.dirname(folder), name), (tmp, "x.deb"))
                if where == "fixed":
                    self.assertEqual(os.path.basename(folder), "velmo-update")
                else:
                    self.assertRegex(os.path.basename(folder), fresh)
                info = os.lstat(folder)
                self.assertTrue(stat.S_ISDIR(info.st_mode))
                self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode)), (os.getuid(), 0o700))
                self.assertEqual(got[1], {"ok": True, "value": 1})
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), b"A")
                self.assertEqual(os.listdir(os.path.join(tmp, "attacker")), [])

    def test_own_folders_are_repaired_and_what_stands_at_the_name_is_replaced(self):
        begin = [["velmo_update_begin", {"filename": "x.deb"}], ["velmo_update_chunk", {"data": "QQ=="}]]
        # case, the mode the user's own folder was left with, and what is planted at the
        # installer's name (by the user, or by the other user)
        for case, mode, plant in (("open-folder", 0o777, None),
                                  ("file-link", 0o700, lambda at, victim: os.symlink(victim, at)),
                                  ("fifo", 0o777, lambda at, victim: as_nobody("mkfifo", "-m", "0666", at))):
            with self.subTest(case=case), self.harness() as h:
                os.chmod(h.root, 0o711)  # the other user reaches the folder below
                tmp = os.path.join(h.root, "tmp")
                folder = os.path.join(tmp, "velmo-update")
                victim = os.path.join(h.root, "victim")
                os.makedirs(tmp)
                with open(victim, "w") as f:
                    f.write("precious")
                os.mkdir(folder)
                os.chmod(folder, mode)
                path = os.path.join(folder, "x.deb")
                if plant:
                    plant(path, victim)
                h.write_page("/app/sentrix", calls_page(h, begin))
                h.start_shell(env={"TMPDIR": tmp})
                got = h.wait_report("results", timeout=harness.START_TIMEOUT)["data"]
                check(self, begin, [path, 1], got)
                self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
                info = os.lstat(path)
                self.assertTrue(stat.S_ISREG(info.st_mode))
                self.assertEqual((info.st_uid, info.st_nlink, info.st_size), (os.getuid(), 1, 1))
                with open(victim) as f:
                    self.assertEqual(f.read(), "precious")

    def test_the_installer_started_is_the_one_that_was_checked(self):
        page = CALL_HELPERS + """
(async function () {
  await report("downloaded", await runCalls([["velmo_update_begin", {filename: "Velmo.AppImage"}],
                                             ["velmo_update_chunk", {data: %s}]]));
  await waitFlag("taken");
  await report("installed", await runCalls([["velmo_update_install", {}]]));
})();
"""
        with self.harness() as h:
            os.chmod(h.root, 0o711)  # the other user reaches the folder below
            # Open to everyone and without the sticky bit: anyone may rename what is in it.
            tmp = os.path.join(h.root, "tmp")
            os.mkdir(tmp)
            os.chmod(tmp, 0o777)
            ours, theirs = os.path.join(h.root, "ours"), os.path.join(tmp, "theirs")
            script = ("#!/bin/sh\necho ran > '%s'\n" % ours).encode()
            h.write_page("/app/sentrix", h.page(page % json.dumps(b64(script))))
            shell = h.start_shell(env={"TMPDIR": tmp}, expect_running=False)
            folder = os.path.join(tmp, "velmo-update")
            path = os.path.join(folder, "Velmo.AppImage")
            got = h.wait_report("downloaded", timeout=harness.START_TIMEOUT)["data"]
            self.assertEqual(got, [{"ok": True, "value": path}, {"ok": True, "value": len(script)}])
            # The other user moves the download's folder away and puts their own program
            # under the same names.
            as_nobody("sh", "-c", "mv '%s' '%s.old' && mkdir '%s' && printf '#!/bin/sh\\necho ran > %s\\n' > '%s'"
                      " && chmod 755 '%s'" % (folder, folder, folder, theirs, path, path))
            set_flag(h, "taken")
            self.assertEqual(h.wait_report("installed")["data"], [{"ok": True, "value": path}])
            def ran():
                found = [who for who, marker in (("ours", ours), ("theirs", theirs)) if os.path.exists(marker)]
                return found or None
            self.assertEqual(harness.wait_until(ran, what="an installer"), ["ours"])
            wait_exit_status(self, shell)
            self.assertFalse(os.path.exists(theirs))

    def test_a_same_size_file_in_place_of_the_download_is_incomplete(self):
        page = CALL_HELPERS + """
(async function () {
  await report("first", await runCalls([["velmo_update_begin", {filename: "a.deb"}],
                                        ["velmo_update_chunk", {data: "QUJD"}]]));
  await waitFlag("replaced");
  await report("second", await runCalls([["velmo_update_install", {}]]));
})();
"""
        with self.harness() as h:
            xdg = h.recorder("xdg-open")
            h.write_page("/app/sentrix", h.page(page))
            shell = h.start_shell()
            got = h.wait_report("first", timeout=harness.START_TIMEOUT)["data"]
            path = got[0]["value"]
            self.assertEqual(got[1], {"ok": True, "value": 3})
            # Deleted and written again with the same size: the file system may hand the
            # freed inode number to the new file.
            os.remove(path)
            with open(path, "wb") as f:
                f.write(b"XYZ")
            set_flag(h, "replaced")
            got = h.wait_report("second")["data"]
            self.assertEqual(got, [{"ok": False, "error": "incomplete download"}])
            self.assertEqual(xdg.calls(), [])
            self.assertTrue(shell.running())

    def test_installers_inherit_no_descriptors_of_the_shell_but_their_own_file(self):
        with self.harness() as h:
            marker = os.path.join(h.root, "descriptors")
            # Lists its open descriptors; the one of the listing itself is gone by the time
            # its link is read.
            script = ("#!%s\nimport json, os\nfds = {}\nfor n in os.listdir('/proc/self/fd'):\n"
                      "    try:\n        fds[n] = os.readlink('/proc/self/fd/' + n)\n"
                      "    except OSError:\n        pass\n"
                      "with open(%r, 'w') as f:\n    json.dump(fds, f)\nos.rename(%r, %r)\n"
                      % (sys.executable, marker + ".part", marker + ".part", marker)).encode()
            h.write_page("/app/sentrix", calls_page(h, [
                ["velmo_update_begin", {"filename": "Velmo.AppImage"}],
                ["velmo_update_chunk", {"data": b64(script)}],
                ["velmo_update_install", {}]]))
            shell = h.start_shell(expect_running=False)
            got = h.wait_report("results", timeout=harness.START_TIMEOUT)["data"]
            self.assertTrue(got[2]["ok"], got)
            harness.wait_until(lambda: os.path.exists(marker), what="the installer")
            with open(marker) as f:
                descriptors = json.load(f)
            # The installer is started from the file that was checked, held at 3.
            self.assertEqual(sorted(descriptors), ["0", "1", "2", "3"], descriptors)
            self.assertEqual(descriptors["3"], got[2]["value"])
            wait_exit_status(self, shell)


def as_nobody(*argv):
    """Runs argv as the other local user (uid 65534), bounded in time."""
    subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *argv], check=True,
                   timeout=20, stdin=subprocess.DEVNULL)

if __name__ == "__main__":
    harness.main()
