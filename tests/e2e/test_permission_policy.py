"""The main window's permission policy: geolocation and user media only on the start host.

WebKit under Xvfb has no position source, so an allowed position request fails with
POSITION_UNAVAILABLE or TIMEOUT and a denied one with PERMISSION_DENIED. User media is asked
for the harness's silent PulseAudio microphone (WebKit asks for a permission only when a
matching device exists): allowed gives a stream, denied a NotAllowedError. This machine has
no camera, so camera requests cannot reach the policy here.
"""

import json
import urllib.parse

import harness

S = harness.SETTINGS
PANEL = S["panel_host"]
SUB_HOST = "sub." + PANEL

# Asks for the position, the microphone and notifications, reports the outcomes, then goes
# on to the address in "then".
PERMISSION_PAGE = """
function geolocation() {
  return new Promise(function (resolve) {
    if (!navigator.geolocation) return resolve("missing");
    navigator.geolocation.getCurrentPosition(function () { resolve("allowed"); },
      function (e) { resolve(e.code === e.PERMISSION_DENIED ? "denied" : "allowed"); },
      {timeout: 4000});
  });
}
function microphone() {
  if (!navigator.mediaDevices) return Promise.resolve("no media streams");
  return navigator.mediaDevices.getUserMedia({audio: true}).then(function (stream) {
    stream.getTracks().forEach(function (t) { t.stop(); });
    return "allowed";
  }, function (e) { return e.name === "NotAllowedError" ? "denied" : e.name; });
}
(async function () {
  var params = new URLSearchParams(location.search);
  var result = {
    step: params.get("step"),
    geolocation: await geolocation(),
    microphone: await microphone(),
    notification: window.Notification ? await Notification.requestPermission() : "missing"
  };
  await report("permissions", result);
  if (params.get("then")) location.href = params.get("then");
})();
"""


def _chain(addresses):
    """The first address, each carrying the rest in its "then" query key."""
    chain = ""
    for address in reversed(addresses):
        if chain:
            address += "&then=" + urllib.parse.quote(chain, safe="")
        chain = address
    return chain


class PermissionPolicy(harness.TestCase):
    def test_allowed_only_on_the_start_host(self):
        steps = [
            # (host and port, allowed)
            (PANEL, True),
            (harness.FOREIGN_HOST, False),
            (SUB_HOST, False),
            (PANEL + ":8443", True),  # the port is not compared
            (S["second_host"], False),
            (PANEL, True),  # back on the start host after a foreign one
        ]
        first = _chain(["https://%s/perm?step=%d" % (host, i) for i, (host, _) in enumerate(steps)])
        with self.harness(ports=(443, 8443), extra_names=[SUB_HOST], microphone=True) as h:
            h.write_page("/perm", h.page(PERMISSION_PAGE))
            h.write_page("/app/sentrix", h.page("location.href = %s;" % json.dumps(first)))
            h.start_shell()
            reports = h.wait_reports("permissions", len(steps), timeout=120)
            by_step = {int(r["data"]["step"]): r["data"] for r in reports}
            for index, (host, allowed) in enumerate(steps):
                want = "allowed" if allowed else "denied"
                with self.subTest(step=index, host=host):
                    self.assertEqual(by_step[index], {"step": str(index), "geolocation": want,
                                                      "microphone": want, "notification": "denied"})

    def test_a_frame_of_another_origin_is_judged_by_the_page_address(self):
        frame = "https://%s/perm?step=frame" % harness.FOREIGN_HOST
        with self.harness(microphone=True) as h:
            h.write_page("/perm", h.page(PERMISSION_PAGE))
            h.write_page("/app/sentrix", h.page(
                "", body='<iframe allow="microphone; geolocation" src="%s"></iframe>' % frame))
            h.start_shell()
            got = h.wait_report("permissions", timeout=harness.START_TIMEOUT)["data"]
            self.assertEqual(got, {"step": "frame", "geolocation": "allowed", "microphone": "allowed",
                                   "notification": "denied"})


if __name__ == "__main__":
    harness.main()
