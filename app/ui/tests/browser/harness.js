// Drives the built UI in Debian's Chromium with a fake shell bridge that answers from fixtures,
// records every call and can emit events. The page's clock is fake and stands still unless a
// test moves it, so polls and timers run only when a test says so.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const DIST = path.resolve(process.env.OVRA_UI_DIST_DIR || path.join(here, '../../dist'));
const ARTIFACTS = path.resolve(process.env.OVRA_UI_ARTIFACTS || path.join(here, '../../test-artifacts'));
const ORIGIN = 'http://ovra-ui.test';
export const NOW = '2026-03-10T12:00:00Z';

// The header the shell's local origin sends with every file, so a policy violation shows here.
const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; object-src 'none'; " +
  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

export async function launchBrowser() {
  if (!fs.existsSync(path.join(DIST, 'index.html'))) {
    throw new Error(`no built UI in ${DIST}: run the Vite build first`);
  }
  return chromium.launch({
    executablePath: process.env.OVRA_CHROMIUM || '/usr/bin/chromium',
    args: [
      '--no-sandbox',
      '--headless',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Runs in the page before its scripts. `replies` maps a command to its answer; an answer of the
// form { __error: text } rejects with the text; a command without an entry is unknown. Commands in
// `held` wait from the start until the test releases them.
function installFakeShell({ replies, held }) {
  const fake = { replies, calls: [], listeners: new Map(), held: new Map(held.map((c) => [c, []])), nextId: 1 };
  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const answer = (command) => {
    if (!Object.hasOwn(fake.replies, command)) return Promise.reject(`Command ${command} not found`);
    const r = fake.replies[command];
    if (r && typeof r === 'object' && Object.hasOwn(r, '__error')) return Promise.reject(r.__error);
    return Promise.resolve(copy(r));
  };
  window.__fake = fake;
  // The shape of the shell's page API (window.__ovraShell).
  window.__ovraShell = {
    invoke(command, args) {
      fake.calls.push({ command, args: copy(args) });
      if (fake.held.has(command)) {
        // The answer is taken now and delivered when the test releases this call.
        const reply = answer(command);
        reply.catch(() => {});
        return new Promise((go) => fake.held.get(command).push(go)).then(() => reply);
      }
      return answer(command);
    },
    listen(event, handler) {
      const id = fake.nextId++;
      fake.listeners.set(id, { event, handler });
      return Promise.resolve(() => fake.listeners.delete(id));
    },
    unlisten(id) {
      fake.listeners.delete(id);
    },
  };
  fake.emit = (event, payload) => {
    for (const l of [...fake.listeners.values()]) if (l.event === event) l.handler(payload);
  };
}

export async function openUi(browser, replies, { clock = true, held = [], colorScheme = 'light' } = {}) {
  const context = await browser.newContext({
    locale: 'de-DE',
    timezoneId: 'UTC',
    viewport: { width: 980, height: 760 },
    colorScheme,
  });
  await context.route(`${ORIGIN}/**`, async (route) => {
    const url = new URL(route.request().url());
    const rel = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname.slice(1));
    const file = path.resolve(DIST, rel);
    if (!file.startsWith(DIST + path.sep) || !fs.existsSync(file)) {
      return route.fulfill({ status: 404, body: 'not found' });
    }
    return route.fulfill({
      status: 200,
      contentType: TYPES[path.extname(file)] ?? 'application/octet-stream',
      headers: { 'Content-Security-Policy': CSP },
      body: fs.readFileSync(file),
    });
  });
  // Anything else (fonts, remote hosts) must not leave the machine.
  await context.route((url) => !url.href.startsWith(ORIGIN), (route) => route.abort());
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy/i.test(m.text())) errors.push(m.text());
  });
  if (clock) {
    // The installed clock runs until paused: start it early enough that a slow machine has not
    // already passed NOW when the pause comes.
    await page.clock.install({ time: new Date(new Date(NOW).getTime() - 60_000) });
    await page.clock.pauseAt(new Date(NOW));
  }
  await page.addInitScript(installFakeShell, { replies, held });
  await page.goto(`${ORIGIN}/index.html`);
  return { context, page, errors };
}

export const calls = (page, command) =>
  page.evaluate((c) => window.__fake.calls.filter((x) => !c || x.command === c), command);
export const commandNames = async (page) => (await calls(page)).map((c) => c.command);
export const setReply = (page, command, value) =>
  page.evaluate(([c, v]) => {
    window.__fake.replies[c] = v;
  }, [command, value]);
export const failWith = (page, command, text) => setReply(page, command, { __error: text });
export const clearCalls = (page) => page.evaluate(() => void (window.__fake.calls.length = 0));
export const emit = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
export const hold = (page, command) =>
  page.evaluate((c) => void window.__fake.held.set(c, []), command);
// Releases every held call of `command` and stops holding it, or only the call at `index` (in
// the order the calls came) while the others stay held.
export const release = (page, command, index) =>
  page.evaluate(
    ([c, i]) => {
      const waiting = window.__fake.held.get(c) ?? [];
      if (i === null) {
        window.__fake.held.delete(c);
        for (const go of waiting) go?.();
      } else {
        waiting[i]();
        waiting[i] = null;
      }
    },
    [command, index ?? null],
  );

// Lets the page finish what released replies started (promise chains and React's render).
export const settle = (page) =>
  page.evaluate(
    () =>
      new Promise((done) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => done();
        channel.port2.postMessage(0);
      }),
  );
export const heldCount = (page, command) =>
  page.evaluate((c) => (window.__fake.held.get(c) ?? []).length, command);

// Runs the page's timers for `ms` of fake time (polls, confirmations).
export const advance = (page, ms) => page.clock.runFor(ms);

// Retries an assertion until it holds; the page settles its promises in between.
export async function eventually(check, tries = 400) {
  for (let i = 1; ; i++) {
    try {
      return await check();
    } catch (e) {
      if (i >= tries) throw e;
      await new Promise((r) => setTimeout(r, 50));
    }
  }
}

export const text = (locator) => locator.innerText();

export async function go(page, title) {
  await page.locator('.nav').getByRole('button', { name: title, exact: true }).click();
  await page.locator('.topbar h1').getByText(title, { exact: true }).waitFor();
}

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), fullPage: true, animations: 'disabled' });
}
