"""The first command-line argument: which ones become the start address (exactly as typed),
and that hostile ones never crash the shell or change anything else."""

import harness

S = harness.SETTINGS
BUILTIN = S["builtin_panel_address"]
PANEL = S["panel_host"]
P = "https://" + PANEL

BOOT_PAGE = """
report("boot", {panel: window.__VM_PANEL_URL, bridge: window.__VELMO_DESKTOP_BRIDGE_INSTALLED__,
                guard: window.__VM_SCOPE_GUARD__});
"""

# (arguments, accepted): accepted arguments are the start address as typed; the others
# leave the built-in panel address.
CASES = [
    ((), False),
    (("http://%s/app/sentrix" % PANEL,), False),
    (("https://%s/app/sentrix" % harness.FOREIGN_HOST,), False),
    (("https://sub.%s/app/sentrix" % PANEL,), False),
    (("not a url", P + "/app/sentrix?second=1"), False),
    ((P.encode() + b"/app/sentrix?\xff\xfe",), False),
    (("https://evil.example\\@%s/app/sentrix" % PANEL,), False),
    (("%s@evil.example/app/sentrix" % P,), False),
    (("https://evil.example#@%s/app/sentrix" % PANEL,), False),
    (("--velmo-signout=1",), False),
    (("--VELMO-SIGNIN-STATE",), False),
    (("-velmo-signout",), False),
    ((P + ":8443/app/sentrix?port=1",), True),
    ((P + "/app/sentrix?x=\x01\x1b[31m\x7f",), True),
    ((P + "/app/sentrix?x=1\n;alert(1)//\t",), True),
    ((P + "/app/sentrix?q=\"'`${x}\\u0041</script><script>\u2028\u2029",), True),
    ((P + "/app/sentrix?" + "a" * 60000,), True),  # the stand-in reads lines up to 64 KiB
    ((P + "/app/sentrix", "--velmo-signout=", "https://other.example/"), True),
]


class StartArguments(harness.TestCase):
    def test_first_argument(self):
        for args, accepted in CASES:
            shown = [a[:80] if isinstance(a, str) else a[:80] for a in args]
            with self.subTest(args=shown), self.harness(ports=(443, 8443)) as h:
                h.write_page("/app/sentrix", h.page(BOOT_PAGE))
                shell = h.start_shell(*args)
                boot = h.wait_report("boot", timeout=harness.START_TIMEOUT)["data"]
                self.assertEqual(boot["panel"], args[0] if accepted else BUILTIN)
                self.assertTrue(boot["bridge"] and boot["guard"])
                pages = [(r["host"], r["path"]) for r in h.requests() if r["path"] != "/favicon.ico"]
                self.assertEqual(pages, [(PANEL, "/app/sentrix")])
                self.assertTrue(shell.running())
                self.assertNotIn("Failed", shell.stderr())


if __name__ == "__main__":
    harness.main()
