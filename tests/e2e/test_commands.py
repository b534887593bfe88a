"""The command dispatcher seen from pages: every command from the main window with its
replies and argument errors, the names without a handler, bad input of every kind, and
the windows that the table refuses or admits.

CALL_HELPERS is shared by the other command tests (speech, update, windows).
"""

import json
import os

import harness

S = harness.SETTINGS
PANEL = S["panel_host"]
BUILTIN = S["builtin_panel_address"]

# Page helpers: call(name, args) gives {ok, value} or {ok: false, error}; args "__bytes__"
# sends a raw-byte payload. waitFlag(name) waits for the test to serve /flags/NAME.txt.
CALL_HELPERS = r"""
function payload(args) { return args === "__bytes__" ? new Uint8Array([1, 2, 3]) : args; }
async function call(name, args) {
  try {
    var value = await window.__SHELL__.invoke(name, payload(args));
    return {ok: true, value: value === undefined ? null : value};
  } catch (e) {
    return {ok: false, error: typeof e === "string" ? e : String(e && e.message !== undefined ? e.message : e)};
  }
}
async function runCalls(list) {
  var out = [];
  for (var i = 0; i < list.length; i++) out.push(await call(list[i][0], list[i][1]));
  return out;
}
async function waitFlag(name) {
  for (;;) {
    var r = await fetch("/flags/" + name + ".txt?" + Math.random(), {cache: "no-store"});
    if (r.ok) return await r.text();
    await sleep(50);
  }
}
"""


def set_flag(h, name, text="go"):
    h.write_page("/flags/%s.txt" % name, text)


def calls_page(h, calls, kind="results", before="", after=""):
    """A page that runs calls in order and reports their outcomes as kind."""
    return h.page(CALL_HELPERS + """
(async function () {
  %s
  var results = await runCalls(%s);
  await report(%s, results);
  %s
})();
""" % (before, json.dumps(calls), json.dumps(kind), after))


def invalid(key, name):
    return "invalid args `%s` for command `%s`: " % (key, name)


def missing(key, name):
    return invalid(key, name) + "command %s missing required key %s" % (name, key)


def bytes_payload(key, name):
    return invalid(key, name) + (
        "command %s expected a value for key %s but the IPC call used a bytes payload" % (name, key))


OK = object()  # any successful reply
ANY = object()  # any reply at all, success or error


def check(test, calls, expected, results):
    """expected: per call a value (success with it), ("err", text), ("wrong", key, name) for a
    type mismatch of key, OK or ANY."""
    test.assertEqual(len(results), len(calls))
    for (name, args), want, got in zip(calls, expected, results):
        label = "%s %s -> %s" % (name, json.dumps(args)[:200], json.dumps(got)[:300])
        if want is ANY:
            test.assertIn("ok", got, label)
        elif want is OK:
            test.assertTrue(got["ok"], label)
        elif isinstance(want, tuple) and want[0] == "err":
            test.assertEqual(got, {"ok": False, "error": want[1]}, label)
        elif isinstance(want, tuple) and want[0] == "wrong":
            test.assertFalse(got["ok"], label)
            test.assertTrue(got["error"].startswith(invalid(want[1], want[2])), label)
            test.assertNotIn("missing required key", got["error"], label)
        else:
            test.assertEqual(got, {"ok": True, "value": want}, label)


