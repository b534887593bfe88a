"""The sign-out watcher of the real binary: a sign-out made by a second process signs the
running shell's main window out within about 1.5 s, once; sign-outs made before the start
are not acted on; the watcher ends with the main window; the switch off has none."""

import os
import sys
import time

import harness

sys.path.insert(0, os.path.join(harness.SOURCE_DIR, "tests", "signin"))
import signin_e2e  # noqa: E402  (re-runs this file on a private keyring)
from signin_e2e import PANEL, SIGNED_OUT_LINE, Signin  # noqa: E402

TOKEN = "WatchedRefreshToken-0123456789abcdef"
START = "https://%s/t/driver?ch=main&from=argument" % PANEL
PERIOD = 1.5
QUIET = 2 * PERIOD + 0.5


# A foreign page that waits for the watcher's load of the start address: when that load
# begins it asks for the position, then stops the load (which lets its reports out) and
# asks twice more.
WAITING_PAGE = """
function geolocation() {
  return new Promise(function (resolve) {
    navigator.geolocation.getCurrentPosition(function () { resolve("allowed"); },
      function (e) { resolve(e.code === e.PERMISSION_DENIED ? "denied" : "allowed"); }, {timeout: 3000});
  });
}
var asked = false;
addEventListener("beforeunload", function () {
  if (asked) return;
  asked = true;
  var first = geolocation();
  setTimeout(async function () {
    window.stop();
    var outcomes = [await first, await geolocation(), await geolocation()];
    for (var i = 0; i < outcomes.length; i++) await report("asked", {geolocation: outcomes[i]});
  }, 500);
});
report("waiting", {});
"""


