import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import { calls, eventually, launchBrowser, openPage, page, settle } from './harness.js';

const READY = '[Zelto Desktop] native bridge ready (linux)';
const PROVISIONED = '[Zelto Desktop] sync provisioned from session';
const SKIPPED = '[Zelto Desktop] sync provisioning skipped';
const CONFIG = '{"isNativeApp":true,"isDesktopApp":true,"isMobileApp":false,"platform":"linux","version":"0.3.0","isDev":false}';

let browser;
let run;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});
afterEach(async () => {
  if (run) expect(run.errors).toEqual([]);
  await run?.context.close();
  run = null;
});

const markers = (p) =>
  p.evaluate(() => ({
    nativeApp: document.documentElement.getAttribute('data-native-app'),
    platform: document.documentElement.getAttribute('data-platform'),
    config: document.getElementById('native-app-config')?.textContent ?? null,
    configType: document.getElementById('native-app-config')?.type ?? null,
  }));

describe('what the page sees', () => {
  test('three window properties, the markers and the ready line', async () => {
    run = await openPage(browser, { replies: { sync_provisioning_request: { needed: false } } });
    const { page: p } = run;
    const shape = await p.evaluate(() => ({
      desktop: Object.keys(window.NativeZeltoDesktop),
      app: Object.keys(window.NativeZeltoApp),
      isDesktopApp: window.NativeZeltoDesktop.isDesktopApp,
      config: JSON.stringify(window.__nativeZeltoConfig),
      answers: [NativeZeltoApp.isNativeApp(), NativeZeltoApp.isDesktopApp(), NativeZeltoApp.isMobileApp()],
      privates: ['inv', 'provisionSync', 'maybeHeal', 'armHeal', 'apply', 'cfg', 'healAsked'].filter((n) => n in window),
    }));
    expect(shape.desktop).toEqual(['isDesktopApp', 'getEnv', 'saveDomain', 'getDomain', 'clearDomain',
      'showNotification', 'setBadge', 'navigateTo', 'getNotificationPermission',
      'requestNotificationPermission', 'share', 'pickImage', 'openExternal']);
    expect(shape.app).toEqual(['isNativeApp', 'isDesktopApp', 'isMobileApp', 'scanQR', 'pickImage', 'share']);
    expect(shape.isDesktopApp).toBe(true);
    expect(shape.config).toBe(CONFIG);
    expect(shape.answers).toEqual([true, true, false]);
    expect(shape.privates).toEqual([]);
    expect(await markers(p)).toEqual({ nativeApp: 'desktop', platform: 'linux', config: CONFIG, configType: 'application/json' });
    expect(run.consoleLines.filter((l) => l.text === READY).map((l) => l.type)).toEqual(['log']);
  });

  test('members send their arguments with the falsy fallbacks, and pass replies and errors through', async () => {
    run = await openPage(browser, {
      replies: { sync_provisioning_request: { needed: false }, bridge_get_env: { is_dev: false },
        bridge_set_badge: null, bridge_show_notification: true, bridge_share: { success: true },
        bridge_pick_image: { success: false, error: 'cancelled' }, bridge_save_domain: null,
        bridge_navigate_to: { __error: 'refusing to navigate' } },
    });
    const { page: p } = run;
    const out = await p.evaluate(async () => {
      const D = window.NativeZeltoDesktop;
      const settle = (x) => Promise.resolve(x).then((v) => ({ ok: v }), (e) => ({ err: e }));
      const results = [];
      for (const n of ['7', 2.9, -1.5, undefined, 'x', 2 ** 31, 2 ** 32 + 5]) results.push(await settle(D.setBadge(n)));
      results.push(await settle(D.getEnv()));
      results.push(await settle(D.showNotification()));
      results.push(await settle(D.showNotification({ title: 'T', body: 0, url: 'https://x.test/' })));
      results.push(await settle(D.share()));
      results.push(await settle(D.share({ url: '', text: 'hi', title: 'Ti' })));
      results.push(await settle(D.pickImage()));
      results.push(await settle(NativeZeltoApp.pickImage({ source: 'camera' })));
      results.push(await settle(D.saveDomain()));
      results.push(await settle(D.navigateTo('https://x.test/')));
      results.push(await settle(D.openExternal()));
      return results;
    });
    const sent = (await calls(p)).filter((c) => c.command !== 'sync_provisioning_request');
    expect(sent.filter((c) => c.command === 'bridge_set_badge').map((c) => c.args.count))
      .toEqual([7, 2, -1, 0, 0, -(2 ** 31), 5]);
    const others = sent.filter((c) => c.command !== 'bridge_set_badge');
    expect(others).toEqual([
      { command: 'bridge_get_env', args: {} },
      { command: 'bridge_show_notification', args: { title: '', body: '', url: null } },
      { command: 'bridge_show_notification', args: { title: 'T', body: '', url: 'https://x.test/' } },
      { command: 'bridge_share', args: { url: null, text: null, title: null } },
      { command: 'bridge_share', args: { url: null, text: 'hi', title: 'Ti' } },
      { command: 'bridge_pick_image', args: { source: null } },
      { command: 'bridge_pick_image', args: { source: 'camera' } },
      { command: 'bridge_save_domain', args: {} },
      { command: 'bridge_navigate_to', args: { url: 'https://x.test/' } },
      { command: 'bridge_open_external', args: {} },
    ]);
    expect(out[7]).toEqual({ ok: { is_dev: false } });
    expect(out[12]).toEqual({ ok: { success: false, error: 'cancelled' } });
    expect(out.at(-2)).toEqual({ err: 'refusing to navigate' });
    expect(out.at(-1)).toEqual({ err: 'Command bridge_open_external not found' });
  });

  test('scanQR answers unsupported without the native side; app members look the desktop up at call time', async () => {
    run = await openPage(browser, { replies: { sync_provisioning_request: { needed: false } } });
    const { page: p } = run;
    const out = await p.evaluate(async () => {
      const scan = await NativeZeltoApp.scanQR();
      window.NativeZeltoDesktop = { share: (o) => Promise.resolve(['replaced', o]) };
      const shared = await NativeZeltoApp.share({ text: 'x' });
      return { scan, shared };
    });
    expect(out.scan).toEqual({ success: false, error: 'Not supported on desktop' });
    expect(out.shared).toEqual(['replaced', { text: 'x' }]);
    expect((await calls(p)).map((c) => c.command)).toEqual(['sync_provisioning_request']);
  });

  test('without the native side every command rejects with an Error, and the rest still answers', async () => {
    run = await openPage(browser, { shell: false, html: page('', { screen: 'login' }) });
    const { page: p } = run;
    const out = await p.evaluate(async () => {
      const e = await NativeZeltoDesktop.getEnv().catch((x) => x);
      return { isError: e instanceof Error, message: e.message, desktop: NativeZeltoDesktop.isDesktopApp,
        scan: await NativeZeltoApp.scanQR() };
    });
    expect(out).toEqual({ isError: true, message: 'NativeZelto: IPC unavailable', desktop: true,
      scan: { success: false, error: 'Not supported on desktop' } });
    expect(await eventually(() => run.consoleLines.some((l) => l.text.startsWith(SKIPPED)))).toBe(true);
    const skipped = run.consoleLines.find((l) => l.text.startsWith(SKIPPED));
    expect(skipped.type).toBe('debug');
    expect(skipped.args).toBe(2);
    expect((await markers(p)).nativeApp).toBe('desktop');
  });
});

