#!/usr/bin/env python3
"""Whole-process figures of the shell beside bare_webview, the floor no shell can beat.

    whole.py --build DIR [--runs N] [--idle-seconds S] [--events N] [--only NAME,...] [--before BINARY]
             [--out FILE]

Figures (NAME): "startup" (process start to the first page load finished, on the embedded
page and on the stand-in panel site, with the resident memory of every process once the
page has loaded), "invoke" (10,000 sequential round trips of a synchronous command, timed
in the page), "chunks" (1 MiB update chunks from a page, decoded MB/s), "idle" (CPU time
of a shell with the sign-out watcher running, over S seconds) and "events" (the shell's
web-process memory before and after N events to a listener of the page, each with its own
payload and all with one payload).

The figures beside the bare program are taken in rounds: each round runs every program
once, in turn, so that a change of the machine's load meets them alike; a figure is the
median over the rounds.
--before BINARY adds another build of the shell (say, of the commit before a change) to
every round of the start-up, invoke and chunk figures.

Runs inside the test bed (tests/testbed.sh) on the end-to-end harness: the stand-in site
answers as the panel host on loopback, and every program starts under with-hosts. The
first page load is taken by the GTK module libvelmo_load_mark.so, the same for both
programs. Prints a table and writes the raw numbers as JSON to FILE.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

LOAD_TIMEOUT = 60
CHUNK_COUNT = 16
CHUNK_BYTES = 1 << 20
INVOKE_CALLS = 10000
INVOKE_WARMUP = 500
EVENTS_WARMUP = 2000
EVENTS_SETTLE = 3.0

# The page side of both programs: the shell's invoke, or the bare program's "bench"
# handler fed a message of the same form and length as the shell's channel sends.
BENCH_SCRIPT = r"""
var shellApi = window.__SHELL__;
var bareChannel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bench;
var KEY = "0123456789abcdef0123456789abcdef";
function call(name, args) {
  if (shellApi) return shellApi.invoke(name, args);
  return bareChannel.postMessage(KEY + JSON.stringify(args) + "\n" + name).then(JSON.parse);
}
function timerStep() {
  var smallest = Infinity, last = performance.now();
  for (var i = 0; i < 200000 && smallest > 0.0005; i++) {
    var now = performance.now();
    if (now > last) { smallest = Math.min(smallest, now - last); last = now; }
  }
  return smallest;
}
"""

INVOKE_PAGE = BENCH_SCRIPT + r"""
(async function () {
  for (var i = 0; i < %(warmup)d; i++) await call("velmo_app_ready", {});
  var times = new Float64Array(%(calls)d);
  var began = performance.now();
  for (var i = 0; i < times.length; i++) {
    var t = performance.now();
    await call("velmo_app_ready", {});
    times[i] = performance.now() - t;
  }
  var wall = performance.now() - began;
  await report("invoke", {times: Array.from(times), wall_ms: wall, step_ms: timerStep()});
})();
"""

CHUNKS_PAGE = BENCH_SCRIPT + r"""
(async function () {
  var bytes = new Uint8Array(%(chunk)d);
  for (var i = 0; i < bytes.length; i++) bytes[i] = (i * 2654435761) >>> 24;
  var text = "";
  for (var i = 0; i < bytes.length; i += 8190) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 8190));
  var data = btoa(text);
  var count = %(count)d;
  await call("velmo_update_begin", {filename: "bench.deb", total: count * bytes.length});
  var t = performance.now();
  var received = null;
  for (var i = 0; i < count; i++) received = await call("velmo_update_chunk", {data: data});
  var elapsed = performance.now() - t;
  t = performance.now();
  for (var i = 0; i < count; i++) JSON.stringify({data: data});
  var stringify = (performance.now() - t) / count;
  await report("chunks", {elapsed_ms: elapsed, received: received, decoded: count * bytes.length,
                          text_length: data.length, stringify_ms: stringify});
})();
"""

# Events from the page to its own listener ("plugin:event|emit"), one at a time; each
# payload differs from the others, or all are the same. The page waits at each step until
# the figure has read the memory.
EVENTS_PAGE = r"""
(async function () {
  var shell = window.__SHELL__, received = 0, distinct = %(distinct)s;
  await shell.listen("bench-event", function () { received++; });
  async function burst(first, count) {
    var target = received + count;
    for (var i = first; i < first + count; i++)
      await shell.emit("bench-event", distinct ? {n: i, text: "payload " + i} : {n: 0, text: "payload"});
    while (received < target) await sleep(10);
  }
  async function step(name, data) {
    await report("events", Object.assign({step: name}, data || {}));
    for (;;) {
      var r = await fetch("/bench/go/" + name, {cache: "no-store"});
      if (r.status === 200) return;
      await sleep(40);
    }
  }
  await burst(0, %(warmup)d);
  await step("before");
  var t = performance.now();
  await burst(%(warmup)d, %(count)d);
  await step("after", {ms: performance.now() - t, received: received});
})();
"""

IDLE_PAGE = "<!doctype html><html><head><meta charset=\"utf-8\"><title>idle</title></head><body><p>idle</p></body></html>\n"


# Processes by their name in /proc; the program itself (and with-hosts, which idles) is "ui".
PROCESS_ROLES = {"WebKitWebProces": "web", "WebKitNetworkPr": "network"}


def clock_ticks():
    return os.sysconf("SC_CLK_TCK")


def process_tree(pid):
    """pid and every descendant, as [(pid, name)]."""
    from test_windows import children_of
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            with open("/proc/%d/comm" % p) as f:
                found.append((p, f.read().strip()))
        except OSError:
            continue
        todo.extend(child for child, _ in children_of(p))
    return found


def memory_of(pid):
    """(RSS, PSS) in KiB."""
    rss = pss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                pss = int(line.split()[1])
    return rss, pss


def cpu_seconds(pid):
    """User + system CPU time of pid; 0 once it has ended (a short-lived helper)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / clock_ticks()


