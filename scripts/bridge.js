// The shell's page script: the desktop bridge, then the scope guard. It runs in the top
// frame of every document at document start, before the page's own scripts, after a
// prelude that sets window.__VM_PANEL_URL (and, in the main window, __VM_BOOT_LANG).

// Desktop bridge: answers the panel's speech messages through the shell's speech commands.
(function () {
  "use strict";
  if (window.__VELMO_DESKTOP_BRIDGE_INSTALLED__) return;
  window.__VELMO_DESKTOP_BRIDGE_INSTALLED__ = true;
  window.__VELMO_DESKTOP__ = true;

  // Put in place when the shell composes the script (the maker's registered domain).
  var MAKER_DOMAIN = "@VELMO_MAKER_DOMAIN@";
  var MAX_TEXT = 400;
  var nativeTtsProbed = false;
  var nativeTtsAvailable = false;

  function isTrustedOrigin(origin) {
    if (origin === window.location.origin) return true;
    var host;
    try {
      host = new URL(origin).hostname;
    } catch (e) {
      return false;
    }
    return host === MAKER_DOMAIN || host.endsWith("." + MAKER_DOMAIN) ||
      host === "localhost" || host === "127.0.0.1";
  }

  // The layer's API object may arrive after this script: look it up at each call.
  function invoke(command, args) {
    try {
      var api = window.__SHELL__;
      if (!api || typeof api.invoke !== "function") return undefined;
      return api.invoke(command, args);
    } catch (e) {
      return undefined;
    }
  }

  function ignoreOutcome(pending) {
    if (pending) Promise.resolve(pending).catch(function () {});
  }

  // At most one probe per document; while it is pending the answer reads as false.
  function probeNativeTts() {
    if (nativeTtsProbed) return Promise.resolve(nativeTtsAvailable);
    nativeTtsProbed = true;
    var pending = invoke("tts_available", {});
    if (!pending || typeof pending.then !== "function") {
      nativeTtsAvailable = false;
      return Promise.resolve(false);
    }
    return Promise.resolve(pending).then(function (available) {
      nativeTtsAvailable = !!available;
      return nativeTtsAvailable;
    }, function () {
      nativeTtsAvailable = false;
      return false;
    });
  }

  // The first MAX_TEXT UTF-16 units, one fewer when the cut would split a surrogate pair:
  // a lone half is not valid text, and the shell refuses the whole call for it.
  function cutText(text) {
    var cut = text.slice(0, MAX_TEXT);
    var last = cut.charCodeAt(cut.length - 1), next = text.charCodeAt(MAX_TEXT);
    if (last >= 0xd800 && last <= 0xdbff && next >= 0xdc00 && next <= 0xdfff) cut = cut.slice(0, -1);
    return cut;
  }

  function speak(data) {
    var text = typeof data.text === "string" ? cutText(data.text).trim() : "";
    if (!text) return;
    var lang = typeof data.lang === "string" ? data.lang : "fa-IR";
    var rate = typeof data.rate === "number" && data.rate > 0 && data.rate <= 2 ? data.rate : 1.0;
    probeNativeTts().then(function (available) {
      if (available) ignoreOutcome(invoke("tts_speak", { text: text, lang: lang, rate: rate }));
    });
  }

  // Silence tells the panel to use its own speech.
  function answerPing(event) {
    probeNativeTts().then(function (available) {
      if (!available) return;
      try {
        var target = event.source || window;
        target.postMessage({ type: "velmo.tts.pong" }, event.origin === "null" ? "*" : event.origin);
      } catch (e) {}
    });
  }

  window.addEventListener("message", function (event) {
    try {
      var data = event.data;
      if (!data || typeof data.type !== "string" || data.type.indexOf("velmo.tts.") !== 0) return;
      if (!isTrustedOrigin(event.origin)) return;
      if (data.type === "velmo.tts.speak") {
        speak(data);
      } else if (data.type === "velmo.tts.stop") {
        if (nativeTtsAvailable) ignoreOutcome(invoke("tts_stop", {}));
      } else if (data.type === "velmo.tts.ping") {
        answerPing(event);
      }
    } catch (e) {}
  });
})();

