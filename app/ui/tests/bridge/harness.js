// Runs the web windows' init script in Debian's Chromium on local test pages, with a fake native
// side that records every command and answers from a table, and a fake web server for the pages
// and the sync-token request.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ORIGIN = 'http://app.zelto.test';

// The script as the program fills it: printed by the build's tool when CTest names it, else the
// template filled here the same way (a run by hand).
function bridgeScript() {
  const tool = process.env.OVRA_PRINT_BRIDGE_SCRIPT;
  if (tool) return execFileSync(tool, { encoding: 'utf8' });
  const template = fs.readFileSync(path.join(here, '../../../windows/bridge_script.js'), 'utf8');
  const values = ['', 'linux', '0.3.0', 'false', 'linux', 'linux'];
  let i = 0;
  return template.replace(/%%/g, () => values[i++]);
}
export const SCRIPT = bridgeScript();

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.OVRA_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--headless', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// The page API of the shell, answering from `replies`: a value resolves, { __error: text }
// rejects with the text, a command without an entry rejects as unknown.
function installFakeShell(replies) {
  const fake = { replies, calls: [] };
  window.__fake = fake;
  window.__ovraShell = {
    invoke(command, args) {
      fake.calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
      if (!Object.hasOwn(fake.replies, command)) return Promise.reject(`Command ${command} not found`);
      const r = fake.replies[command];
      if (r && typeof r === 'object' && Object.hasOwn(r, '__error')) return Promise.reject(r.__error);
      return Promise.resolve(r);
    },
    listen() { return Promise.resolve(() => {}); },
    unlisten() {},
  };
}

export function page(body, { csrf = 'tok-1', screen = null, head = '' } = {}) {
  const meta = csrf === null ? '' : `<meta name="csrf-token" content="${csrf}">`;
  const attr = screen === null ? '' : ` data-zelto-screen="${screen}"`;
  return `<!doctype html><html${attr}><head>${meta}${head}<title>t</title></head><body>${body}</body></html>`;
}

// Opens `html` at ORIGIN/ with the bridge and (unless `shell` is false) the fake native side.
// `syncToken` answers the sync-token request: { status, body }.
export async function openPage(browser, { html = page(''), replies = {}, shell = true,
  syncToken = { status: 401, body: { message: 'Unauthenticated.' } } } = {}) {
  const context = await browser.newContext();
  const server = { requests: [], syncToken };
  await context.route(`${ORIGIN}/**`, async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    if (url.pathname === '/api/v2/devices/sync-token') {
      server.requests.push({ method: req.method(), headers: await req.allHeaders(), body: req.postData() });
      const a = server.syncToken;
      return route.fulfill({ status: a.status, contentType: 'application/json',
        body: typeof a.body === 'string' ? a.body : JSON.stringify(a.body) });
    }
    return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: server.html });
  });
  await context.route((u) => !u.href.startsWith(ORIGIN), (route) => route.abort());
  server.html = html;
  const p = await context.newPage();
  const errors = [];
  const consoleLines = [];
  p.on('pageerror', (e) => errors.push(String(e)));
  p.on('console', (m) => consoleLines.push({ type: m.type(), text: m.text(), args: m.args().length }));
  // The shell adds the bridge first and its page API after it, as here.
  await p.addInitScript({ content: SCRIPT });
  if (shell) await p.addInitScript(installFakeShell, replies);
  await p.goto(`${ORIGIN}/`);
  return { context, page: p, server, errors, consoleLines };
}

export const calls = (p, command) =>
  p.evaluate((c) => window.__fake.calls.filter((x) => !c || x.command === c), command);

// Waits until `cond` holds; the pages here settle within a few event-loop turns.
export async function eventually(cond, tries = 200) {
  for (let i = 0; i < tries; i++) {
    if (await cond()) return true;
    await new Promise((r) => setTimeout(r, 25));
  }
  return false;
}

// Lets pending promises, fetches and observers of the page run.
export const settle = (p) => p.evaluate(() => new Promise((r) => setTimeout(r, 50)));
