"""Window commands on a display with a window manager: "size" clamps, leaves the maximised
state and centres; the other ops; page-opened windows (size, title, label reuse); and a
further instance started by velmo_open_app_window."""

import json
import os
import signal
import time

import harness
from test_commands import CALL_HELPERS, calls_page, check, set_flag

S = harness.SETTINGS
PANEL = S["panel_host"]
BUILTIN = S["builtin_panel_address"]

# inner size in logical pixels, as the layer's window plugin reports it.
MEASURE = r"""
async function innerSize() {
  var size = await window.__SHELL__.invoke("plugin:window|inner_size", {});
  var scale = await window.__SHELL__.invoke("plugin:window|scale_factor", {});
  return [size.width / scale, size.height / scale];
}
async function settleSize(want) {
  var got = null;
  for (var i = 0; i < 200; i++) {
    got = await innerSize();
    if (want && Math.abs(got[0] - want[0]) <= 1 && Math.abs(got[1] - want[1]) <= 1) return got;
    await sleep(50);
  }
  return got;
}
"""


def children_of(pid):
    """(pid, argv) of the processes whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
            if int(fields[1]) != pid:
                continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = [a.decode("utf-8", "replace") for a in f.read().split(b"\0")[:-1]]
        except (OSError, IndexError, ValueError):
            continue
        found.append((int(entry), argv))
    return found


def end_process(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class Windows(harness.TestCase):
    def test_size_clamps_leaves_maximized_and_centres(self):
        # In a page-opened window, which has no minimum size (the main window's 480 x 360
        # would hold the small sizes back). (width, height) sent, then the inner size.
        table = [([1000, 700], [1000, 700]), ([None, None], [1280, 800]), ([100, 100], [320, 240]),
                 ([900, None], [900, 800]), ([1000.5, 600], [1000.5, 600])]
        opener = CALL_HELPERS + """
(async function () {
  await report("opened", await call("velmo_open_window", {url: "https://%s/app/size", label: "velmo-tessel-size"}));
})();
""" % PANEL
        page = CALL_HELPERS + MEASURE + """
(async function () {
  await report("maximize", await call("velmo_window_ctl", {op: "maximize"}));
  await waitFlag("maximized");
  var table = %s, out = [];
  for (var i = 0; i < table.length; i++) {
    var args = {op: "size"};
    if (table[i][0][0] !== null) args.width = table[i][0][0];
    if (table[i][0][1] !== null) args.height = table[i][0][1];
    var reply = await call("velmo_window_ctl", args);
    out.push({reply: reply, size: await settleSize(table[i][1])});
    await report("sized", {index: i});
    await waitFlag("measured-" + i);
  }
  await report("sizes", out);
})();
""" % json.dumps(table)
        with self.harness(window_manager=True) as h:
            h.write_page("/app/sentrix", h.page(opener))
            h.write_page("/app/size", h.page(page))
            shell = h.start_shell()
            self.assertEqual(h.wait_report("maximize", timeout=harness.START_TIMEOUT)["data"],
                             {"ok": True, "value": None})
            sized = lambda w: w["title"] != S["title_en"]  # noqa: E731 - the page-opened window
            h.wait_window(shell, lambda w: sized(w) and w["maximized"])
            set_flag(h, "maximized")
            work = h.screen_work_area()
            for i, (_, want) in enumerate(table):
                h.wait_report("sized", where=lambda r, i=i: r["data"]["index"] == i)
                window = h.wait_window(
                    shell, lambda w: sized(w) and not w["maximized"] and abs(w["geometry"][2] - want[0]) <= 1
                    and abs(w["geometry"][3] - want[1]) <= 1, timeout=harness.WAIT_TIMEOUT)
                x, y, width, height = window["geometry"]
                # Centred on the screen; decorations and the panel move it a little. Leaving
                # the maximised state is the window manager's, which may put the window back
                # where it was before after the centring: the first size is not placed.
                if i > 0:
                    self.assertLess(abs(x + width / 2 - (work[0] + work[2] / 2)), 40, window)
                    self.assertLess(abs(y + height / 2 - (work[1] + work[3] / 2)), 60, window)
                set_flag(h, "measured-%d" % i)
            sizes = h.wait_report("sizes")["data"]
            for (sent, want), got in zip(table, sizes):
                self.assertEqual(got["reply"], {"ok": True, "value": None}, sent)
                self.assertLessEqual(abs(got["size"][0] - want[0]), 1, (sent, got))
                self.assertLessEqual(abs(got["size"][1] - want[1]), 1, (sent, got))

    def test_ops_on_the_calling_window(self):
        ops = ["frameless", "framed", "maximize", "fullscreen", "front"]
        page = CALL_HELPERS + """
