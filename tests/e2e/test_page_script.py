"""The page script in real pages of the main window: the desktop bridge's speech protocol,
the trusted origins, frames, and the scope guard with its bounce limit.

The layer's API object cannot be replaced by a page, so the speech tests observe the
bridge's commands where they end: recording stand-ins of "which" (run by every speech
command but a repeated tts_available) and "spd-say" (one "-C" per stop and speak, one
speaking run per speak) first on the shell's PATH.
"""

import json
import time
import urllib.parse

import harness

S = harness.SETTINGS
BUILTIN = S["builtin_panel_address"]
PANEL = S["panel_host"]
MAKER = S["maker_domain"]
LOOKALIKE = "evil" + MAKER

# Helpers to post messages to the page itself and let them be handled.
SPEECH_HELPERS = r"""
var pongs = 0;
window.addEventListener("message", function (e) {
  if (e.data && e.data.type === "velmo.tts.pong" && e.source === window) pongs++;
});
function post(data) { window.postMessage(data, "*"); }
// Messages from one window arrive in order: a few marker round trips let every message
// posted before, and every answer those messages caused, be handled.
function roundTrip() {
  return new Promise(function (resolve) {
    var id = Math.random();
    window.addEventListener("message", function on(e) {
      if (e.data && e.data.type === "marker" && e.data.id === id) {
        window.removeEventListener("message", on);
        resolve();
      }
    });
    post({type: "marker", id: id});
  });
}
async function settle() { for (var i = 0; i < 4; i++) await roundTrip(); }
// The shell handles calls in order: once this one is answered, every command the bridge
// sent before it has run.
function flush() { return window.__SHELL__.invoke("tts_available", {}).catch(function () {}); }
async function settleAll() { await settle(); await flush(); await settle(); await flush(); }
function speak(text, extra) { post(Object.assign({type: "velmo.tts.speak", text: text}, extra || {})); }
"""

SPEECH_SCENARIOS = {
    "available": r"""
    post({type: "velmo.tts.ping"}); await settleAll();
    post({type: "velmo.tts.ping"}); await settleAll();
    speak("  hello  ");
    speak("\ud83d\ude00".repeat(300));
    speak("a" + "\ud83d\ude00".repeat(300));  // the cut lands inside a pair
    speak(" ".repeat(10) + "a".repeat(395) + "b".repeat(100));
    speak("   \n\t");
    speak(42);
    post({type: "velmo.tts.speak"});
    speak("l1", {lang: ""});
    speak("l2", {lang: "en-US"});
    speak("l3", {lang: 5});
    [0, -1, 2.5, "1.5", NaN, null, 2, 0.5, Infinity].forEach(function (rate, i) {
      speak("r" + i, {rate: rate});
    });
    post({type: "velmo.tts.stop"});
    post({type: "velmo.tts.other", text: "other"});
    post({type: "velmo.ttsping"});
    post("velmo.tts.ping");
    post(null);
    post({type: 5});
    """,
    "unavailable": r"""
    post({type: "velmo.tts.ping"}); await settleAll();
    post({type: "velmo.tts.stop"});
    speak("hi");
    post({type: "velmo.tts.ping"});
    """,
    # The second message is handled while the first one's probe is pending.
    "pending": r"""
    speak("first");
    post({type: "velmo.tts.ping"});
    await settleAll();
    post({type: "velmo.tts.ping"});
    """,
    "stop-before-probe": r"""
    post({type: "velmo.tts.stop"}); await settleAll();
    post({type: "velmo.tts.ping"}); await settleAll();
    post({type: "velmo.tts.stop"});
    """,
    # Blank speech starts no probe, so the ping right after it starts it and is answered.
    "blank-speech-starts-no-probe": r"""
    speak("  ");
    speak(42);
    speak("");
    post({type: "velmo.tts.ping"});
    """,
    # The capability does not admit the foreign origin: the probe is refused.
    "refused": r"""
    post({type: "velmo.tts.ping"}); await settleAll();
    speak("refused");
    post({type: "velmo.tts.stop"});
    """,
}


def _spoken(text, lang="fa", rate="0"):
    return ["-r", rate, "-l", lang, "--", text]


# name: (which finds spd-say, pongs, which runs, cancels, speaking runs)
EXPECTED_SPEECH = {
    "available": (True, 2, 1 + 16 + 1, 16 + 1, [
        _spoken("hello"), _spoken("\U0001F600" * 200), _spoken("a" + "\U0001F600" * 199), _spoken("a" * 390), _spoken("l1", lang=""),
        _spoken("l2", lang="en"), _spoken("l3")]
        + [_spoken("r%d" % i, rate=r) for i, r in enumerate(["0"] * 6 + ["100", "-50", "0"])]),
    "unavailable": (False, 0, 1, 0, []),
    "pending": (True, 1, 2, 1, [_spoken("first")]),
    "stop-before-probe": (True, 1, 2, 1, []),
    "blank-speech-starts-no-probe": (True, 1, 1, 0, []),
    "refused": (True, 0, 0, 0, []),
}

