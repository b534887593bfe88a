"""The start-up hand-off of the shared sign-in, run by the real binary: a stored record opens
the main window on the panel site's hand-off address, every failure road keeps the start
address with its one log line and leaves the stored entry as it should, and the switch off
touches nothing."""

import json
import os
import sys
import time
import urllib.parse

import harness

sys.path.insert(0, os.path.join(harness.SOURCE_DIR, "tests", "signin"))
import signin_e2e  # noqa: E402  (re-runs this file on a private keyring)
from signin_e2e import PANEL, BUILTIN, Signin  # noqa: E402

OLD_TOKEN = "OldRefreshToken-0123456789abcdef"
NEW_TOKEN = "NewRefreshToken-fedcba9876543210"
ACCESS = "AccessToken-from-refresh-0123456789"
TICKET = "Ticket+/=~._-0123456789abcdefXYZ"


def refresh_ok(refresh_token=NEW_TOKEN):
    return {"method": "POST", "path": "/api/auth/refresh", "json": {"token": ACCESS, "refreshToken": refresh_token}}


def ticket_ok():
    return {"method": "POST", "path": "/api/sso/ticket", "json": {"ticket": TICKET}}


def pct(text):
    return urllib.parse.quote(text, safe="-._~")


class StartupHandoff(harness.TestCase):
    def scene(self, h):
        s = Signin(h)
        s.serve_driver()
        s.secrets.update({OLD_TOKEN, NEW_TOKEN, ACCESS, TICKET, pct(TICKET)})
        h.write_page("/api/sso/session", h.page('report("handoff", {panel: window.__VM_PANEL_URL});'))
        return s

    def test_stored_record_opens_the_hand_off_address_and_rotates_the_record(self):
        start = "https://%s/app/sentrix?a=1&b=x%%20y#frag" % PANEL
        with self.harness() as h:
            s = self.scene(h)
            s.store_record("user-1", OLD_TOKEN)
            s.set_api(refresh_ok(), ticket_ok())
            before = int(time.time() * 1000)
            shell = s.start(start)

            handoff = h.wait_report("handoff", timeout=harness.START_TIMEOUT)
            query = urllib.parse.urlsplit(handoff["href"]).query
            self.assertEqual(query, "ticket=%s&next=%s" % (pct(TICKET), pct("/app/sentrix?a=1&b=x%20y#frag")))
            self.assertEqual(handoff["href"].split("?")[0], "https://%s/api/sso/session" % PANEL)
            # The prelude keeps the start address, not the hand-off address.
            self.assertEqual(handoff["data"]["panel"], start)
            self.assertEqual(s.start_line(shell), ["start: shared session → ticket hand-off"])

            refresh, ticket = s.api_requests("/api/auth/refresh"), s.api_requests("/api/sso/ticket")
            self.assertEqual([json.loads(r["body"]) for r in refresh], [{"refreshToken": OLD_TOKEN}])
            self.assertEqual([r["body"] for r in ticket], ['{"panel":"pyra-desktop"}'])
            headers = {k.lower(): v for k, v in ticket[0]["headers"]}
            self.assertEqual(headers["authorization"], "Bearer " + ACCESS)
            self.assertEqual(headers["user-agent"], signin_e2e.USER_AGENT)
            self.assertEqual(headers["content-type"], "application/json")
            self.assertLess(refresh[0]["time"], ticket[0]["time"])

            record = s.stored_record()
            self.assertEqual(list(record), ["v", "user_id", "refresh_token", "updated_at"])
            self.assertEqual((record["v"], record["user_id"], record["refresh_token"]), (1, "user-1", NEW_TOKEN))
            self.assertGreaterEqual(record["updated_at"], before)
            self.assertFalse(s.lock_exists())
            s.assert_no_secrets(self, shell)

    def test_upper_case_start_scheme_gets_media_settings_but_no_permission_handler(self):
        start = "HTTPS://%s/app/sentrix" % PANEL.upper()
        with self.harness() as h:
            s = self.scene(h)
            h.write_page("/api/sso/session", h.page("""
navigator.geolocation.getCurrentPosition(function () { done("allowed"); },
  function (e) { done(e.code === e.PERMISSION_DENIED ? "denied" : "allowed"); }, {timeout: 4000});
function done(geolocation) {
  report("handoff", {panel: window.__VM_PANEL_URL, geolocation: geolocation,
                     media: typeof navigator.mediaDevices});
}
"""))
            s.store_record("user-1", OLD_TOKEN)
            s.set_api(refresh_ok(), ticket_ok())
            shell = s.start(start)
            # The hand-off address is on the panel site, so the window shows a page of the
            # web; the start address as typed does not begin with "http".
            handoff = h.wait_report("handoff", timeout=harness.START_TIMEOUT)
            self.assertTrue(handoff["href"].startswith("https://%s/api/sso/session?" % PANEL), handoff["href"])
            self.assertEqual(s.start_line(shell), ["start: shared session → ticket hand-off"])
            # Media settings on; no permission handler, so WebKit's own answer: denied.
            self.assertEqual(handoff["data"], {"panel": start, "geolocation": "denied", "media": "object"})
            s.assert_no_secrets(self, shell)

    def test_failure_roads_keep_the_start_address(self):
        ROTATED, OLD, GONE = "rotated", "old", "gone"
        v2 = json.dumps({"v": 2, "user_id": "user-1", "refresh_token": OLD_TOKEN})
        refresh = "/api/auth/refresh"
        ticket = "/api/sso/ticket"
        cases = [
            # (what, stored text or None for a record, routes, word, entry afterwards)
            ("no record", "", [], "no-record", GONE),
            ("version 2 record", v2, [], "no-record", v2),
            ("refresh 401", None, [{"path": refresh, "status": 401}], "refused", GONE),
            ("refresh 403", None, [{"path": refresh, "status": 403}], "refused", GONE),
            ("refresh 500", None, [{"path": refresh, "status": 500, "json": {"token": "x"}}], "offline", OLD),
            ("refresh 302", None, [{"path": refresh, "status": 302, "headers": {"Location": "/"}}], "offline", OLD),
            ("refresh reset", None, [{"path": refresh, "reset": True}], "offline", OLD),
            ("refresh token not a string", None, [{"path": refresh, "json": {"token": ACCESS, "refreshToken": 5}}],
             "offline", OLD),
            ("refresh reply an array", None, [{"path": refresh, "json": [ACCESS, NEW_TOKEN]}], "offline", OLD),
            ("refresh reply huge", None, [{"path": refresh, "huge": True}], "offline", OLD),
            ("new token breaks the rules", None, [refresh_ok("short")], "no-vault", OLD),
            ("new token empty", None, [refresh_ok("")], "no-vault", OLD),
            ("ticket 403", None, [refresh_ok(), {"path": ticket, "status": 403}], "refused", GONE),
            ("ticket 404", None, [refresh_ok(), {"path": ticket, "status": 404}], "offline", ROTATED),
            ("ticket of 15 bytes", None, [refresh_ok(), {"path": ticket, "json": {"ticket": "x" * 15}}], "offline",
             ROTATED),
            ("ticket a number", None, [refresh_ok(), {"path": ticket, "json": {"ticket": 1234567890123456789}}],
             "offline", ROTATED),
            ("ticket body not JSON", None, [refresh_ok(), {"path": ticket, "body": "{\"ticket\":"}], "offline", ROTATED),
        ]
        for what, stored, routes, word, after in cases:
            with self.subTest(what), self.harness() as h:
                s = self.scene(h)
                if stored is None:
                    old_text = s.store_record("user-1", OLD_TOKEN)
                elif stored:
                    s.store_text(stored)
                s.set_api(*routes)
                shell = s.start()
                s.wait_loaded()
                self.assertEqual(s.loads()[0]["href"], BUILTIN)
                self.assertEqual(s.start_line(shell), ["start: own sign-in (%s)" % word])
                if after == GONE:
                    self.assertIsNone(s.stored_text())
                elif after == OLD:
                    self.assertEqual(s.stored_text(), old_text)
                elif after == ROTATED:
                    self.assertEqual(s.stored_record()["refresh_token"], NEW_TOKEN)
                else:
                    self.assertEqual(s.stored_text(), after)
                if not routes:
                    self.assertEqual(s.api_requests(), [])
                self.assertEqual(h.requests(path="/api/sso/session"), [])
                self.assertFalse(s.lock_exists())
                s.assert_no_secrets(self, shell)

    def test_unanswered_ticket_request_ends_offline_after_the_request_time_out(self):
        with self.harness() as h:
            s = self.scene(h)
            s.store_record("user-1", OLD_TOKEN)
            s.set_api(refresh_ok(), {"path": "/api/sso/ticket", "hang": True})
            shell = s.start()
            asked = harness.wait_until(lambda: s.api_requests("/api/sso/ticket"), harness.START_TIMEOUT,
                                       "the ticket request")[0]
            s.start_line(shell)
            logged = time.time()
            self.assertEqual(s.start_line(shell), ["start: own sign-in (offline)"])
            waited = logged - asked["time"]
            self.assertGreater(waited, 7.0)
            self.assertLess(waited, 12.0)
            s.wait_loaded()
            # The refresh was spent: the record carries the new token.
            self.assertEqual(s.stored_record()["refresh_token"], NEW_TOKEN)
            s.assert_no_secrets(self, shell)

    def test_slow_refresh_reply_ends_within_the_request_time_out(self):
        with self.harness() as h:
            s = self.scene(h)
            old_text = s.store_record("user-1", OLD_TOKEN)
            body = json.dumps({"token": ACCESS, "refreshToken": NEW_TOKEN})
            s.set_api({"path": "/api/auth/refresh", "body": body, "content_type": "application/json",
                       "drip": {"interval": 1.0, "bytes": 1}})
            begin = time.monotonic()
            shell = s.start()
            self.assertEqual(s.start_line(shell), ["start: own sign-in (offline)"])
            self.assertLess(time.monotonic() - begin, 8 + 12)
            self.assertEqual(s.stored_text(), old_text)
            s.wait_loaded()

    def test_lock_held_by_another_process_gives_busy_without_requests(self):
        with self.harness() as h:
            s = self.scene(h)
            old_text = s.store_record("user-1", OLD_TOKEN)
            s.set_api(refresh_ok(), ticket_ok())
            with signin_e2e.LockHolder(s.folder):
                shell = s.start()
                begin = time.monotonic()
                self.assertEqual(s.start_line(shell), ["start: own sign-in (busy)"])
                waited = time.monotonic() - begin
                self.assertGreater(waited, 2.5)  # the 3 s wait, counted from a little after the start
                self.assertLess(waited, 3 + 10)
                self.assertTrue(s.lock_exists())  # the holder's lock is left alone
            s.wait_loaded()
            self.assertEqual(s.api_requests(), [])
            self.assertEqual(s.stored_text(), old_text)

    def test_switch_off_makes_no_folder_and_sends_nothing(self):
        with self.harness() as h:
            s = self.scene(h)
            old_text = s.store_record("user-1", OLD_TOKEN)
            s.set_api(refresh_ok(), ticket_ok())
            s.folder = os.path.join(h.root, "signin-never")
            shell = s.start(shared_signin=" 0\n")
            s.wait_loaded()
            self.assertEqual(s.start_line(shell), ["start: off"])
            self.assertFalse(os.path.exists(s.folder))
            self.assertEqual(s.api_requests(), [])
            self.assertEqual(s.stored_text(), old_text)


if __name__ == "__main__":
    harness.main()
