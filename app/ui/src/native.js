// The only module that reaches the native side. Everything else calls commands through
// commandClient and events through listen(), so a change of the shell's page API touches only
// this file.
//
// The shell injects `window.__ovraShell` into the window's page: `invoke(command, args)` resolves
// with the command's JSON result and rejects with its error (as a rule a text);
// `listen(event, handler)` resolves to a function that ends the subscription. Without the shell
// (a plain browser) every call rejects with a clear text instead of throwing synchronously.

const MISSING = 'native bridge unavailable';

function shell() {
  const api = typeof window !== 'undefined' ? window.__ovraShell : undefined;
  if (!api || typeof api.invoke !== 'function') throw MISSING;
  return api;
}

export function invoke(command, args = {}) {
  try {
    return Promise.resolve(shell().invoke(command, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

// Resolves to a function that ends the subscription: the page's handler is dropped at once, and
// the shell is told to stop delivering.
export async function listen(event, handler) {
  let active = true;
  const stop = await shell().listen(event, (payload) => {
    if (active) handler(payload);
  });
  return () => {
    if (!active) return;
    active = false;
    try {
      const r = stop();
      if (r && typeof r.catch === 'function') r.catch(() => {});
    } catch {
      // The page's handler is already gone; nothing else to undo.
    }
  };
}