SPEECH_RUN = r"""
(async function () {
  try {
%s
    await settleAll();
    await report("speech", {pongs: pongs});
  } catch (e) {
    await report("speech", {error: String(e)});
  }
})();
"""

# Frames of several origins post a speak message and a ping to the top page.
FRAME_PAGE = r"""
var name = new URLSearchParams(location.search).get("name");
window.addEventListener("message", function (e) {
  if (e.data && e.data.type === "velmo.tts.pong") report("frame-pong", {name: name});
});
report("frame-globals", {
  name: name,
  desktop: typeof window.__VELMO_DESKTOP__,
  bridge: typeof window.__VELMO_DESKTOP_BRIDGE_INSTALLED__,
  guard: typeof window.__VM_SCOPE_GUARD__,
  target: typeof window.__vmScopeTarget,
  panel: typeof window.__VM_PANEL_URL
}).then(function () {
  parent.postMessage({type: "velmo.tts.speak", text: "from-" + name}, "*");
  parent.postMessage({type: "velmo.tts.ping"}, "*");
  parent.postMessage({type: "frame-done", name: name}, "*");
});
"""

ORIGINS_TOP = r"""
(async function () {
  post({type: "velmo.tts.ping"});
  await settleAll();
  var frames = FRAMES, done = {};
  window.addEventListener("message", function (e) {
    if (e.data && e.data.type === "frame-done") done[e.data.name] = true;
  });
  frames.forEach(function (f) {
    var frame = document.createElement("iframe");
    if (f.sandboxed) {
      frame.setAttribute("sandbox", "allow-scripts");
      frame.srcdoc = "<script>parent.postMessage({type: 'velmo.tts.speak', text: 'from-" + f.name +
        "'}, '*'); parent.postMessage({type: 'velmo.tts.ping'}, '*');" +
        " parent.postMessage({type: 'frame-done', name: '" + f.name + "'}, '*');<\/script>";
    } else {
      frame.src = f.origin + "/frame?name=" + f.name;
    }
    document.body.appendChild(frame);
  });
  while (Object.keys(done).length < frames.length) await sleep(20);
  await settleAll();
  report("origins", {pongs: pongs});
})();
"""


class SpeechProtocol(harness.TestCase):
    def test_message_handling(self):
        for name, (found, pongs, which_runs, cancels, spoken) in EXPECTED_SPEECH.items():
            with self.subTest(scenario=name), self.harness() as h:
                which = h.recorder("which", exit_status=0 if found else 1)
                spd_say = h.recorder("spd-say")
                page = h.page(SPEECH_HELPERS + SPEECH_RUN % SPEECH_SCENARIOS[name])
                h.write_page("/speech", page)
                if name == "refused":
                    h.write_page("/app/sentrix", h.page(
                        "location.href = 'https://%s/speech';" % harness.FOREIGN_HOST))
                else:
                    h.write_page("/app/sentrix", page)
                h.start_shell()
                got = h.wait_report("speech", timeout=harness.START_TIMEOUT)["data"]
                self.assertEqual(got, {"pongs": pongs})
                # The speaking runs are started, not awaited: wait for them to log.
                harness.wait_until(lambda: len([c for c in spd_say.calls() if c != ["-C"]]) >= len(spoken),
                                   what="%d speaking runs of spd-say" % len(spoken))
                self.assertEqual(sorted(c for c in spd_say.calls() if c != ["-C"]), sorted(spoken))
                self.assertEqual(spd_say.calls().count(["-C"]), cancels)
                self.assertEqual(which.calls(), [["spd-say"]] * which_runs)

    def test_trusted_origins_and_frames(self):
        trusted = {"second": "https://" + S["second_host"], "maker": "https://" + MAKER,
                   "other-port": "https://%s:8443" % PANEL, "same": "https://" + PANEL}
        untrusted = {"foreign": "https://" + harness.FOREIGN_HOST,
                     "lookalike": "https://" + LOOKALIKE}
        with self.harness(ports=(443, 8443), local_site=True,
                          extra_names=[MAKER, LOOKALIKE]) as h:
            spd_say = h.recorder("spd-say")
            port = h.local_origin.rsplit(":", 1)[1]
            trusted.update({"loopback": h.local_origin, "localhost": "https://localhost:" + port})
            frames = [{"name": n, "origin": o} for n, o in list(trusted.items()) + list(untrusted.items())]
            frames.append({"name": "null", "sandboxed": True})
            h.write_page("/frame", h.page(FRAME_PAGE))
            h.write_page("/app/sentrix", h.page(
                SPEECH_HELPERS + "var FRAMES = %s;\n" % json.dumps(frames) + ORIGINS_TOP))
            h.start_shell()
            self.assertEqual(h.wait_report("origins", timeout=120)["data"], {"pongs": 1})
            expected = sorted(_spoken("from-" + n) for n in trusted)
            harness.wait_until(lambda: len([c for c in spd_say.calls() if c != ["-C"]]) >= len(expected),
                               what="the trusted frames' speech")
            self.assertEqual(sorted(c for c in spd_say.calls() if c != ["-C"]), expected)
            # Each trusted frame gets exactly one pong back; the others none.
            pongs = h.wait_reports("frame-pong", len(trusted))
            self.assertEqual(sorted(r["data"]["name"] for r in pongs), sorted(trusted))
            # No frame, of any origin, has the page script.
            globals_ = h.wait_reports("frame-globals", len(frames) - 1)
            for r in globals_:
                self.assertEqual({k: v for k, v in r["data"].items() if k != "name"},
                                 {"desktop": "undefined", "bridge": "undefined", "guard": "undefined",
                                  "target": "undefined", "panel": "undefined"}, r)