describe('markers', () => {
  test('come back when the page removes them and changes the node tree', async () => {
    run = await openPage(browser, { replies: { sync_provisioning_request: { needed: false } } });
    const { page: p } = run;
    // Removing the attribute alone is not repaired until the next change of the tree.
    await p.evaluate(() => document.documentElement.removeAttribute('data-native-app'));
    await settle(p);
    expect((await markers(p)).nativeApp).toBe(null);
    await p.evaluate(() => {
      document.getElementById('native-app-config').remove();
      document.documentElement.setAttribute('data-platform', 'other');
    });
    await settle(p);
    // The next change of the tree restores all three.
    await p.evaluate(() => document.body.appendChild(document.createElement('div')));
    await eventually(async () => (await markers(p)).nativeApp === 'desktop');
    expect(await markers(p)).toEqual({ nativeApp: 'desktop', platform: 'linux', config: CONFIG, configType: 'application/json' });

    // A replaced html element gets the markers at once.
    await p.evaluate(() => {
      const html = document.createElement('html');
      html.appendChild(document.createElement('head'));
      html.appendChild(document.createElement('body'));
      document.replaceChild(html, document.documentElement);
    });
    await eventually(async () => (await markers(p)).config !== null);
    expect(await markers(p)).toEqual({ nativeApp: 'desktop', platform: 'linux', config: CONFIG, configType: 'application/json' });
  });

  test('a changed platform or a removed config element alone stay as the page left them', async () => {
    run = await openPage(browser, { replies: { sync_provisioning_request: { needed: false } } });
    const { page: p } = run;
    await p.evaluate(() => {
      document.getElementById('native-app-config').remove();
      document.documentElement.setAttribute('data-platform', 'other');
      document.body.appendChild(document.createElement('p'));
    });
    await settle(p);
    expect(await markers(p)).toEqual({ nativeApp: 'desktop', platform: 'other', config: null, configType: null });
  });
});

