// window.__SHELL__, the page-side API of the layer (framework/README.md):
//   invoke(command, args) -> Promise of the reply's JSON value; rejects with the error text.
//     args: a JSON-serialisable value (usually an object), or an ArrayBuffer / typed array
//     to send raw bytes.
//   listen(event, handler) -> Promise of an unlisten function; handler({event, id, payload}).
//   once(event, handler)   -> the same, for the first delivery only.
//   emit(event, payload)   -> Promise; delivers to the listeners of every page.
//   emitTo(label, event, payload) -> Promise; delivers to the page of one window.
(function () {
  "use strict";
  var shell = window.__SHELL_INTERNALS__;
  if (!shell || window.__SHELL__) return;

  function once(event, handler) {
    var unlisten = null;
    var fired = false;
    return shell.listen(event, function (e) {
      if (fired) return;
      fired = true;
      if (unlisten) unlisten();
      handler(e);
    }).then(function (u) {
      unlisten = u;
      if (fired) u();
      return u;
    });
  }

  function emit(event, payload) {
    return shell.invoke("plugin:event|emit", { event: event, payload: payload });
  }

  function emitTo(label, event, payload) {
    return shell.invoke("plugin:event|emit_to", { target: label, event: event, payload: payload });
  }

  Object.defineProperty(window, "__SHELL__", {
    value: Object.freeze({ invoke: shell.invoke, listen: shell.listen, once: once, emit: emit, emitTo: emitTo }),
    enumerable: true,
  });
})();