SCOPE_PAGE = r"""
report("scope", CASES.map(function (c) { return window.__vmScopeTarget(c[0], c[1], c[2]); }));
"""

P = "https://" + PANEL
START = P + "/app/sentrix?standalone=1&sv=1"


def _scope_cases():
    """(start, here, referrer, expected) with expected "=" for the start's serialised form."""
    s = START
    cases = []
    for path in ("/", "/index.html", "/index.htm", "/home", "", "/index.html#frag", "/?NEXT=1",
                 "/?x=next"):
        cases.append((s, P + path, "", "="))
    for key in ("auth", "next", "redirect", "share", "velmo_sso", "signin", "login", "ticket"):
        cases.append((s, P + "/?" + key + "=1", "", ""))
    cases += [
        (s, P + "/?a=1&next", "", ""),
        (s, P + "/?ne%78t=1", "", ""),  # query keys are compared after form decoding
        (s, P + "/?share+=1", "", "="),
        (s, "https://" + harness.FOREIGN_HOST + "/", "", ""),
        (s, "https://sub.%s/" % PANEL, "", ""),
        (s, P + ":8443/", "", ""),
        (s, "http://%s/" % PANEL, "", ""),
        (s, P + "/app/sentrix", "", ""),
        (s, P + "/app/sentrix/deeper/x", "", ""),
        (s, P + "/app/sentrix?x=1", "", ""),
        (s, P + "/app/sentrixfoo", "", ""),
        (s, P + "/app/sentrixfoo", P + "/", "="),
        (s, P + "/app/other", P + "/", "="),
        (s, P + "/app/other", P + "/home", "="),
        (s, P + "/app/other", P + "/app/third", ""),
        (s, P + "/app/other", "https://%s/" % harness.FOREIGN_HOST, ""),
        (s, P + "/app/other", "not a url", ""),
        (s, P + "/home/", "", ""),
        (s, P + "/HOME", "", ""),
        (s, P + "/%68ome", "", ""),
        (s, P + "/settings", "", ""),
        (P + "/app/browser?x=1", P + "/", "", ""),
        (P + "/app/browser/x", P + "/", "", ""),
        (P + "/", P + "/", "", ""),
        (P + "/app/", P + "/", "", ""),
        (P + "/app//x", P + "/", "", ""),
        (P + "/apps/sentrix", P + "/", "", ""),
        ("HTTPS://%s/app/sentrix?Q=1" % PANEL.upper(), P + "/", "", P + "/app/sentrix?Q=1"),
        (P + "/app/sentrix/sub", P + "/app/sentrix/other", "", ""),
        ("not a url", P + "/", "", ""),
        (s, "not a url", "", ""),
        ("data:text/html,x", "data:text/html,y", "", ""),
    ]
    return cases


