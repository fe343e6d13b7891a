import { afterAll, afterEach, beforeAll, expect, test } from 'vitest';
import { ENV, replies } from './fixtures.js';
import { eventually, go, launchBrowser, openUi, release, screenshot, text } from './harness.js';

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

test('version 0.1.0 until the environment arrives, then the program version', async () => {
  ui = await openUi(browser, replies(), { held: ['bridge_get_env'] });
  const { page } = ui;
  await page.locator('.sidebar').waitFor();
  await go(page, 'Über');
  const about = page.locator('[data-testid="about-screen"]');
  expect(await text(about.locator('[data-testid="about-version"]'))).toBe('Version 0.1.0');
  await release(page, 'bridge_get_env');
  await eventually(async () => expect(await text(about.locator('[data-testid="about-version"]'))).toBe('Version 0.3.0'));
  expect(await text(about.locator('h2'))).toBe('Zelto Connect Norquill');
  expect(await about.locator('.promises li').allInnerTexts()).toEqual([
    'Sicher: nur Dateien, auf die du in Zelto Connect Zugriff hast, landen auf deinem Rechner.',
    'Robust bei großen Dateien: Uploads laufen in Blöcken, unterbrochene Transfers setzen automatisch fort.',
    'Konflikt-sicher: wenn ein Kollege gleichzeitig editiert, legt Zelto automatisch eine Konflikt-Kopie an — nichts geht verloren.',
    'Sperren respektiert: wenn jemand eine Datei in Bearbeitung hat, wirst du gewarnt bevor du überschreibst.',
  ]);
  await screenshot(page, 'about');
});

test('a failing environment keeps 0.1.0 and the linux texts', async () => {
  ui = await openUi(browser, replies({ bridge_get_env: { __error: 'nope' } }));
  const { page } = ui;
  await page.locator('.sidebar').waitFor();
  await go(page, 'Über');
  expect(await text(page.locator('[data-testid="about-version"]'))).toBe('Version 0.1.0');
  expect(await text(page.locator('.promises li').first())).toContain('landen auf deinem Rechner.');
});

test('the windows texts when the program reports windows', async () => {
  ui = await openUi(browser, replies({ bridge_get_env: { ...ENV, platform: 'windows' } }));
  const { page } = ui;
  await page.locator('.sidebar').waitFor();
  await go(page, 'Über');
  expect(await text(page.locator('.promises li').first())).toContain('landen auf deinem PC.');
});