class Bench:
    def __init__(self, build, runs, idle_seconds, events=100000, before_binary=None):
        import harness  # noqa: E402 (needs VELMO_E2E_SETTINGS first)
        self.harness = harness
        self.runs = runs
        self.idle_seconds = idle_seconds
        self.event_count = events
        self.shell_binary = harness.SETTINGS["binary"]
        self.before_binary = before_binary
        self.bare_binary = os.path.join(build, "bench", "bare_webview")
        self.module = os.path.join(build, "bench", "libvelmo_load_mark.so")
        self.panel = harness.PANEL_HOST
        self.embedded_page = os.path.join(ROOT, "manifest", "dist-stub", "index.html")

    # -- programs

    def start(self, h, program, args, env=None):
        """Starts program under with-hosts with a fresh per-run environment; gives the
        harness's Shell, its load-mark file and the time just before the start (ns)."""
        run_dir = tempfile.mkdtemp(dir=os.path.join(h.root, "runs"))
        mark = os.path.join(run_dir, "load-mark")
        extra = {"GTK_MODULES": self.module, "VELMO_LOAD_MARK": mark}
        if program == self.bare_binary:
            # The switches the shell sets for itself, so that both run the same WebKit.
            extra.update({"WEBKIT_DISABLE_DMABUF_RENDERER": "1", "WEBKIT_DISABLE_COMPOSITING_MODE": "1"})
        extra.update(env or {})
        full_env = h.shell_env("0", extra, run_dir)
        command = [self.harness.WITH_HOSTS, "--ca", h.ca["ca_cert"]]
        for name in h.site_names:
            command += ["--map", "%s=%s" % (name, h.address)]
        command += ["--", program, *args]
        began = time.time_ns()
        proc = subprocess.Popen(command, env=full_env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True, cwd=run_dir)
        return self.harness.Shell(proc, run_dir, list(args), full_env), mark, began

    def wait_mark(self, shell, mark):
        """The start-up steps that load_mark wrote, once the first load has finished:
        ({step: ns}, uri of the load)."""
        def read():
            if not shell.running():
                raise AssertionError("the program ended early:\n" + shell.describe())
            if not os.path.exists(mark):
                return None
            steps, uri = {}, None
            with open(mark) as f:
                for line in f:
                    if not line.endswith("\n"):
                        break
                    stamp, step, *rest = line.rstrip("\n").split(" ", 2)
                    steps.setdefault(step, int(stamp))
                    if step == "finished":
                        uri = rest[0] if rest else ""
            return (steps, uri) if uri is not None else None
        return self.harness.wait_until(read, LOAD_TIMEOUT, "the first page load")

    def run(self, h, program, args, env=None, settle=0.0):
        """Starts, waits for the first load; gives (shell, ms to load, uri, {step: ms})."""
        shell, mark, began = self.start(h, program, args, env)
        try:
            steps, uri = self.wait_mark(shell, mark)
        except BaseException:
            shell.stop()
            raise
        time.sleep(settle)
        timeline = {step: (stamp - began) / 1e6 for step, stamp in steps.items()}
        return shell, timeline["finished"], uri, timeline

    def programs(self, page_path, with_before=True):
        """(label, program, args) of the shell, the bare program (and the shell built before)
        on one panel-site page."""
        address = "https://%s%s" % (self.panel, page_path)
        out = [("shell", self.shell_binary, [address]), ("bare", self.bare_binary, [address])]
        if self.before_binary and with_before:
            out.append(("before", self.before_binary, [address]))
        return out

    # -- figures

    def startup(self):
        results = {}
        cases = [
            # The shell shows its embedded page for a start address that does not begin with
            # "http"; the bare program opens the same page from its file.
            ("embedded", "shell", self.shell_binary, ["HTTPS://%s/app/sentrix" % self.panel.upper()]),
            ("embedded", "bare", self.bare_binary, ["file://" + self.embedded_page]),
            ("panel", "shell", self.shell_binary, []),
            ("panel", "bare", self.bare_binary, [self.harness.SETTINGS["builtin_panel_address"]]),
        ]
        if self.before_binary:
            cases += [("embedded", "before", self.before_binary, cases[0][3]), ("panel", "before", self.before_binary, [])]
        with self.harness.Harness("bench-startup") as h:
            h.write_page("/app/sentrix", IDLE_PAGE)
            for page, label, _, _ in cases:
                results["%s/%s" % (page, label)] = {"load_ms": [], "memory_kib": [], "timeline_ms": []}
            # Round by round over all cases, so that a change of the machine's load meets all
            # alike; round 0 warms the caches and is not counted. The wrapper's own cost is
            # timed in every round too.
            results["with_hosts_ms"] = []
            for run in range(self.runs + 1):
                for page, label, program, args in cases:
                    shell, ms, uri, timeline = self.run(h, program, args, settle=1.0)
                    try:
                        tree = [(name, *memory_of(pid)) for pid, name in process_tree(shell.pid)]
                    finally:
                        shell.stop()
                    if run:
                        entry = results["%s/%s" % (page, label)]
                        entry["load_ms"].append(ms)
                        entry["memory_kib"].append(tree)
                        entry["timeline_ms"].append(timeline)
                        entry["uri"] = uri
                began = time.monotonic()
                subprocess.run([self.harness.WITH_HOSTS, "--map", "%s=%s" % (self.panel, h.address), "--", "true"],
                               check=True, timeout=30)
                if run:
                    results["with_hosts_ms"].append((time.monotonic() - began) * 1e3)
        return results

    def invoke(self):
        page = INVOKE_PAGE % {"warmup": INVOKE_WARMUP, "calls": INVOKE_CALLS}
        out = {}
        for label, rounds in self.page_figure_rounds("invoke", page, "invoke", 300).items():
            each = []
            for data in rounds:
                times = sorted(data["times"])
                calls = INVOKE_CALLS + INVOKE_WARMUP
                each.append({"median_us": statistics.median(times) * 1e3,
                             "p99_us": times[int(len(times) * 0.99) - 1] * 1e3,
                             "mean_us": data["wall_ms"] / len(times) * 1e3,
                             "timer_step_us": data["step_ms"] * 1e3,
                             "ui_cpu_us": data["cpu_ms"].get("ui", 0.0) * 1e3 / calls,
                             "web_cpu_us": data["cpu_ms"].get("web", 0.0) * 1e3 / calls})
            out[label] = median_of(each)
        return out

    def chunks(self):
        page = CHUNKS_PAGE % {"chunk": CHUNK_BYTES, "count": CHUNK_COUNT}
        out = {}
        for label, rounds in self.page_figure_rounds("chunks", page, "chunks", 300).items():
            each = []
            for data in rounds:
                seconds = data["elapsed_ms"] / 1e3
                each.append({"decoded_mb_s": data["decoded"] / seconds / 1e6,
                             "per_chunk_ms": data["elapsed_ms"] / CHUNK_COUNT,
                             "stringify_ms": data["stringify_ms"],
                             "text_length": data["text_length"],
                             "received": data["received"]})
            out[label] = median_of(each)
        return out

    def page_figure_rounds(self, name, page, kind, timeout):
        """Runs the page in every program, round by round (one run of each per round), in
        one sandbox; gives each program's reports, one a round.
        The page is served cross-origin isolated: WebKit's clock then steps by 20 us, not 1 ms."""
        programs = self.programs("/bench/" + name)
        results = {label: [] for label, _, _ in programs}
        with self.harness.Harness("bench-" + name) as h:
            h.set_routes([{"method": "GET", "path": "/bench/" + name, "body": h.page(page),
                           "content_type": "text/html; charset=utf-8",
                           "headers": {"Cross-Origin-Opener-Policy": "same-origin",
                                       "Cross-Origin-Embedder-Policy": "require-corp",
                                       "Cache-Control": "no-store"}}])
            for _ in range(self.runs):
                for label, program, args in programs:
                    seen = len(h.reports(kind))
                    shell, _, _, _ = self.run(h, program, args)
                    try:
                        tree = process_tree(shell.pid)
                        before = {pid: cpu_seconds(pid) for pid, _ in tree}
                        data = h.wait_reports(kind, seen + 1, timeout=timeout)[seen]["data"]
                        # CPU time of each process while the page ran (from its load to its report).
                        data["cpu_ms"] = {}
                        for pid, name in tree:
                            role = PROCESS_ROLES.get(name, "ui")
                            data["cpu_ms"][role] = data["cpu_ms"].get(role, 0.0) + max(cpu_seconds(pid) - before[pid], 0.0) * 1e3
                        results[label].append(data)
                    finally:
                        shell.stop()
        return results

    def idle(self):
        results = {}
        for label, program, args in self.programs("/bench/idle", with_before=False):
            with self.harness.Harness("bench-idle-" + label) as h:
                h.write_page("/bench/idle", IDLE_PAGE)
                # The shared sign-in on: the sign-out watcher runs its check every 1.5 s.
                shell, _, _, _ = self.run(h, program, args, env={"VELMO_SHARED_SIGNIN": "1"}, settle=3.0)
                try:
                    if label == "shell":
                        shell.wait_output(r"\[velmo-signin\] start: own sign-in")
                    tree = process_tree(shell.pid)
                    before = {pid: cpu_seconds(pid) for pid, _ in tree}
                    time.sleep(self.idle_seconds)
                    spent = {}
                    for pid, name in tree:
                        spent[name] = spent.get(name, 0.0) + max(cpu_seconds(pid) - before[pid], 0.0)
                finally:
                    shell.stop()
                results[label] = {"cpu_ms": {k: v * 1e3 for k, v in spent.items()},
                                  "seconds": self.idle_seconds}
        return results

    def events(self):
        """Web-process memory before and after the events, for distinct and for constant
        payloads (a fresh shell each), EVENTS_SETTLE seconds after each step."""
        results = {}
        for case, distinct in (("distinct", True), ("constant", False)):
            page = EVENTS_PAGE % {"distinct": "true" if distinct else "false", "warmup": EVENTS_WARMUP,
                                  "count": self.event_count}
            with self.harness.Harness("bench-events-" + case) as h:
                h.write_page("/bench/events", h.page(page))
                shell, _, _, _ = self.run(h, self.shell_binary, ["https://%s/bench/events" % self.panel])
                go = []
                try:
                    readings = {}
                    for name in ("before", "after"):
                        data = h.wait_report("events", where=lambda r, n=name: r["data"]["step"] == n,
                                             timeout=1800)["data"]
                        time.sleep(EVENTS_SETTLE)
                        memory = {}
                        for pid, p_name in process_tree(shell.pid):
                            if p_name.startswith("WebKitWebProc") or p_name == "velmo-sentrix":
                                rss, pss = memory_of(pid)
                                total = memory.setdefault(p_name, [0, 0])
                                total[0] += rss
                                total[1] += pss
                        readings[name] = {"memory_kib": memory, "data": data}
                        go.append({"method": "GET", "path": "/bench/go/" + name, "status": 200})
                        h.set_routes(go)
                finally:
                    shell.stop()
            results[case] = {"events": self.event_count, "before": readings["before"],
                             "after": readings["after"], "ms": readings["after"]["data"]["ms"]}
        return results


