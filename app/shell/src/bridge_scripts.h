// The two page-side halves of the command bridge.
//
// The page-world script defines window.__ovraShell (invoke, listen, unlisten) and talks to the
// relay only through DOM events on the document, carrying JSON text. The relay runs in its own
// script world, invisible to page scripts: it forwards each request with the document's URL to
// the native message handler and turns the native reply (and native events) back into DOM
// events. Both are injected into the top frame only, on allowlisted pages.
#pragma once

namespace shell {

inline constexpr char kBridgeWorld[] = "ovra-bridge";
inline constexpr char kBridgeHandler[] = "ovraBridge";

inline constexpr char kPageScript[] = R"JS((() => {
  if (window.__ovraShell) return;
  const doc = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const listen = EventTarget.prototype.addEventListener;
  const Custom = CustomEvent;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;

  listen.call(doc, 'ovra-shell-reply', (e) => {
    if (typeof e.detail !== 'string') return;
    let m;
    try { m = parse(e.detail); } catch (_) { return; }
    const p = pending.get(m.id);
    if (!p || typeof m.r !== 'string') return;
    pending.delete(m.id);
    let value;
    try { value = parse(m.r.slice(1)); } catch (_) { p.reject('invalid reply'); return; }
    if (m.r[0] === '1') p.resolve(value); else p.reject(value);
  });

  listen.call(doc, 'ovra-shell-event', (e) => {
    if (typeof e.detail !== 'string') return;
    let m;
    try { m = parse(e.detail); } catch (_) { return; }
    for (const l of Array.from(listeners.values())) {
      if (l.event !== m.event) continue;
      try { l.handler(m.payload); } catch (err) { console.error(err); }
    }
  });

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      const req = { id, cmd: String(cmd), args: null, bytes: false };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        req.bytes = true;
      } else {
        try { req.args = stringify(args === undefined ? {} : args); } catch (err) {
          reject(String(err));
          return;
        }
        if (req.args === undefined) req.args = '{}';
      }
      pending.set(id, { resolve, reject });
      dispatch.call(doc, new Custom('ovra-shell-request', { detail: stringify(req) }));
    });
  }

  function unlisten(id) { listeners.delete(id); }

  function on(event, handler) {
    const id = nextListener++;
    listeners.set(id, { event: String(event), handler });
    return Promise.resolve(() => unlisten(id));
  }

  Object.defineProperty(window, '__ovraShell', {
    value: Object.freeze({ invoke, listen: on, unlisten }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";

inline constexpr char kRelayScript[] = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.ovraBridge;
  if (!handler) return;
  const doc = document;
  const reply = (id, r) =>
    doc.dispatchEvent(new CustomEvent('ovra-shell-reply', { detail: JSON.stringify({ id, r }) }));
  doc.addEventListener('ovra-shell-request', (e) => {
    if (typeof e.detail !== 'string') return;
    let id;
    try { id = JSON.parse(e.detail).id; } catch (_) { return; }
    handler.postMessage({ request: e.detail, url: doc.URL }).then(
      (r) => reply(id, typeof r === 'string' ? r : '0"invalid reply"'),
      (err) => reply(id, '0' + JSON.stringify(String(err && err.message || err))));
  });
  globalThis.__ovraDeliver = (text) =>
    doc.dispatchEvent(new CustomEvent('ovra-shell-event', { detail: text }));
})();)JS";

}  // namespace shell