(async function () {
  for (var op of %s) {
    await report("op", {op: op, reply: await call("velmo_window_ctl", {op: op})});
    await waitFlag("seen-" + op);
  }
  await report("op", {op: "size", reply: await call("velmo_window_ctl", {op: "size", width: 800, height: 600})});
  await waitFlag("seen-size");
  await report("op", {op: "close", reply: await call("velmo_window_ctl", {op: "close"})});
})();
""" % json.dumps(ops)
        with self.harness(window_manager=True) as h:
            h.write_page("/app/sentrix", h.page(page))
            shell = h.start_shell()
            h.wait_window(shell, lambda w: w["maximized"])
            seen = {
                "frameless": lambda w: "_NET_WM_STATE_MAXIMIZED_VERT" in w["state"],
                "framed": lambda w: True,
                "maximize": lambda w: w["maximized"],
                "fullscreen": lambda w: "_NET_WM_STATE_FULLSCREEN" in w["state"],
                "front": lambda w: "_NET_WM_STATE_FULLSCREEN" in w["state"],
                "size": lambda w: not w["maximized"] and "_NET_WM_STATE_FULLSCREEN" not in w["state"]
                and w["geometry"][2:] == (800, 600),
            }
            for op in ops + ["size"]:
                r = h.wait_report("op", where=lambda r, op=op: r["data"]["op"] == op, timeout=harness.START_TIMEOUT)
                self.assertEqual(r["data"]["reply"], {"ok": True, "value": None}, op)
                h.wait_window(shell, seen[op])
                set_flag(h, "seen-" + op)
            # Closing the last window ends the application normally (the page may not live
            # to report the reply).
            shell.expect_running = False
            self.assertEqual(shell.wait_exit(), 0)

    def test_page_opened_windows(self):
        title = S["default_window_title"]
        opener = CALL_HELPERS + """
(async function () {
  var out = [];
  out.push(await call("velmo_open_window", {url: "https://%(panel)s/app/child?n=1", width: 300, height: 200, label: "private-a"}));
  await waitFlag("child-1");
  // The label is taken: only brought to the front, neither navigated nor resized nor retitled.
  out.push(await call("velmo_open_window", {url: "https://%(panel)s/app/child?n=2", width: 900, height: 900, label: "private-a", title: "new"}));
  out.push(await call("velmo_open_window", {url: "https://%(panel)s/app/child?n=3", label: "main"}));
  out.push(await call("velmo_open_window", {url: "https://%(panel)s:443/app/child?n=4", label: "private-b", title: ""}));
  await report("opened", out);
})();
""" % {"panel": PANEL}
        child = CALL_HELPERS + MEASURE + """