describe('self-provisioning', () => {
  const DEVICE = { needed: true, device_os: 'linux', device_hostname: 'desk', app_version: '0.3.0' };

  test('a signed-in page asks its own server for a token and hands it over', async () => {
    run = await openPage(browser, {
      html: page('<p>app</p>', { csrf: 'csrf-42' }),
      replies: { sync_provisioning_request: DEVICE, provision_from_session: { account_id: 'a' } },
      syncToken: { status: 201, body: { data: { token: 'T0K', device: { id: 'dev-1', scopes: ['files:read'] } } } },
    });
    const { page: p, server } = run;
    expect(await eventually(() => run.consoleLines.some((l) => l.text === PROVISIONED))).toBe(true);
    expect(server.requests).toHaveLength(1);
    const [req] = server.requests;
    expect(req.method).toBe('POST');
    expect(req.headers['content-type']).toBe('application/json');
    expect(req.headers.accept).toBe('application/json');
    expect(req.headers['x-csrf-token']).toBe('csrf-42');
    expect(req.body).toBe('{"device_os":"linux","device_hostname":"desk","app_version":"0.3.0"}');
    expect(await calls(p)).toEqual([
      { command: 'sync_provisioning_request', args: {} },
      { command: 'provision_from_session', args: { token: 'T0K', deviceId: 'dev-1', scopes: ['files:read'] } },
    ]);
    expect(run.consoleLines.find((l) => l.text === PROVISIONED).type).toBe('log');
  });

  test('a device without scopes sends null scopes', async () => {
    run = await openPage(browser, {
      replies: { sync_provisioning_request: DEVICE, provision_from_session: {} },
      syncToken: { status: 200, body: { data: { token: 'T', device: { id: 'd' } } } },
    });
    expect(await eventually(async () => (await calls(run.page, 'provision_from_session')).length === 1)).toBe(true);
    expect((await calls(run.page, 'provision_from_session'))[0].args).toEqual({ token: 'T', deviceId: 'd', scopes: null });
  });

  test.each([
    ['not needed', { needed: false }, 'tok', null, 0],
    ['no csrf meta', DEVICE, null, null, 0],
    ['an empty csrf meta', DEVICE, '', null, 0],
    ['401', DEVICE, 'tok', { status: 401, body: {} }, 1],
    ['403', DEVICE, 'tok', { status: 403, body: {} }, 1],
    ['419', DEVICE, 'tok', { status: 419, body: {} }, 1],
    ['a reply without token', DEVICE, 'tok', { status: 201, body: { data: { device: { id: 'd' } } } }, 1],
    ['a reply without device', DEVICE, 'tok', { status: 201, body: { data: { token: 'T' } } }, 1],
    ['a reply without data', DEVICE, 'tok', { status: 201, body: {} }, 1],
  ])('%s: nothing is handed over and nothing is logged', async (_, request, csrf, syncToken, fetches) => {
    run = await openPage(browser, {
      html: page('', { csrf }),
      replies: { sync_provisioning_request: request, provision_from_session: {} },
      syncToken: syncToken ?? { status: 500, body: {} },
    });
    await eventually(() => run.server.requests.length >= fetches);
    await settle(run.page);
    await settle(run.page);
    expect(run.server.requests).toHaveLength(fetches);
    expect(await calls(run.page, 'provision_from_session')).toEqual([]);
    expect(run.consoleLines.filter((l) => l.text === PROVISIONED || l.text.startsWith(SKIPPED))).toEqual([]);
  });

  test.each([
    ['a refused origin', { __error: 'untrusted origin' }, { status: 201, body: {} }],
    ['a body that is not JSON', DEVICE, { status: 201, body: 'not json' }],
  ])('%s ends with the skipped line at debug level', async (_, request, syncToken) => {
    run = await openPage(browser, { replies: { sync_provisioning_request: request }, syncToken });
    expect(await eventually(() => run.consoleLines.some((l) => l.text.startsWith(SKIPPED)))).toBe(true);
    expect(run.consoleLines.find((l) => l.text.startsWith(SKIPPED))).toMatchObject({ type: 'debug', args: 2 });
  });
});

describe('web-session heal', () => {
  test('the login screen asks once per load, however often the page sets it', async () => {
    run = await openPage(browser, {
      html: page('', { screen: 'app' }),
      replies: { sync_provisioning_request: { needed: false }, web_session_heal: { __error: 'cooldown' } },
    });
    const { page: p } = run;
    for (const value of ['Login', 'login ', 'login', 'app', 'login', 'login']) {
      await p.evaluate((v) => document.documentElement.setAttribute('data-zelto-screen', v), value);
      await settle(p);
    }
    expect(await calls(p, 'web_session_heal')).toEqual([{ command: 'web_session_heal', args: {} }]);

    // A page that starts on the login screen asks once more after a reload.
    run.server.html = page('', { screen: 'login' });
    await p.reload();
    expect(await eventually(async () => (await calls(p, 'web_session_heal')).length === 1)).toBe(true);
    await settle(p);
    expect(await calls(p, 'web_session_heal')).toHaveLength(1);
  });

  test.each(['Login', 'login '])('the value %j asks nothing', async (value) => {
    run = await openPage(browser, {
      html: page('', { screen: value }),
      replies: { sync_provisioning_request: { needed: false }, web_session_heal: null },
    });
    await settle(run.page);
    expect(await calls(run.page, 'web_session_heal')).toEqual([]);
  });
});
