// The layer's page side, injected at document start into the top frame only: the
// message channel to the application with this run's invoke key (kept in this closure,
// never on a global, so that frames and other documents cannot call), the page's event
// listeners, and the dispatcher that hands events to them. window.__SHELL_INTERNALS__ is the
// frozen, non-configurable base on which window.__SHELL__ (global_api.js) is built.
(function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.shellIpc;
  if (!channel || window.__SHELL_INTERNALS__) return;

  var key = "@INVOKE_KEY@";
  // Taken before any page script runs, so that a page cannot swap them.
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var fromCharCode = String.fromCharCode;
  var reject = Promise.reject.bind(Promise);
  var ArrayBufferType = ArrayBuffer;
  var isView = ArrayBuffer.isView;
  var Uint8 = Uint8Array;

  function bytesOf(value) {
    if (value instanceof ArrayBufferType) return new Uint8(value);
    if (isView(value)) return new Uint8(value.buffer, value.byteOffset, value.byteLength);
    return null;
  }

  // Bytes travel as a string of code points 0-255: typed arrays do not survive the channel.
  function latin1(bytes) {
    var parts = [];
    for (var i = 0; i < bytes.length; i += 8192) parts.push(fromCharCode.apply(null, bytes.subarray(i, i + 8192)));
    return parts.join("");
  }

  function errorText(e) {
    return e && typeof e.message === "string" ? e.message : String(e);
  }

  // The channel rejects with an Error; pages get the plain text.
  function rejectWithText(e) {
    return reject(errorText(e));
  }

  // One call: resolves with the reply's JSON value, rejects with the error text.
  function invoke(command, args) {
    var message;
    try {
      var bytes = bytesOf(args);
      message = bytes
        ? [key + String(command), latin1(bytes)]
        : key + (args === undefined ? "{}" : stringify(args)) + "\n" + String(command);
    } catch (e) {
      return reject(errorText(e));
    }
    return post(message).then(parse, rejectWithText);
  }

  // Live listeners by callback id: the page's function, the event, and the layer's id of the
  // latest registration, which unlisten names.
  var listeners = new Map();
  var nextCallback = 1;
  var random = new Uint32Array(4);
  crypto.getRandomValues(random);
  // Names this document to the application: listeners of earlier documents of the same
  // view never reach this one. A restore from the back-forward cache takes the next token.
  var tokenBase = Array.prototype.map.call(random, function (n) { return n.toString(16); }).join("-");
  var restores = 0;
  var documentToken = tokenBase;

  // Registers a listener with the layer under this document's token. Only the reply to its
  // latest registration counts; one that comes after its unlisten is undone at once.
  function register(id, listener) {
    var turn = ++listener.turn;
    return invoke("plugin:event|listen", { event: listener.event, handler: id, document: documentToken }).then(
      function (eventId) {
        if (turn === listener.turn) listener.eventId = eventId;
        if (!listeners.has(id)) return invoke("plugin:event|unlisten", { event: listener.event, eventId: eventId });
      }
    );
  }

  function unlisten(id, listener) {
    listeners.delete(id);
    return invoke("plugin:event|unlisten", { event: listener.event, eventId: listener.eventId });
  }

  // A promise of the unlisten function.
  function listen(event, fn) {
    var id = nextCallback++;
    var listener = { fn: fn, event: event, eventId: 0, turn: 0 };
    listeners.set(id, listener);
    return register(id, listener).then(
      function () {
        return function () {
          return unlisten(id, listener);
        };
      },
      function (e) {
        listeners.delete(id);
        throw e;
      }
    );
  }

  // The layer dropped this document's listeners when it left; restored from the back-forward
  // cache, it registers the live ones again under a new token, so that deliveries meant for
  // it before it left are ignored. Capture phase, added before any page script can run.
  window.addEventListener(
    "pageshow",
    function (e) {
      if (!e.persisted || !e.isTrusted) return;
      documentToken = tokenBase + "." + ++restores;
      listeners.forEach(function (listener, id) {
        register(id, listener).catch(function (error) {
          console.error(error);
        });
      });
    },
    true
  );

  // Called by the application with a document token and the JSON text of
  // [targets, event, payload], targets being [callback id, listener id] pairs.
  function run(token, message) {
    if (token !== documentToken) return;
    var m = parse(message);
    var targets = m[0];
    for (var i = 0; i < targets.length; i++) {
      var listener = listeners.get(targets[i][0]);
      if (!listener) continue;
      try {
        listener.fn({ event: m[1], id: targets[i][1], payload: m[2] });
      } catch (e) {
        console.error(e);
      }
    }
  }

  Object.defineProperty(window, "__SHELL_INTERNALS__", {
    value: Object.freeze({
      invoke: invoke,
      listen: listen,
      run: run,
    }),
  });
})();
