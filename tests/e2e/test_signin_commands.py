"""The sign-in commands state, mint and share, called from pages of the real binary: the
record written (read back with secret-tool), the requests as the panel site saw them,
every error word with the stored record left alone, the page check, and the switch off."""

import json
import os
import sys
import time

import harness

sys.path.insert(0, os.path.join(harness.SOURCE_DIR, "tests", "signin"))
import signin_e2e  # noqa: E402  (re-runs this file on a private keyring)
from signin_e2e import PANEL, Signin  # noqa: E402

OLD_TOKEN = "OldRefreshToken-0123456789abcdef"
NEW_TOKEN = "SessionRefresh.Token/0123456789+=~_-"
TICKET = "MintedTicket-0123456789abcdef"
ACCESS = "PageAccessToken-0123456789"
SHARED_TICKET = "PageTicket-0123456789abcdef"
TICKET_PATH = "/api/sso/ticket"
SESSION_PATH = "/api/sso/client-session"


def ticket_reply(**answer):
    return dict({"method": "POST", "path": TICKET_PATH}, **(answer or {"json": {"ticket": TICKET}}))


def session_reply(**answer):
    default = {"json": {"user": {"id": "user-2", "name": "x"}, "token": "SessionAccess-1", "refreshToken": NEW_TOKEN}}
    return dict({"method": "POST", "path": SESSION_PATH}, **(answer or default))


def session_json(user=None, token="SessionAccess-1", refresh=NEW_TOKEN):
    return session_reply(json={"user": {"id": "user-2"} if user is None else user, "token": token,
                               "refreshToken": refresh})