(async function () {
  var n = new URLSearchParams(location.search).get("n");
  await report("child", {n: n, size: await settleSize([480, 360]), panel: window.__VM_PANEL_URL,
                         lang: window.__VM_BOOT_LANG === undefined ? "absent" : window.__VM_BOOT_LANG});
})();
"""
        with self.harness(window_manager=True) as h:
            h.write_page("/app/sentrix", h.page(opener))
            h.write_page("/app/child", h.page(child))
            shell = h.start_shell()
            first = h.wait_report("child", timeout=harness.START_TIMEOUT)["data"]
            self.assertEqual(first, {"n": "1", "size": [480, 360], "panel": BUILTIN, "lang": "absent"})
            set_flag(h, "child-1")
            opened = h.wait_report("opened")["data"]
            self.assertEqual(opened, [{"ok": True, "value": None}] * 4)
            h.wait_reports("child", 2)
            self.assertEqual(sorted(r["data"]["n"] for r in h.reports("child")), ["1", "4"])
            self.assertEqual(h.requests(path="/app/child", host=PANEL)[-1]["query"], "n=4")
            self.assertFalse([r for r in h.requests(path="/app/child") if r["query"] in ("n=2", "n=3")])
            titles = sorted(w["title"] for w in h.windows(shell))
            self.assertEqual(titles, sorted([S["title_en"], title, ""]))

    def test_racing_opens_of_one_label_and_the_panel_address_of_the_new_window(self):
        label = "private-race"
        opener = CALL_HELPERS + """
(async function () {
  var calls = [];
  for (var i = 0; i < 12; i++)
    calls.push(call("velmo_open_window", {url: "https://%s/app/child?n=" + i, label: %s}));
  await report("opened", await Promise.all(calls));
})();
""" % (PANEL, json.dumps(label))
        child = """report("child", {panel: window.__VM_PANEL_URL});"""
        # The main window starts on another address of the panel host than the built-in one.
        start = "https://%s/app/sentrix?from=argument" % PANEL
        with self.harness(window_manager=True) as h:
            h.write_page("/app/sentrix", h.page(opener))
            h.write_page("/app/child", h.page(child))
            shell = h.start_shell(start)
            opened = h.wait_report("opened", timeout=harness.START_TIMEOUT)["data"]
            taken = {"ok": False, "error": "a window with the label `%s` already exists" % label}
            # Labels stay unique: one call builds the window; each other one finds it (and
            # only brings it to the front) or fails because the label was taken meanwhile.
            self.assertEqual(len(opened), 12)
            self.assertIn({"ok": True, "value": None}, opened)
            for reply in opened:
                self.assertIn(reply, ({"ok": True, "value": None}, taken))
            got = h.wait_report("child")["data"]
            self.assertEqual(got["panel"], BUILTIN)
            # Every call has been answered, so every window there will be is built.
            self.assertEqual(sorted(w["title"] for w in h.windows(shell)),
                             sorted([S["title_en"], S["default_window_title"]]))
            self.assertEqual(len(h.requests(path="/app/child")), 1)

    def test_open_app_window_starts_a_second_instance(self):
        calls = [["velmo_open_app_window", {"url": "https://%s/app/sentrix?second=1" % PANEL.upper()}]]
        page = CALL_HELPERS + """
(async function () {
  if (location.search.indexOf("second=1") >= 0) return report("second", {});
  await report("results", await runCalls(%s));
})();
""" % json.dumps(calls)
        with self.harness() as h:
            h.write_page("/app/sentrix", h.page(page))
            shell = h.start_shell()
            got = h.wait_report("results", timeout=harness.START_TIMEOUT)["data"]
            check(self, calls, [None], got)
            binary = os.path.realpath(S["binary"])
            # Its children besides WebKit's own processes.
            started = harness.wait_until(
                lambda: [c for c in children_of(shell.pid) if c[1][:1] == [binary]], what="the second instance")
            try:
                # Exactly one argument, in the URL parser's serialised form.
                self.assertEqual([argv for _, argv in started],
                                 [[binary, "https://%s/app/sentrix?second=1" % PANEL]])
                # It runs on its own and takes the address as its start address.
                h.wait_report("second", timeout=harness.START_TIMEOUT)
            finally:
                for pid, _ in started:
                    end_process(pid)


if __name__ == "__main__":
    harness.main()
