import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import { ENV, replies, SETTINGS, STATUS, status, UNPAIRED_SETTINGS } from './fixtures.js';
import {
  advance,
  calls,
  clearCalls,
  eventually,
  go,
  heldCount,
  hold,
  launchBrowser,
  openUi,
  release,
  screenshot,
  setReply,
  settle,
  text,
} from './harness.js';

// Waits until `locator` shows; a failure names what it waited for.
async function shows(locator) {
  await eventually(async () => expect(await locator.isVisible()).toBe(true));
}

let browser;
let ui;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});
afterEach(async () => {
  if (ui) expect(ui.errors).toEqual([]);
  await ui?.context.close();
  ui = null;
});

describe('document and first poll', () => {
  test('the page asks for settings, status, activity and the environment once at start', async () => {
    ui = await openUi(browser, replies());
    const { page } = ui;
    await eventually(async () => expect(await page.locator('.topbar h1').allInnerTexts()).toEqual(['Übersicht']));
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('de');
    expect(await page.title()).toBe('Zelto Connect');
    const names = (await calls(page)).map((c) => c.command).sort();
    expect(names).toEqual(['bridge_get_env', 'get_activity_log', 'get_settings', 'get_status']);
    for (const c of await calls(page)) expect(c.args).toEqual({});
  });

  test('polls every 3 s and stops nothing while the program is slow', async () => {
    ui = await openUi(browser, replies());
    const { page } = ui;
    await eventually(async () => expect(await page.locator('.topbar h1').allInnerTexts()).toEqual(['Übersicht']));
    await clearCalls(page);
    await advance(page, 3000);
    await eventually(async () => expect((await calls(page, 'get_status')).length).toBe(1));
    await advance(page, 3000);
    await eventually(async () => expect((await calls(page, 'get_status')).length).toBe(2));
    expect((await calls(page, 'bridge_get_env')).length).toBe(0);
  });

  test('only the spinner shows while get_settings fails', async () => {
    ui = await openUi(browser, replies({ get_settings: { __error: 'kaputt' } }));
    const { page } = ui;
    await shows(page.locator('.spinner'));
    await advance(page, 3000);
    await eventually(async () => expect((await calls(page, 'get_settings')).length).toBe(2));
    expect(await page.locator('.sidebar, [data-testid="welcome-screen"]').count()).toBe(0);
    await screenshot(page, 'loading');
  });

  test('a late reply of an older poll does not overwrite a newer one', async () => {
    ui = await openUi(browser, replies());
    const { page } = ui;
    await shows(page.locator('[data-testid="hero"]'));
    // A timer poll stalls on get_status (still running); the pause toggle's refresh starts later,
    // sees the paused status and comes back first.
    await hold(page, 'get_status');
    await advance(page, 3000);
    await eventually(async () => expect(await heldCount(page, 'get_status')).toBe(1));
    await setReply(page, 'get_status', status({ paused: true }));
    await page.locator('.hero-actions .btn.ghost').click();
    await eventually(async () => expect(await heldCount(page, 'get_status')).toBe(2));
    await release(page, 'get_status', 1);
    await eventually(async () =>
      expect(await text(page.locator('.hero-heading'))).toBe('Synchronisation pausiert'),
    );
    await release(page, 'get_status', 0);
    await settle(page);
    await settle(page);
    expect(await text(page.locator('.hero-heading'))).toBe('Synchronisation pausiert');
    expect(await calls(page, 'pause_sync')).toHaveLength(1);
  });
});

describe('welcome screen', () => {
  test('shows alone while unpaired, and signs in', async () => {
    ui = await openUi(browser, replies({ get_settings: UNPAIRED_SETTINGS }));
    const { page } = ui;
    const card = page.locator('[data-testid="welcome-screen"]');
    await shows(card);
    expect(await page.locator('.sidebar').count()).toBe(0);
    expect(await text(card.locator('h1'))).toBe('Zelto Connect Norquill');
    expect(await text(card.locator('.lead'))).toBe(
      'Melde dich bei Zelto an, um deine Dateien auf diesen Rechner zu synchronisieren. Ordner und Einstellungen richtest du danach hier ein.',
    );
    await screenshot(page, 'welcome');

    await hold(page, 'add_account_login');
    const button = card.locator('button');
    await button.click();
    await eventually(async () => expect(await text(button)).toContain('Öffne Anmeldung…'));
    expect(await button.isDisabled()).toBe(true);
    await release(page, 'add_account_login');
    await eventually(async () => expect(await text(button)).toBe('Bei Zelto anmelden'));
    expect(await calls(page, 'add_account_login')).toEqual([{ command: 'add_account_login', args: {} }]);
  });

  test('shows the sign-in failure and gives way to the shell once paired', async () => {
    ui = await openUi(browser, replies({ get_settings: UNPAIRED_SETTINGS, add_account_login: { __error: 'Login-Fenster nicht verfügbar' } }));
    const { page } = ui;
    await page.getByRole('button', { name: 'Bei Zelto anmelden' }).click();
    await eventually(async () =>
      expect(await text(page.locator('[data-testid="welcome-error"]'))).toBe('Login-Fenster nicht verfügbar'),
    );
    await screenshot(page, 'welcome-error');
    await setReply(page, 'get_settings', SETTINGS);
    await advance(page, 3000);
    await shows(page.locator('.sidebar'));
    expect(await text(page.locator('.topbar h1'))).toBe('Übersicht');
  });

  test('a logout reported by a poll brings the welcome screen back and keeps the route', async () => {
    ui = await openUi(browser, replies());
    const { page } = ui;
    await go(page, 'Konten');
    await setReply(page, 'get_settings', UNPAIRED_SETTINGS);
    await advance(page, 3000);
    await shows(page.locator('[data-testid="welcome-screen"]'));
    expect(await page.locator('.sidebar').count()).toBe(0);
    await setReply(page, 'get_settings', SETTINGS);
    await advance(page, 3000);
    await eventually(async () => expect(await page.locator('.topbar h1').allInnerTexts()).toEqual(['Konten']));
  });
});