class Commands(harness.TestCase):
    def test_every_command_from_the_main_window(self):
        panel = "https://%s" % PANEL
        table = [
            # speech (no spd-say on PATH)
            ("tts_speak", {}, ("err", missing("text", "tts_speak"))),
            ("tts_speak", {"text": 5}, ("wrong", "text", "tts_speak")),
            ("tts_speak", {"text": None}, ("wrong", "text", "tts_speak")),
            ("tts_speak", {"text": "hi", "lang": 5, "rate": "x"}, ("wrong", "lang", "tts_speak")),
            ("tts_speak", {"text": "hi", "rate": "fast"}, ("wrong", "rate", "tts_speak")),
            ("tts_speak", {"text": "hi", "lang": None, "rate": None}, ("err", "no tts backend")),
            ("tts_speak", {"text": ""}, ("err", "no tts backend")),
            ("tts_speak", "__bytes__", ("err", bytes_payload("text", "tts_speak"))),
            ("tts_available", {}, False),
            ("tts_stop", {}, None),
            ("tts_stop", "__bytes__", None),
            ("tts_stop", [1, 2], None),
            # gate and ready on the application's own page
            ("velmo_gate_open", {}, None),
            ("velmo_gate_show", {"ignored": True}, None),
            ("velmo_app_ready", {}, None),
            # window commands
            ("velmo_window_ctl", {}, ("err", missing("op", "velmo_window_ctl"))),
            ("velmo_window_ctl", {"op": 7}, ("wrong", "op", "velmo_window_ctl")),
            ("velmo_window_ctl", {"op": "front", "width": "x"}, ("wrong", "width", "velmo_window_ctl")),
            ("velmo_window_ctl", {"op": "front", "height": True}, ("wrong", "height", "velmo_window_ctl")),
            ("velmo_window_ctl", "__bytes__", ("err", bytes_payload("op", "velmo_window_ctl"))),
            ("velmo_window_ctl", {"op": "Size"}, ("err", "velmo_window_ctl: unknown op")),
            ("velmo_window_ctl", {"op": ""}, ("err", "velmo_window_ctl: unknown op")),
            ("velmo_window_ctl", {"op": "size "}, ("err", "velmo_window_ctl: unknown op")),
            ("velmo_window_ctl", {"op": "front", "width": None}, None),
            ("velmo_window_ctl", {"op": "framed"}, None),
            ("velmo_open_window", {}, ("err", missing("url", "velmo_open_window"))),
            ("velmo_open_window", {"url": panel + "/", "width": "x"}, ("wrong", "width", "velmo_open_window")),
            ("velmo_open_window", {"url": panel + "/", "label": 5}, ("wrong", "label", "velmo_open_window")),
            ("velmo_open_window", {"url": panel + "/", "title": []}, ("wrong", "title", "velmo_open_window")),
            ("velmo_open_window", {"url": "http://%s/x" % PANEL}, ("err", "velmo_open_window: foreign host refused")),
            ("velmo_open_window", {"url": "https://other.example/"}, ("err", "velmo_open_window: foreign host refused")),
            ("velmo_open_window", {"url": "https:\\\\other.example\\@%s/" % PANEL},
             ("err", "velmo_open_window: foreign host refused")),
            ("velmo_open_window", {"url": "/app/sentrix"}, ("err", "velmo_open_window: bad address")),
            ("velmo_open_window", {"url": "data:text/html,x"}, ("err", "velmo_open_window: foreign host refused")),
            ("velmo_open_app_window", {}, ("err", missing("url", "velmo_open_app_window"))),
            ("velmo_open_app_window", {"url": "http://%s/" % PANEL}, ("err", "foreign host refused")),
            ("velmo_open_app_window", {"url": "https://%s.other.example/" % PANEL}, ("err", "foreign host refused")),
            ("velmo_open_app_window", {"url": "no url"}, ("err", "bad address")),
            ("velmo_open_app_window", {"url": "--velmo-signout"}, ("err", "bad address")),
            # update commands, before any download
            ("velmo_update_chunk", {}, ("err", missing("data", "velmo_update_chunk"))),
            ("velmo_update_chunk", {"data": "QQ=="}, ("err", "no download in progress")),
            ("velmo_update_chunk", {"data": "QQ-_"}, ("err", "bad base64")),
            ("velmo_update_install", {}, ("err", "no download in progress")),
            ("velmo_update_begin", {"total": -1}, ("err", missing("filename", "velmo_update_begin"))),
            ("velmo_update_begin", {"filename": "x.deb", "total": -1}, ("wrong", "total", "velmo_update_begin")),
            ("velmo_update_begin", {"filename": "x.deb", "total": 10.5}, ("wrong", "total", "velmo_update_begin")),
            ("velmo_update_begin", {"filename": "x.deb", "total": "5"}, ("wrong", "total", "velmo_update_begin")),
            ("velmo_update_begin", {"filename": "x.deb", "total": 18446744073709551616},
             ("wrong", "total", "velmo_update_begin")),
            ("velmo_update_begin", {"filename": "x.zip"}, ("err", "unsupported installer kind")),
            ("velmo_update_begin", {"filename": "...deb"}, ("err", "unsupported installer kind")),
            ("velmo_update_begin", {"filename": "///"}, ("err", "bad installer name")),
            ("velmo_update_begin", {"filename": "a" * 100000 + ".deb"}, ("err", "bad installer name")),
            # names the table grants without a handler, and names it does not know
            ("pyra_set_options", {}, ("err", "Command pyra_set_options not found")),
            ("pyra_devtools", {}, ("err", "Command pyra_devtools not found")),
            ("pyra_private_window", {}, ("err", "Command pyra_private_window not found")),
            ("velmo_gate_opeN", {}, ("err", "Command velmo_gate_opeN not allowed by ACL")),
            ("TTS_STOP", {}, ("err", "Command TTS_STOP not allowed by ACL")),
            ("velmo_window_ctl\u0000", {}, ANY),
            # the sign-in commands are routed (their bodies are the sign-in side's)
            ("velmo_signin_state", {}, ANY),
            # bad input: huge texts, lone surrogates, odd labels and addresses
            ("tts_speak", {"text": "x" * 1000000}, ("err", "no tts backend")),
            ("tts_speak", {"text": "\ud800"}, ANY),
            ("velmo_window_ctl", {"op": "\udfff"}, ANY),
            ("velmo_update_begin", {"filename": "\ud83d.deb"}, ANY),
            ("velmo_open_window", {"url": panel + "/app/child?n=1", "label": "\u00e9" * 5000 + "q" * 5000}, None),
            ("velmo_open_window", {"url": "https://user:secret@%s/app/child?n=2" % PANEL, "label": "private-cred"}, None),
        ]
        calls = [[name, args] for name, args, _ in table]
        with self.harness() as h:
            h.write_page("/app/sentrix", calls_page(h, calls))
            h.write_page("/app/child", h.page("report('child', {});"))
            shell = h.start_shell()
            results = h.wait_report("results", timeout=harness.START_TIMEOUT)["data"]
            check(self, calls, [want for _, _, want in table], results)
            # Routed sign-in commands are never "not found".
            state = results[[c[0] for c in calls].index("velmo_signin_state")]
            self.assertNotIn("not found", state.get("error", ""))
            # The two new windows were opened on the panel site (the page with credentials in
            # its address cannot report: fetch refuses such addresses).
            harness.wait_until(lambda: len(h.requests(path="/app/child")) == 2, what="both windows' pages")
            self.assertEqual(sorted(r["query"] for r in h.requests(path="/app/child")), ["n=1", "n=2"])
            self.assertTrue(shell.running())
            # No argument failure and no refused begin made the update folder.
            self.assertFalse(os.path.exists(os.path.join(shell.env["TMPDIR"], "velmo-update")))
            # Nothing reached a shell or another program.
            self.assertEqual(os.listdir(h.bin_dir), [])