def median_of(rounds):
    """The median of each number over the rounds; other values from the last round."""
    out = dict(rounds[-1])
    for key, value in rounds[-1].items():
        if isinstance(value, (int, float)):
            out[key] = statistics.median(r[key] for r in rounds)
    out["rounds"] = len(rounds)
    return out


TIMELINE = ("toolkit", "view", "web-process", "request", "shown", "first-byte", "finished")


def summary(figures):
    lines = []
    if "startup" in figures:
        s = figures["startup"]
        lines.append("start-up to first load finished (median of %d runs, ms):" % len(s["panel/shell"]["load_ms"]))
        labels = [label for label in ("shell", "bare", "before") if "panel/" + label in s]
        for page in ("embedded", "panel"):
            load = {label: statistics.median(s[page + "/" + label]["load_ms"]) for label in labels}
            lines.append("  %-9s %s   shell/bare %.3f" % (page, "   ".join(
                "%s %7.1f" % (label, ms) for label, ms in load.items()), load["shell"] / load["bare"]))
        lines.append("  (with-hosts alone: %.1f ms, included in both)" % statistics.median(s["with_hosts_ms"]))
        lines.append("start-up steps, ms after the program was started (median of the rounds):")
        lines.append("  %-15s %s" % ("", " ".join("%11s" % step for step in TIMELINE)))
        for page in ("embedded", "panel"):
            for label in labels:
                rounds = s[page + "/" + label]["timeline_ms"]
                lines.append("  %-15s %s" % (page + "/" + label, " ".join(
                    "%11.1f" % statistics.median(r[step] for r in rounds) if all(step in r for r in rounds)
                    else "%11s" % "-" for step in TIMELINE)))
        lines.append("memory once the panel page has loaded (last run, KiB RSS / PSS):")
        for label in labels:
            for name, rss, pss in s["panel/%s" % label]["memory_kib"][-1]:
                lines.append("  %-5s %-22s %8d / %8d" % (label, name, rss, pss))
    if "invoke" in figures:
        v = figures["invoke"]
        lines.append("invoke round trip, %d calls, median of %d rounds (us):" % (INVOKE_CALLS, v["shell"]["rounds"]))
        for label, v in figures["invoke"].items():
            lines.append("  %-6s median %6.1f   p99 %6.1f   mean %6.1f   (timer step %.1f)   CPU a call: UI %.1f, web %.1f"
                         % (label, v["median_us"], v["p99_us"], v["mean_us"], v["timer_step_us"],
                            v["ui_cpu_us"], v["web_cpu_us"]))
        lines.append("  shell/bare %.3f" % (figures["invoke"]["shell"]["median_us"] / figures["invoke"]["bare"]["median_us"]))
    if "chunks" in figures:
        v = figures["chunks"]
        lines.append("update chunks of 1 MiB (%d from a page), median of %d rounds:" % (CHUNK_COUNT, v["shell"]["rounds"]))
        for label, v in figures["chunks"].items():
            lines.append("  %-6s %7.1f MB/s decoded   %6.2f ms per chunk   (JSON.stringify in the page %.2f ms)"
                         % (label, v["decoded_mb_s"], v["per_chunk_ms"], v["stringify_ms"]))
        lines.append("  shell/bare %.3f" % (figures["chunks"]["shell"]["decoded_mb_s"] / figures["chunks"]["bare"]["decoded_mb_s"]))
    if "idle" in figures:
        for label, v in figures["idle"].items():
            lines.append("idle %-5s over %d s: %s" % (label, v["seconds"], ", ".join(
                "%s %.0f ms" % (k, ms) for k, ms in sorted(v["cpu_ms"].items()))))
    if "events" in figures:
        for case, v in figures["events"].items():
            parts = []
            for name, (rss0, pss0) in sorted(v["before"]["memory_kib"].items()):
                rss1, pss1 = v["after"]["memory_kib"].get(name, (0, 0))
                parts.append("%s RSS %.1f -> %.1f MB (PSS %.1f -> %.1f)"
                             % (name, rss0 / 1024, rss1 / 1024, pss0 / 1024, pss1 / 1024))
            lines.append("%d events, %s payloads (%.1f s): %s" % (v["events"], case, v["ms"] / 1e3, "; ".join(parts)))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--idle-seconds", type=int, default=60)
    parser.add_argument("--events", type=int, default=100000)
    parser.add_argument("--only", default="startup,invoke,chunks,idle,events")
    parser.add_argument("--before", help="another build of the shell, run in every round beside the others")
    parser.add_argument("--out")
    options = parser.parse_args()
    os.environ.setdefault("VELMO_E2E_SETTINGS", os.path.join(options.build, "tests", "e2e", "e2e_settings.json"))
    bench = Bench(os.path.abspath(options.build), options.runs, options.idle_seconds, options.events,
                  os.path.abspath(options.before) if options.before else None)
    figures = {}
    for name in options.only.split(","):
        figures[name] = getattr(bench, name)()
    if options.out:
        with open(options.out, "w") as f:
            json.dump(figures, f, indent=1)
    print(summary(figures))


if __name__ == "__main__":
    main()
