"""The shell under load from its own page: a burst of 10,000 command calls that all get
their own reply, and a sign-in request that hangs at the panel site while the page keeps
calling."""

import os
import sys

import harness
from test_commands import CALL_HELPERS, set_flag

sys.path.insert(0, os.path.join(harness.SOURCE_DIR, "tests", "signin"))
import signin_e2e  # noqa: E402,F401  (re-runs this file on a private keyring)

BURST = 10000
TICKET_PATH = "/api/sso/ticket"

# Every fifth call of the burst is refused at admission with an error that names the call, so
# that a reply given to the wrong call shows; the others go through the dispatcher, inline
# or as tasks, and each kind has one known answer.
BURST_SCRIPT = r"""
function burstCall(i) {
  switch (i %% 6) {
    case 0: return ["velmo_load_" + i, {}];
    case 1: return ["velmo_app_ready", {}];
    case 2: return ["tts_available", {}];
    case 3: return ["velmo_window_ctl", {op: "bogus-" + i}];
    case 4: return ["velmo_signin_mint", {access: "LoadAccessToken-" + i}];
    default: return ["tts_speak", {lang: "fa"}];
  }
}
function expected(i, speech) {
  switch (i %% 6) {
    case 0: return {ok: false, error: "Command velmo_load_" + i + " not allowed by ACL"};
    case 1: return {ok: true, value: null};
    case 2: return {ok: true, value: speech};
    case 3: return {ok: false, error: "velmo_window_ctl: unknown op"};
    case 4: return {ok: true, value: false};
    default: return {ok: false, error: "invalid args `text` for command `tts_speak`: " +
                                     "command tts_speak missing required key text"};
  }
}
(async function () {
  var speech = (await call("tts_available", {})).value;
  var settled = new Uint8Array(%(count)d);
  var wrong = [];
  var calls = [];
  for (var i = 0; i < settled.length; i++) {
    var c = burstCall(i);
    calls.push(call(c[0], c[1]).then(function (i, outcome) {
      settled[i]++;
      var want = expected(i, speech);
      if (JSON.stringify(outcome) !== JSON.stringify(want) && wrong.length < 20)
        wrong.push({call: i, got: outcome, want: want});
    }.bind(null, i)));
  }
  // A call left without a reply shows in the counts instead of stalling the report.
  await Promise.race([Promise.all(calls), sleep(120000)]);
  var counts = [0, 0, 0];
  for (var i = 0; i < settled.length; i++) counts[Math.min(settled[i], 2)]++;
  var after = await call("velmo_app_ready", {});
  await report("burst", {unsettled: counts[0], once: counts[1], twice: counts[2], wrong: wrong, after: after});
})();
"""

HANG_SCRIPT = r"""
(async function () {
  var firstPending = true;
  var first = call("velmo_signin_mint", {access: "HangingAccessToken-1"}).then(function (r) {
    firstPending = false;
    return r;
  });
  await waitFlag("hanging");
  var during = [];
  for (var i = 0; i < 40; i++) {
    during.push(await call("velmo_app_ready", {}));
    during.push(await call("velmo_signin_state", {}));
    during.push(await call("velmo_window_ctl", {op: "bogus"}));
  }
  // A second mint waits for the device lock that the hanging one holds.
  var second = call("velmo_signin_mint", {access: "SecondAccessToken-2"});
  await report("during", {results: during, first_pending: firstPending});
  await report("outcome", {first: await first, second: await second});
})();
"""


class Load(harness.TestCase):
    def test_burst_of_calls_each_get_their_own_reply(self):
        with self.harness() as h:
            h.write_page("/app/sentrix", h.page(CALL_HELPERS + BURST_SCRIPT % {"count": BURST}))
            shell = h.start_shell()
            burst = h.wait_report("burst", timeout=300)["data"]
            self.assertEqual(burst["wrong"], [])
            self.assertEqual((burst["unsettled"], burst["once"], burst["twice"]), (0, BURST, 0))
            self.assertEqual(burst["after"], {"ok": True, "value": None})
            self.assertTrue(shell.running())
            for text in ("command dropped", "CRITICAL", "runtime error"):
                self.assertNotIn(text, shell.stderr())

    def test_calls_are_answered_while_a_sign_in_request_hangs(self):
        with self.harness(routes=[{"method": "POST", "path": TICKET_PATH, "hang": True}]) as h:
            h.write_page("/app/sentrix", h.page(CALL_HELPERS + HANG_SCRIPT))
            h.start_shell(shared_signin="1")
            harness.wait_until(lambda: h.requests(path=TICKET_PATH), harness.START_TIMEOUT,
                               "the ticket request at the stand-in site")
            set_flag(h, "hanging")
            during = h.wait_report("during")["data"]
            # Every call came back while the first mint was still waiting for its ticket.
            self.assertTrue(during["first_pending"])
            self.assertEqual(during["results"], [
                {"ok": True, "value": None},
                {"ok": True, "value": {"signed_in": False}},
                {"ok": False, "error": "velmo_window_ctl: unknown op"},
            ] * 40)
            # The hanging request ends with the request time-out; the second mint found the
            # lock taken for the whole lock wait and never reached the site.
            outcome = h.wait_report("outcome", timeout=60)["data"]
            self.assertEqual(outcome, {"first": {"ok": False, "error": "unavailable"},
                                       "second": {"ok": False, "error": "busy"}})
            self.assertEqual(len(h.requests(path=TICKET_PATH)), 1)


if __name__ == "__main__":
    harness.main()