class SigninCommands(harness.TestCase):
    def scene(self, h, *args, shared_signin="1"):
        s = Signin(h)
        s.serve_driver()
        s.secrets.update({OLD_TOKEN, NEW_TOKEN, TICKET, ACCESS, SHARED_TICKET, "SessionAccess-1"})
        shell = s.start(*args, shared_signin=shared_signin)
        s.wait_loaded()
        return s, shell

    def test_mint_and_share_replace_the_shared_record(self):
        with self.harness() as h:
            s, shell = self.scene(h)
            self.assertEqual(s.call("velmo_signin_state"), {"ok": True, "value": {"signed_in": False}})
            s.store_record("another-user", OLD_TOKEN)
            self.assertEqual(s.call("velmo_signin_state"), {"ok": True, "value": {"signed_in": True}})

            s.set_api(ticket_reply(), session_reply())
            before = int(time.time() * 1000)
            # Not blank: sent exactly as given, spaces included.
            self.assertEqual(s.call("velmo_signin_mint", {"access": "  " + ACCESS}), {"ok": True, "value": True})
            record = s.stored_record()
            self.assertEqual(list(record), ["v", "user_id", "refresh_token", "updated_at"])
            self.assertEqual((record["v"], record["user_id"], record["refresh_token"]), (1, "user-2", NEW_TOKEN))
            self.assertGreaterEqual(record["updated_at"], before)
            ticket, session = s.api_requests(TICKET_PATH), s.api_requests(SESSION_PATH)
            self.assertEqual([r["body"] for r in ticket], ['{"panel":"pyra-desktop"}'])
            headers = {k.lower(): v for k, v in ticket[0]["headers"]}
            self.assertEqual(headers["authorization"], "Bearer   " + ACCESS)
            self.assertEqual(headers["user-agent"], signin_e2e.USER_AGENT)
            self.assertEqual([json.loads(r["body"]) for r in session], [{"ticket": TICKET}])
            self.assertEqual(Signin.lines(shell, "mint: "), ["mint: shared record written"])

            s.set_api(session_json(user={"id": "user-3"}))
            spaced = " \t" + SHARED_TICKET + "  "
            self.assertEqual(s.call("velmo_signin_share", {"ticket": spaced}), {"ok": True, "value": True})
            self.assertEqual(s.api_requests(SESSION_PATH)[-1]["body"], json.dumps({"ticket": spaced},
                                                                                  separators=(",", ":")))
            self.assertEqual(len(s.api_requests(TICKET_PATH)), 1)  # share asks for no ticket
            self.assertEqual(s.stored_record()["user_id"], "user-3")
            self.assertEqual(Signin.lines(shell, "adopt: "), ["adopt: shared record written"])
            self.assertEqual(s.call("velmo_signin_state"), {"ok": True, "value": {"signed_in": True}})
            self.assertFalse(s.lock_exists())

            # A stored text that breaks the record rules reads as signed out.
            s.store_text(signin_e2e.record_json("user.4", NEW_TOKEN))
            self.assertEqual(s.call("velmo_signin_state"), {"ok": True, "value": {"signed_in": False}})
            s.assert_no_secrets(self, shell)

    def test_error_words_leave_the_stored_record(self):
        ok_ticket = ticket_reply()
        cases = [
            # (command, text, routes, word, requests that reach the site)
            ("mint", "   ", [ok_ticket, session_reply()], "bad-token", 0),
            ("mint", "\u3000\u00a0\n", [ok_ticket, session_reply()], "bad-token", 0),
            ("mint", ACCESS, [ticket_reply(status=401)], "refused", 1),
            ("mint", ACCESS, [ticket_reply(status=403)], "refused", 1),
            ("mint", ACCESS, [ticket_reply(status=500)], "unavailable", 1),
            ("mint", ACCESS, [ticket_reply(status=400)], "unavailable", 1),
            ("mint", ACCESS, [ticket_reply(status=302, headers={"Location": "/api/sso/ticket"})], "unavailable", 1),
            ("mint", ACCESS, [ticket_reply(reset=True)], "unavailable", 1),
            ("mint", ACCESS, [ticket_reply(body="null", content_type="application/json")], "bad-reply", 1),
            ("mint", ACCESS, [ticket_reply(body="")], "bad-reply", 1),
            ("mint", ACCESS, [ticket_reply(json=[TICKET])], "bad-reply", 1),
            ("mint", ACCESS, [ticket_reply(json={"ticket": "x" * 15})], "bad-reply", 1),
            ("mint", ACCESS, [ticket_reply(json={"ticket": 12345678901234567})], "bad-reply", 1),
            ("mint", ACCESS, [ticket_reply(body="<html>ticket</html>")], "bad-reply", 1),
            # A line break cannot stand in a header: nothing reaches the site.
            ("mint", ACCESS + "\r\nx-injected: 1", [ok_ticket, session_reply()], "unavailable", 0),
            ("mint", ACCESS, [ok_ticket, session_reply(status=401)], "refused", 2),
            ("mint", ACCESS, [ok_ticket, session_json(user={"name": "no id"})], "bad-reply", 2),
            ("mint", ACCESS, [ok_ticket, session_json(user={"id": ""})], "bad-reply", 2),
            ("mint", ACCESS, [ok_ticket, session_json(user={"id": 7})], "bad-reply", 2),
            ("mint", ACCESS, [ok_ticket, session_json(user="user-2")], "bad-reply", 2),
            ("mint", ACCESS, [ok_ticket, session_json(refresh=None)], "bad-reply", 2),
            ("mint", ACCESS, [ok_ticket, session_json(refresh="x" * 15)], "no-vault", 2),
            ("mint", ACCESS, [ok_ticket, session_json(refresh="has space in it 0123")], "no-vault", 2),
            ("mint", ACCESS, [ok_ticket, session_json(user={"id": "user.2"})], "no-vault", 2),
            ("mint", ACCESS, [ok_ticket, session_json(user={"id": "u" * 65})], "no-vault", 2),
            ("share", "", [session_reply()], "bad-ticket", 0),
            ("share", "\t \r\n", [session_reply()], "bad-ticket", 0),
            ("share", SHARED_TICKET, [session_reply(status=403)], "refused", 1),
            ("share", SHARED_TICKET, [session_reply(status=503)], "unavailable", 1),
            ("share", SHARED_TICKET, [session_reply(body="{\"user\":")], "bad-reply", 1),
            ("share", SHARED_TICKET, [session_json(refresh="")], "no-vault", 1),
        ]
        with self.harness() as h:
            s, shell = self.scene(h)
            old_text = s.store_record("user-1", OLD_TOKEN)
            for command, text, routes, word, reached in cases:
                with self.subTest(command=command, text=text, routes=routes):
                    s.set_api(*routes)
                    sent = len(s.api_requests())
                    key = "access" if command == "mint" else "ticket"
                    log = "mint: " if command == "mint" else "adopt: "
                    logged = len(Signin.lines(shell, log))
                    reply = s.call("velmo_signin_" + command, {key: text})
                    self.assertEqual(reply, {"ok": False, "error": word})
                    self.assertEqual(len(s.api_requests()) - sent, reached)
                    self.assertEqual(Signin.lines(shell, log)[logged:], [log + word])
                    self.assertEqual(s.stored_text(), old_text)
                    self.assertFalse(s.lock_exists())
            s.assert_no_secrets(self, shell)

    def test_hostile_replies_end_within_the_request_time_out(self):
        body = json.dumps({"ticket": TICKET})
        # A 2xx reply whose body never arrives in full, or is too big, is a bad reply.
        late_body = ("bad-reply",)
        cases = [
            ("no answer", ticket_reply(hang=True), ("unavailable",)),
            ("slow drip", ticket_reply(body=body, content_type="application/json",
                                       drip={"interval": 0.5, "bytes": 1}), late_body),
            ("huge body", ticket_reply(huge=True), late_body),
        ]
        with self.harness() as h:
            s, shell = self.scene(h)
            old_text = s.store_record("user-1", OLD_TOKEN)
            for what, route, words in cases:
                with self.subTest(what):
                    s.set_api(route, session_reply())
                    begin = time.monotonic()
                    reply = s.call("velmo_signin_mint", {"access": ACCESS}, timeout=40)
                    waited = time.monotonic() - begin
                    self.assertFalse(reply["ok"], reply)
                    self.assertIn(reply["error"], words)
                    self.assertLess(waited, 8 + 6)
                    self.assertEqual(s.stored_text(), old_text)
                    self.assertFalse(s.lock_exists())
                    # The UI thread stayed free: a synchronous command answers at once.
                    self.assertEqual(s.call("velmo_signin_state", timeout=5)["ok"], True)
            s.assert_no_secrets(self, shell)

    def test_waiting_mint_calls_leave_other_commands_answered(self):
        # A burst of mint calls: the first holds the device lock on a ticket request that never
        # answers, the others wait for the lock. A window command from the same page is
        # answered while all of them still wait.
        burst = 30
        script = """
            var shell = window.__SHELL__, ended = 0;
            var mints = [];
            for (var i = 0; i < %d; i++)
              mints.push(shell.invoke("velmo_signin_mint", {access: %s}).then(
                  function (v) { ended++; return {ok: v}; }, function (e) { ended++; return {err: e}; }));
            var windowReply = await shell.invoke("velmo_window_ctl", {op: "front"});
            var endedBefore = ended;
            return {window: windowReply, ended_before: endedBefore, mints: await Promise.all(mints)};
        """ % (burst, json.dumps(ACCESS))
        with self.harness() as h:
            s, shell = self.scene(h)
            old_text = s.store_record("user-1", OLD_TOKEN)
            s.set_api(ticket_reply(hang=True), session_reply())
            reply = s.eval("(async () => {%s})()" % script, timeout=60)
            self.assertTrue(reply["ok"], reply)
            self.assertEqual(reply["value"]["window"], None)
            self.assertEqual(reply["value"]["ended_before"], 0)
            errors = sorted(m.get("err") for m in reply["value"]["mints"])
            self.assertEqual(errors, ["busy"] * (burst - 1) + ["unavailable"])
            self.assertEqual(s.stored_text(), old_text)
            self.assertFalse(s.lock_exists())
            # Still answered once the burst is over.
            self.assertEqual(s.call("velmo_window_ctl", {"op": "front"}), {"ok": True, "value": None})

    def test_lock_held_elsewhere_gives_busy_after_the_lock_wait(self):
        with self.harness() as h:
            s, shell = self.scene(h)
            old_text = s.store_record("user-1", OLD_TOKEN)
            s.set_api(ticket_reply(), session_reply())
            with signin_e2e.LockHolder(s.folder):
                for command, key in (("mint", "access"), ("share", "ticket")):
                    begin = time.monotonic()
                    reply = s.call("velmo_signin_" + command, {key: ACCESS})
                    waited = time.monotonic() - begin
                    self.assertEqual(reply, {"ok": False, "error": "busy"})
                    self.assertGreater(waited, 2.9)
                    self.assertLess(waited, 3 + 4)
            self.assertEqual(s.api_requests(), [])
            self.assertEqual(s.stored_text(), old_text)

    def test_only_the_main_window_on_the_panel_host_is_answered(self):
        calls = [("velmo_signin_state", {}), ("velmo_signin_mint", {"access": ACCESS}),
                 ("velmo_signin_share", {"ticket": SHARED_TICKET}), ("velmo_signin_forget_here", {})]
        with self.harness() as h:
            s, shell = self.scene(h)
            old_text = s.store_record("user-1", OLD_TOKEN)
            s.set_api(ticket_reply(), session_reply())
            marker = s.marker()
            opened = s.call("velmo_open_window", {"url": "https://%s/t/driver?ch=tessel" % PANEL,
                                                  "label": "velmo-tessel-1"})
            self.assertEqual(opened["ok"], True, opened)
            s.wait_loaded(channel="tessel")
            for cmd, args in calls:
                with self.subTest(window="velmo-tessel-1", cmd=cmd):
                    self.assertEqual(s.call(cmd, args, channel="tessel"), {"ok": False, "error": "no"})

            # The main window itself, off the panel host.
            s.eval("location.href = 'https://%s/t/driver?ch=web'" % harness.SECOND_HOST)
            s.wait_loaded(channel="web")
            for cmd, args in calls:
                with self.subTest(window="main", host=harness.SECOND_HOST, cmd=cmd):
                    self.assertEqual(s.call(cmd, args, channel="web"), {"ok": False, "error": "no"})

            self.assertEqual(s.api_requests(), [])
            self.assertFalse(s.lock_exists())
            self.assertEqual(s.stored_text(), old_text)
            self.assertEqual(s.marker(), marker)
            self.assertEqual(Signin.lines(shell)[1:], [])  # nothing after the start line

    def test_no_reachable_secret_store(self):
        with self.harness() as h:
            s = Signin(h)
            s.serve_driver()
            s.secrets.update({TICKET, ACCESS, NEW_TOKEN, "SessionAccess-1"})
            s.set_api(ticket_reply(), session_reply())
            # A session bus that nobody answers on: no secret store can be reached.
            shell = s.start(env={"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(h.root, "no-bus")})
            s.wait_loaded()
            self.assertEqual(s.start_line(shell), ["start: own sign-in (no-vault)"])
            marker = s.marker()
            self.assertEqual(s.call("velmo_signin_state"), {"ok": True, "value": {"signed_in": False}})
            self.assertEqual(s.call("velmo_signin_mint", {"access": ACCESS}), {"ok": False, "error": "no-vault"})
            self.assertEqual(s.call("velmo_signin_forget"), {"ok": False, "error": "no-vault"})
            self.assertEqual(s.marker(), marker)
            self.assertFalse(s.lock_exists())
            s.assert_no_secrets(self, shell)

    def test_switch_off_answers_without_touching_anything(self):
        with self.harness() as h:
            s, shell = self.scene(h, shared_signin="0")
            old_text = s.store_record("user-1", OLD_TOKEN)
            s.set_api(ticket_reply(), session_reply())
            self.assertEqual(s.call("velmo_signin_state"), {"ok": True, "value": {"signed_in": False}})
            self.assertEqual(s.call("velmo_signin_mint", {"access": ACCESS}), {"ok": True, "value": False})
            self.assertEqual(s.call("velmo_signin_share", {"ticket": SHARED_TICKET}), {"ok": True, "value": False})
            self.assertEqual(s.call("velmo_signin_forget"), {"ok": True, "value": False})
            self.assertEqual(s.api_requests(), [])
            self.assertEqual(s.stored_text(), old_text)
            self.assertFalse(os.path.exists(s.folder))
            self.assertEqual(Signin.lines(shell), ["start: off"])


if __name__ == "__main__":
    harness.main()