class ScopeGuard(harness.TestCase):
    def test_scope_target_cases(self):
        cases = _scope_cases()
        with self.harness() as h:
            h.write_page("/app/sentrix", h.page(
                "var CASES = %s;\n" % json.dumps([c[:3] for c in cases]) + SCOPE_PAGE))
            h.start_shell()
            results = h.wait_report("scope", timeout=harness.START_TIMEOUT)["data"]
            self.assertEqual(len(results), len(cases))
            for (start, here, referrer, expected), got in zip(cases, results):
                with self.subTest(start=start, here=here, referrer=referrer):
                    self.assertEqual(got, start if expected == "=" else expected)

    def test_bounces_three_times_in_15_seconds_then_stays(self):
        # A bouncing page is replaced before its own scripts can report, so the bounces are
        # counted in the request log, and the page reports only when it stays: when the
        # stored record was not written by this document's guard, which runs after the
        # document's first response byte, while the last bounce's write came at least the
        # redirect's delay before it. The page then plays with the record's time: 15,001 ms
        # old counts as no bounces; from the future, or 14 s old, it still counts.
        landing = r"""
        var stored = sessionStorage.getItem("velmo.scope.bounce");
        var record = JSON.parse(stored);
        var responded = performance.timeOrigin + performance.getEntriesByType("navigation")[0].responseStart;
        var stayed = stored === sessionStorage.getItem("test.set") || record.t < responded - 20;
        var phase = sessionStorage.getItem("test.phase") || "fresh";
        var next = {fresh: ["old", -15001], old: ["future", 60000], future: ["recent", -14000]};
        if (stayed) {
          report("stayed", {phase: phase, n: record.n}).then(function () {
            if (!next[phase]) return;
            var set = JSON.stringify({n: 3, t: Date.now() + next[phase][1]});
            sessionStorage.setItem("test.phase", next[phase][0]);
            sessionStorage.setItem("test.set", set);
            sessionStorage.setItem("velmo.scope.bounce", set);
            location.reload();
          });
        }
        """
        with self.harness(routes=[{"path": "/app/sentrix", "host": PANEL, "status": 302,
                                   "headers": {"Location": "/"}, "delay": 0.1}]) as h:
            h.write_page("/", h.page(landing))
            h.start_shell()
            h.wait_report("stayed", lambda r: r["data"]["phase"] == "recent", timeout=120)
            stays = sorted(h.reports("stayed"), key=lambda r: r["time"])
            self.assertEqual([(r["data"]["phase"], r["data"]["n"]) for r in stays],
                             [("fresh", 3), ("old", 3), ("future", 3), ("recent", 3)])
            starts = [r["time"] * 1000 for r in h.requests(path="/app/sentrix")]
            bounds = [0] + [r["time"] for r in stays]
            per_phase = [len([t for t in starts if lo < t <= hi]) for lo, hi in zip(bounds, bounds[1:])]
            # the first load and three bounces; three bounces again; then none
            self.assertEqual(per_phase, [1 + 3, 3, 0, 0])
            self.assertEqual(len(starts), 7)

    def test_without_usable_session_storage_the_count_travels_in_vmb(self):
        # "notjson": the stored record is not JSON; "quota": session storage is full, so the
        # record cannot be written. Both fall back to the "vmb" query key.
        orchestrator = r"""
        var mode = new URLSearchParams(location.search).get("mode");
        sessionStorage.clear();
        if (mode === "notjson") {
          sessionStorage.setItem("velmo.scope.bounce", "{not json");
        } else {
          var chunk = "x".repeat(1 << 20);
          while (chunk.length) {
            try { sessionStorage.setItem("fill" + Math.random(), chunk); }
            catch (e) { chunk = chunk.slice(0, chunk.length >> 1); }
          }
        }
        location.href = "/";
        """
        landing = r"""
        if (location.search === "?vmb=2") {
          report("stayed", {stored: sessionStorage.getItem("velmo.scope.bounce")});
        }
        """
        for mode, stored in (("notjson", "{not json"), ("quota", None)):
            start = BUILTIN + "&mode=" + mode
            split = urllib.parse.urlsplit(start)
            routes = [{"path": "%s?%s&vmb=%d" % (split.path, split.query, n), "status": 302,
                       "headers": {"Location": "/?vmb=%d" % n}} for n in (1, 2, 3)]
            with self.subTest(mode=mode), self.harness(routes=routes) as h:
                h.write_page("/app/sentrix", h.page(orchestrator))
                h.write_page("/", h.page(landing))
                h.start_shell(start)
                self.assertEqual(h.wait_report("stayed", timeout=120)["data"], {"stored": stored})
                # A further bounce would be the very next load; give it ample time for one.
                time.sleep(2)
                self.assertEqual([r["target"] for r in h.requests()], [
                    split.path + "?" + split.query, "/",
                    split.path + "?" + split.query + "&vmb=1", "/?vmb=1",
                    split.path + "?" + split.query + "&vmb=2", "/?vmb=2"])


if __name__ == "__main__":
    harness.main()