class WindowAdmission(harness.TestCase):
    def test_page_opened_windows_by_label(self):
        probe = [["tts_available", {}], ["velmo_gate_show", {}], ["velmo_gate_open", {}],
                 ["velmo_app_ready", {}], ["velmo_window_ctl", {"op": "bogus"}],
                 ["velmo_update_install", {}]]
        expected = {
            "game": [("err", "Command %s not allowed by ACL" % name) for name, _ in probe],
            "tessel": [False, ("err", "gate: not the application's own page"),
                       ("err", "gate: not the application's own page"),
                       ("err", "ready: not the application's own page"),
                       ("err", "velmo_window_ctl: unknown op"), ("err", "no download in progress")],
        }
        opener = [
            ["velmo_open_window", {"url": "https://%s/app/child?who=game" % PANEL}],
            ["velmo_open_window", {"url": "https://%s/app/child?who=tessel" % PANEL, "label": "velmo-tessel-x"}],
        ]
        child = """
(async function () {
  var who = new URLSearchParams(location.search).get("who");
  await report("probe", {who: who, results: await runCalls(%s)});
})();
""" % json.dumps(probe)
        with self.harness() as h:
            h.write_page("/app/sentrix", calls_page(h, opener, kind="opened"))
            h.write_page("/app/child", h.page(CALL_HELPERS + child))
            h.start_shell()
            opened = h.wait_report("opened", timeout=harness.START_TIMEOUT)["data"]
            self.assertEqual(opened, [{"ok": True, "value": None}] * 2)
            for who in ("game", "tessel"):
                got = h.wait_report("probe", where=lambda r, w=who: r["data"]["who"] == w)
                check(self, probe, expected[who], got["data"]["results"])

    def test_gate_only_on_the_panel_host(self):
        # The main window on the panel host at another path, query and an explicit default
        # port is the application's own page; on the maker's second host (admitted by the
        # table) it is not.
        gate = [["velmo_gate_open", {}], ["velmo_gate_show", {}], ["velmo_app_ready", {}]]
        second = "https://%s/second" % S["second_host"]
        with self.harness() as h:
            h.write_page("/elsewhere", calls_page(h, gate, after="location.href = %s;" % json.dumps(second)))
            h.write_page("/second", calls_page(h, gate, kind="second"))
            h.start_shell("https://%s:443/elsewhere?x=1#frag" % PANEL)
            got = h.wait_report("results", timeout=harness.START_TIMEOUT)["data"]
            self.assertEqual(got, [{"ok": True, "value": None}] * 3)
            got = h.wait_report("second")["data"]
            self.assertEqual(got, [{"ok": False, "error": "gate: not the application's own page"}] * 2
                             + [{"ok": False, "error": "ready: not the application's own page"}])


if __name__ == "__main__":
    harness.main()