// Scope guard: a window that strays onto the panel site's launcher entry goes back to its
// start address, at most three times in 15 s.
(function () {
  "use strict";
  if (window.__VM_SCOPE_GUARD__) return;
  window.__VM_SCOPE_GUARD__ = true;

  var KEEP_PARAMS = ["auth", "next", "redirect", "share", "velmo_sso", "signin", "login", "ticket"];
  var BOUNCE_KEY = "velmo.scope.bounce";
  var BOUNCE_WINDOW_MS = 15000;
  var MAX_BOUNCES = 3;
  var FALLBACK_KEY = "vmb";
  var MAX_FALLBACK_BOUNCES = 2;

  function isLauncherEntry(path) {
    return path === "" || path === "/" || path === "/index.html" || path === "/index.htm" ||
      path === "/home";
  }

  // "/app/<panel>" of a path, or "" when the path is no panel path.
  function panelPrefix(path) {
    var match = /^\/app\/([^\/]+)/.exec(path);
    return match ? "/app/" + match[1] : "";
  }

  // Where the window must go back to, or "" to leave it alone. Pure.
  function scopeTarget(start, here, referrer) {
    var startUrl, hereUrl;
    try {
      startUrl = new URL(start);
      hereUrl = new URL(here);
    } catch (e) {
      return "";
    }
    if (hereUrl.origin !== startUrl.origin) return "";
    var own = panelPrefix(startUrl.pathname);
    if (!own || own === "/app/browser") return "";
    var path = hereUrl.pathname;
    if (path === own || path.indexOf(own + "/") === 0) return "";
    for (var i = 0; i < KEEP_PARAMS.length; i++) {
      if (hereUrl.searchParams.has(KEEP_PARAMS[i])) return "";
    }
    if (isLauncherEntry(path)) return startUrl.href;
    if (referrer) {
      var referrerUrl;
      try {
        referrerUrl = new URL(referrer);
      } catch (e) {
        return "";
      }
      if (referrerUrl.origin === startUrl.origin && isLauncherEntry(referrerUrl.pathname)) {
        return startUrl.href;
      }
    }
    return "";
  }
  window.__vmScopeTarget = scopeTarget;

  // Counts bounces in the tab's session storage; throws when the storage is not usable.
  function bounceCounted(target) {
    var storage = window.sessionStorage;
    var now = Date.now();
    var n = 0;
    var stored = storage.getItem(BOUNCE_KEY);
    if (typeof stored === "string" && stored) {
      var record = JSON.parse(stored);
      if (record && typeof record === "object" && typeof record.t === "number" &&
          now - record.t < BOUNCE_WINDOW_MS && typeof record.n === "number") {
        n = record.n | 0;
      }
    }
    if (n >= MAX_BOUNCES) return;
    storage.setItem(BOUNCE_KEY, JSON.stringify({ n: n + 1, t: now }));
    location.replace(target);
  }

  // Without session storage the count travels in the address.
  function bounceInQuery(here, target) {
    var seen = 0;
    try {
      var match = /[?&]vmb=(\d+)/.exec(here);
      if (match) seen = Number(match[1]) | 0;
    } catch (e) {
      seen = 0;
    }
    if (seen >= MAX_FALLBACK_BOUNCES) return;
    try {
      var next = new URL(target);
      next.searchParams.set(FALLBACK_KEY, String(seen + 1));
      location.replace(next.href);
    } catch (e) {}
  }

  try {
    if (window.top !== window) return;
    var start = window.__VM_PANEL_URL;
    if (typeof start !== "string" || !start) return;
    var here = location.href;
    var referrer = "";
    try {
      referrer = document.referrer ? String(document.referrer) : "";
    } catch (e) {
      referrer = "";
    }
    var target = scopeTarget(start, here, referrer);
    if (!target) return;
    try {
      bounceCounted(target);
    } catch (e) {
      bounceInQuery(here, target);
    }
  } catch (e) {}
})();