"""Speech commands through a recording spd-say placed first on the shell's PATH, which the
real "which" finds: the exact argument vectors, nothing run for a blank text, and the
availability answer kept for the process while speak and stop look again."""

import json
import os

import harness
from test_commands import CALL_HELPERS, calls_page, check, set_flag

S = harness.SETTINGS


def wait_calls(recorder, count):
    return harness.wait_until(lambda: recorder.calls() if len(recorder.calls()) >= count else None,
                              what="%d calls of %s; got %s" % (count, recorder.name, recorder.calls()))


class Speech(harness.TestCase):
    def test_argument_vectors(self):
        astral = "\U0001F600" * 400
        table = [
            # (text, lang, rate) as sent (None: key absent), then the speak run's arguments
            ({"text": "hello"}, ["-r", "0", "--", "hello"]),
            ({"text": "  padded  ", "lang": "fa-IR", "rate": 1.125}, ["-r", "13", "-l", "fa", "--", "  padded  "]),
            ({"text": "-r 100 --help", "lang": "en_US", "rate": 0.125}, ["-r", "-88", "-l", "en", "--", "-r 100 --help"]),
            ({"text": "de", "lang": "de", "rate": 1}, ["-r", "0", "-l", "de", "--", "de"]),
            ({"text": "empty", "lang": "", "rate": 0}, ["-r", "-90", "-l", "", "--", "empty"]),
            ({"text": "under", "lang": "_x", "rate": -4}, ["-r", "-90", "-l", "", "--", "under"]),
            ({"text": "null", "lang": None, "rate": None}, ["-r", "0", "--", "null"]),
            ({"text": "fast", "rate": 1.999}, ["-r", "100", "--", "fast"]),
            ({"text": "huge", "rate": 1e300}, ["-r", "100", "--", "huge"]),
            ({"text": "$(id) `id` ; rm -rf ~ | cat"}, ["-r", "0", "--", "$(id) `id` ; rm -rf ~ | cat"]),
            ({"text": "a" * 401}, ["-r", "0", "--", "a" * 400]),
            ({"text": astral}, ["-r", "0", "--", astral]),
        ]
        calls = [["tts_speak", args] for args, _ in table]
        with self.harness() as h:
            spd = h.recorder("spd-say")
            h.write_page("/app/sentrix", calls_page(h, [["tts_available", {}]] + calls))
            h.start_shell()
            results = h.wait_report("results", timeout=harness.START_TIMEOUT)["data"]
            check(self, [["tts_available", {}]] + calls, [True] + [None] * len(calls), results)
            got = wait_calls(spd, 2 * len(table))
            # Each speak first cancels (awaited), then starts the speak run (not awaited, so
            # a speak run may land after the next cancel).
            cancels = [c for c in got if c == ["-C"]]
            speaks = [c for c in got if c != ["-C"]]
            self.assertEqual(len(cancels), len(table))
            self.assertEqual(got[0], ["-C"])
            self.assertEqual(sorted(speaks, key=json.dumps), sorted([w for _, w in table], key=json.dumps))

    def test_blank_text_runs_nothing(self):
        blanks = [["tts_speak", {"text": t, "lang": "en"}]
                  for t in ("", "   ", "\t\n", "\u3000\u00a0", " " * 400 + "late")]
        with self.harness() as h:
            spd = h.recorder("spd-say")
            # tts_stop after the blanks is the marker: exactly one cancel, nothing else.
            h.write_page("/app/sentrix", calls_page(h, blanks + [["tts_stop", {}]]))
            h.start_shell()
            results = h.wait_report("results", timeout=harness.START_TIMEOUT)["data"]
            self.assertEqual(results, [{"ok": True, "value": None}] * (len(blanks) + 1))
            self.assertEqual(spd.calls(), [["-C"]])

    def test_availability_is_kept_while_speak_and_stop_look_again(self):
        before = [["tts_available", {}], ["tts_speak", {"text": "x"}], ["tts_stop", {}]]
        after = [["tts_available", {}], ["tts_speak", {"text": "now"}], ["tts_stop", {}]]
        page = CALL_HELPERS + """
(async function () {
  await report("before", await runCalls(%s));
  await waitFlag("installed");
  await report("after", await runCalls(%s));
})();
""" % (json.dumps(before), json.dumps(after))
        with self.harness() as h:
            h.write_page("/app/sentrix", h.page(page))
            h.start_shell()
            got = h.wait_report("before", timeout=harness.START_TIMEOUT)["data"]
            check(self, before, [False, ("err", "no tts backend"), None], got)
            spd = h.recorder("spd-say")
            set_flag(h, "installed")
            got = h.wait_report("after")["data"]
            check(self, after, [False, None, None], got)
            # speak's cancel, its speak run (not awaited, so it may come last) and stop's cancel
            self.assertEqual(sorted(wait_calls(spd, 3)), [["-C"], ["-C"], ["-r", "0", "--", "now"]])

    def test_which_failing_counts_as_missing(self):
        calls = [["tts_available", {}], ["tts_speak", {"text": "x"}], ["tts_stop", {}]]
        with self.harness() as h:
            spd = h.recorder("spd-say")
            h.recorder("which", exit_status=1)
            h.write_page("/app/sentrix", calls_page(h, calls))
            h.start_shell()
            got = h.wait_report("results", timeout=harness.START_TIMEOUT)["data"]
            check(self, calls, [False, ("err", "no tts backend"), None], got)
            self.assertEqual(spd.calls(), [])


if __name__ == "__main__":
    harness.main()