class SignoutWatcher(harness.TestCase):
    def scene(self, h, shared_signin="1"):
        s = Signin(h)
        s.serve_driver()
        s.secrets.add(TOKEN)
        s.set_api({"method": "POST", "path": "/api/auth/logout", "json": {}})
        shell = s.start(START, shared_signin=shared_signin)
        s.wait_loaded()
        s.eval(signin_e2e.MARK_SITE)
        return s, shell

    def sign_out(self, s, expect="shared sign-in: signed out (record removed)\n"):
        status, out, err = s.sign_out_elsewhere()
        self.assertEqual((status, out), (0, expect), err)
        return time.monotonic()

    def test_sign_out_in_another_process_clears_the_main_window_once(self):
        with self.harness() as h:
            s, shell = self.scene(h)
            s.store_record("user-1", TOKEN)
            loads = len(s.loads())
            done = self.sign_out(s)
            Signin.wait_line(shell, SIGNED_OUT_LINE, timeout=PERIOD + 4)
            self.assertLess(time.monotonic() - done, PERIOD + 4)
            load = s.wait_loaded(loads + 1)
            # The start address of the command line, with the site's data gone.
            self.assertEqual(load["href"], START)
            self.assertEqual((load["data"]["cookie"], load["data"]["stored"]), ("", None))

            time.sleep(QUIET)
            self.assertEqual(Signin.lines(shell, SIGNED_OUT_LINE), [SIGNED_OUT_LINE])
            self.assertEqual(len(s.loads()), loads + 1)

            # The next sign-out raises the marker again and is acted on again.
            self.sign_out(s, "shared sign-in: signed out (no record)\n")
            harness.wait_until(lambda: len(Signin.lines(shell, SIGNED_OUT_LINE)) == 2, PERIOD + 4,
                               "the second sign-out to be seen")
            s.wait_loaded(loads + 2)
            s.assert_no_secrets(self, shell)

    def test_a_foreign_page_is_not_judged_by_the_load_under_way(self):
        with self.harness() as h:
            s, shell = self.scene(h)
            h.write_page("/t/waiting", h.page(WAITING_PAGE))
            s.send_job({"eval": "location.href = 'https://%s/t/waiting'" % harness.FOREIGN_HOST})
            h.wait_report("waiting", timeout=harness.START_TIMEOUT)
            # The watcher's load of the start address stays under way until the page stops it.
            s.extra_routes = [{"path": "/t/driver", "hang": True}]
            s._routes()
            self.sign_out(s, "shared sign-in: signed out (no record)\n")
            asked = h.wait_reports("asked", 3, timeout=PERIOD + harness.WAIT_TIMEOUT)
            self.assertEqual([r["data"]["geolocation"] for r in asked], ["denied"] * 3)
            self.assertEqual({r["href"] for r in asked}, {"https://%s/t/waiting" % harness.FOREIGN_HOST})
            self.assertTrue(h.requests(host=PANEL, path="/t/driver")[1:], "the watcher's load was not seen")

    def test_focus_gain_acts_before_the_next_watcher_check(self):
        with self.harness(window_manager=True) as h:
            s, shell = self.scene(h)
            opened = s.call("velmo_open_window", {"url": "https://%s/t/driver?ch=tessel" % PANEL,
                                                  "label": "velmo-tessel-2"})
            self.assertTrue(opened["ok"], opened)
            s.wait_loaded(channel="tessel")  # the new window has the focus now
            main = h.wait_window(shell, lambda w: w["title"] == harness.SETTINGS["title_en"])

            def mark():
                with open(os.path.join(s.folder, "signed-out-at"), "w") as f:
                    f.write("%d\n" % int(time.time() * 1000))

            # The first sign-out is seen by a watcher check: that gives the checks' phase.
            mark()
            Signin.wait_line(shell, SIGNED_OUT_LINE, timeout=PERIOD + 4)
            time.sleep(0.1)
            mark()  # just after a check: the next one is about 1.5 s away
            activated = time.monotonic()
            h.activate_window(main["id"])
            harness.wait_until(lambda: len(Signin.lines(shell, SIGNED_OUT_LINE)) == 2, PERIOD + 4,
                               "the second sign-out to be seen")
            self.assertLess(time.monotonic() - activated, PERIOD / 2)
            time.sleep(QUIET)
            self.assertEqual(len(Signin.lines(shell, SIGNED_OUT_LINE)), 2)

    def test_sign_out_before_the_start_is_not_acted_on(self):
        with self.harness() as h:
            s = Signin(h)
            s.serve_driver()
            s.store_record("user-1", TOKEN)
            s.set_api({"method": "POST", "path": "/api/auth/logout", "json": {}})
            self.sign_out(s)
            shell = s.start(START)
            s.wait_loaded()
            self.assertEqual(s.start_line(shell), ["start: own sign-in (no-record)"])
            time.sleep(QUIET)
            self.assertEqual(Signin.lines(shell, SIGNED_OUT_LINE), [])
            self.assertEqual(len(s.loads()), 1)

    def test_watcher_ends_with_the_main_window(self):
        with self.harness() as h:
            s, shell = self.scene(h)
            opened = s.call("velmo_open_window", {"url": "https://%s/t/driver?ch=tessel" % PANEL,
                                                  "label": "velmo-tessel-2"})
            self.assertTrue(opened["ok"], opened)
            s.wait_loaded(channel="tessel")
            # Closing from the page itself: the reply may be lost with the page.
            s.send_job({"cmd": "velmo_window_ctl", "args": {"op": "close"}})
            title = harness.SETTINGS["title_en"]
            harness.wait_until(lambda: all(w["title"] != title for w in h.windows(shell)), harness.WAIT_TIMEOUT,
                               "the main window to close")
            time.sleep(PERIOD + 1)  # one check that finds the page view gone
            self.sign_out(s, "shared sign-in: signed out (no record)\n")
            time.sleep(QUIET)
            self.assertTrue(shell.running())
            self.assertEqual(Signin.lines(shell, SIGNED_OUT_LINE), [])
            self.assertEqual(s.call("velmo_signin_state", channel="tessel"), {"ok": False, "error": "no"})

    def test_switch_off_has_no_watcher(self):
        with self.harness() as h:
            s, shell = self.scene(h, shared_signin="0")
            loads = len(s.loads())
            self.sign_out(s, "shared sign-in: signed out (no record)\n")
            time.sleep(QUIET)
            self.assertEqual(Signin.lines(shell, SIGNED_OUT_LINE), [])
            self.assertEqual(len(s.loads()), loads)
            self.assertEqual(s.eval("document.cookie"), {"ok": True, "value": "probe=1"})


if __name__ == "__main__":
    harness.main()
