// The layer's page side, injected at document start into the top frame only: the
// message channel to the application with this run's invoke key (kept in this closure,
// never on a global, so that frames and other documents cannot call), and the
// dispatcher that hands events to page callbacks. window.__SHELL_INTERNALS__ is the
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

  var callbacks = new Map();
  var nextCallback = 1;
  var random = new Uint32Array(4);
  crypto.getRandomValues(random);
  // Names this document to the application: listeners of earlier documents of the same
  // view never reach this one.
  var documentToken = Array.prototype.map.call(random, function (n) { return n.toString(16); }).join("-");

  function transformCallback(fn, once) {
    var id = nextCallback++;
    callbacks.set(id, once ? function (e) { callbacks.delete(id); fn(e); } : fn);
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  // Called by the application with a document token and the JSON text of
  // [targets, event, payload], targets being [callback id, listener id] pairs.
  function run(token, message) {
    if (token !== documentToken) return;
    var m = parse(message);
    var targets = m[0];
    for (var i = 0; i < targets.length; i++) {
      var fn = callbacks.get(targets[i][0]);
      if (!fn) continue;
      try {
        fn({ event: m[1], id: targets[i][1], payload: m[2] });
      } catch (e) {
        console.error(e);
      }
    }
  }

  Object.defineProperty(window, "__SHELL_INTERNALS__", {
    value: Object.freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      unregisterCallback: unregisterCallback,
      run: run,
      document: documentToken,
    }),
  });
})();
