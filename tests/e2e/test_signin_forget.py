"""The forget commands from pages of the real binary: forget everywhere from a page-opened
window, forget here from the main window with its local sign-out, a held lock, and the
switch off."""

import json
import os
import sys
import time

import harness

sys.path.insert(0, os.path.join(harness.SOURCE_DIR, "tests", "signin"))
import signin_e2e  # noqa: E402  (re-runs this file on a private keyring)
from signin_e2e import BUILTIN, PANEL, SIGNED_OUT_LINE, Signin  # noqa: E402

TOKEN = "StoredRefreshToken-0123456789abcdef"
LOGOUT = "/api/auth/logout"
# The start address given on the command line: forget-here loads the built-in address instead.
START = "https://%s/t/driver?ch=main&from=argument" % PANEL
QUIET = 3.5  # more than two watcher periods


class ForgetCommands(harness.TestCase):
    def scene(self, h, shared_signin="1"):
        s = Signin(h)
        s.serve_driver()
        s.secrets.add(TOKEN)
        s.set_api({"method": "POST", "path": LOGOUT, "status": 204})
        shell = s.start(START, shared_signin=shared_signin)
        first = s.wait_loaded()
        self.assertEqual(first["href"], START)
        # The site's own data in the main window, which a local sign-out must remove.
        s.eval(signin_e2e.MARK_SITE)
        return s, shell

    def assert_signed_out_locally(self, s, loads_before, href):
        load = s.wait_loaded(loads_before + 1)
        self.assertEqual(load["href"], href)
        self.assertEqual((load["data"]["cookie"], load["data"]["stored"]), ("", None))

    def test_forget_from_a_page_opened_window_signs_out_everywhere(self):
        with self.harness() as h:
            s, shell = self.scene(h)
            s.store_record("user-1", TOKEN)
            opened = s.call("velmo_open_window", {"url": "https://%s/t/driver?ch=tessel" % PANEL,
                                                  "label": "velmo-tessel-7"})
            self.assertTrue(opened["ok"], opened)
            s.wait_loaded(channel="tessel")
            main_loads = len(s.loads())

            before = int(time.time() * 1000)
            self.assertEqual(s.call("velmo_signin_forget", channel="tessel"), {"ok": True, "value": True})
            self.assertIsNone(s.stored_text())
            self.assertGreaterEqual(s.marker(), before)
            self.assertFalse(s.lock_exists())
            logout = s.api_requests(LOGOUT)
            self.assertEqual([r["body"] for r in logout],
                             [json.dumps({"everywhere": True, "refreshToken": TOKEN}, separators=(",", ":"))])
            self.assertEqual(Signin.lines(shell, "forget: "), ["forget: record removed"])

            # This process did not note that sign-out as its own: its watcher acts on it and
            # sends the main window back to the start address, cleared.
            Signin.wait_line(shell, SIGNED_OUT_LINE, timeout=1.5 + 4)
            self.assert_signed_out_locally(s, main_loads, START)

            # Nothing left to forget: false, and the marker still rises.
            marker = s.marker()
            self.assertEqual(s.call("velmo_signin_forget", channel="tessel"), {"ok": True, "value": False})
            self.assertGreater(s.marker(), marker)
            self.assertEqual(Signin.lines(shell, "forget: "), ["forget: record removed", "forget: no record"])
            self.assertEqual(len(s.api_requests(LOGOUT)), 1)
            s.assert_no_secrets(self, shell)

    def test_forget_here_signs_this_app_out_without_the_watcher(self):
        with self.harness() as h:
            s, shell = self.scene(h)
            s.store_record("user-1", TOKEN)
            loads = len(s.loads())
            self.assertEqual(s.call("velmo_signin_forget_here"), {"ok": True, "value": True})
            self.assertIsNone(s.stored_text())
            self.assertEqual(len(s.api_requests(LOGOUT)), 1)
            self.assertEqual(Signin.lines(shell, "forget: "),
                             ["forget: record removed", "forget: this app clears its cookies now"])
            # The built-in panel address, not the start address of the command line.
            self.assert_signed_out_locally(s, loads, BUILTIN)

            # Again with no record: false, the marker rises, the page is signed out again.
            marker, loads = s.marker(), len(s.loads())
            s.eval(signin_e2e.MARK_SITE)
            self.assertEqual(s.call("velmo_signin_forget_here"), {"ok": True, "value": False})
            self.assertGreater(s.marker(), marker)
            self.assert_signed_out_locally(s, loads, BUILTIN)

            time.sleep(QUIET)
            self.assertEqual(Signin.lines(shell, SIGNED_OUT_LINE), [])
            self.assertEqual(len(s.loads()), loads + 1)
            s.assert_no_secrets(self, shell)

    def test_held_lock_gives_busy_and_leaves_the_page_alone(self):
        with self.harness() as h:
            s, shell = self.scene(h)
            old_text = s.store_record("user-1", TOKEN)
            loads, marker = len(s.loads()), s.marker()
            with signin_e2e.LockHolder(s.folder):
                for cmd in ("velmo_signin_forget_here", "velmo_signin_forget"):
                    with self.subTest(cmd):
                        begin = time.monotonic()
                        self.assertEqual(s.call(cmd), {"ok": False, "error": "busy"})
                        waited = time.monotonic() - begin
                        self.assertGreater(waited, 2.9)
                        self.assertLess(waited, 3 + 4)
            self.assertEqual(Signin.lines(shell, "forget: "), ["forget: busy", "forget: busy"])
            self.assertEqual(s.stored_text(), old_text)
            self.assertEqual(s.marker(), marker)
            self.assertEqual(s.api_requests(), [])
            # Still the same page, with its data.
            self.assertEqual(len(s.loads()), loads)
            self.assertEqual(s.eval("document.cookie"), {"ok": True, "value": "probe=1"})

    def test_switch_off_forget_here_still_signs_the_page_out(self):
        with self.harness() as h:
            s, shell = self.scene(h, shared_signin="0")
            old_text = s.store_record("user-1", TOKEN)
            loads = len(s.loads())
            self.assertEqual(s.call("velmo_signin_forget"), {"ok": True, "value": False})
            self.assertEqual(Signin.lines(shell, "forget: "), [])
            self.assertEqual(s.call("velmo_signin_forget_here"), {"ok": True, "value": False})
            self.assertEqual(Signin.lines(shell, "forget: "), ["forget: this app clears its cookies now"])
            self.assert_signed_out_locally(s, loads, BUILTIN)
            self.assertEqual(s.stored_text(), old_text)
            self.assertEqual(s.api_requests(), [])
            self.assertFalse(os.path.exists(s.folder))


if __name__ == "__main__":
    harness.main()