describe('sidebar', () => {
  test('brand, tenant link and navigation', async () => {
    ui = await openUi(browser, replies());
    const { page } = ui;
    const sidebar = page.locator('.sidebar');
    await shows(sidebar);
    expect(await text(sidebar.locator('.brand'))).toBe('Zelto Connect\nNorquill · v0.1.0');
    const tenant = sidebar.locator('.tenant-link');
    expect(await text(tenant)).toBe('acme.zelto.example');
    expect(await tenant.getAttribute('title')).toBe('Zelto öffnen: acme.zelto.example');
    await clearCalls(page);
    await tenant.click();
    await eventually(async () => expect(await calls(page)).toEqual([{ command: 'open_web_app', args: {} }]));

    const labels = await sidebar.locator('.nav-item').allInnerTexts();
    expect(labels).toEqual(['Übersicht', 'Ordner', 'Aktivität', 'Konten', 'Einstellungen', 'Über']);
    await go(page, 'Aktivität');
    expect(await text(sidebar.locator('.nav-item.active'))).toBe('Aktivität');
  });

  test.each([
    ['paused', status({ paused: true }), 'Pausiert', 'Sync fortsetzen', 'resume_sync'],
    ['in sync', STATUS, 'Synchronisiert', 'Sync pausieren', 'pause_sync'],
    ['syncing', status({ pending_jobs: 4 }), 'Synchronisiere…', 'Sync pausieren', 'pause_sync'],
    ['failing', status({ last_error: 'Serverfehler 500', paused: true }), 'Fehler', 'Sync fortsetzen', 'resume_sync'],
  ])('state badge while %s', async (_, st, label, tooltip, command) => {
    ui = await openUi(browser, replies({ get_status: st }));
    const { page } = ui;
    const badge = page.locator('[data-testid="state-badge"]');
    await eventually(async () => expect(await text(badge)).toBe(label));
    expect(await badge.getAttribute('title')).toBe(tooltip);
    await clearCalls(page);
    await badge.click();
    await eventually(async () => expect(await calls(page)).toEqual([{ command, args: {} }]));
  });

  test.each([
    ['an empty address hides the link', '', null],
    ['an address that does not parse shows as typed', 'acme intern', 'acme intern'],
  ])('%s', async (_, url, shown) => {
    ui = await openUi(browser, replies({ get_settings: { ...SETTINGS, api_base_url: url } }));
    const { page } = ui;
    await shows(page.locator('.sidebar'));
    const tenant = page.locator('.tenant-link');
    if (shown === null) expect(await tenant.count()).toBe(0);
    else expect(await text(tenant)).toBe(shown);
  });
});

describe('theme', () => {
  test.each([
    ['light', 'rgb(249, 250, 251)', 'rgb(255, 255, 255)', 'rgb(15, 23, 42)'],
    ['dark', 'rgb(13, 15, 28)', 'rgb(19, 22, 40)', 'rgb(241, 245, 249)'],
  ])('%s colour scheme', async (scheme, page0, surface1, strong) => {
    ui = await openUi(browser, replies(), { colorScheme: scheme });
    const { page } = ui;
    await shows(page.locator('.sidebar'));
    const colours = await page.evaluate(() => ({
      page: getComputedStyle(document.body).backgroundColor,
      sidebar: getComputedStyle(document.querySelector('.sidebar')).backgroundColor,
      heading: getComputedStyle(document.querySelector('.topbar h1')).color,
      brand: getComputedStyle(document.querySelector('.nav-item.active')).color,
    }));
    expect(colours).toEqual({ page: page0, sidebar: surface1, heading: strong, brand: 'rgb(81, 88, 221)' });
    await screenshot(page, `theme-${scheme}`);
  });
});

describe('environment', () => {
  test('without an environment the welcome text uses the linux words', async () => {
    ui = await openUi(browser, replies({ bridge_get_env: { __error: 'nope' }, get_settings: UNPAIRED_SETTINGS }));
    const { page } = ui;
    await shows(page.locator('[data-testid="welcome-screen"]'));
    expect(await page.locator('.sidebar').count()).toBe(0);
    expect(await text(page.locator('.lead'))).toContain('auf diesen Rechner zu');
  });

  test('windows texts follow the reported platform', async () => {
    ui = await openUi(browser, replies({ bridge_get_env: { ...ENV, platform: 'windows' }, get_settings: UNPAIRED_SETTINGS }));
    const { page } = ui;
    await eventually(async () => expect(await text(page.locator('.lead'))).toContain('auf diesen PC zu'));
  });
});
