import { afterAll, afterEach, beforeAll, expect, test } from 'vitest';
import { replies } from './fixtures.js';
import { calls, clearCalls, go, launchBrowser, openUi, screenshot, text } from './harness.js';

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

test('the table shows every job with its label, state, id, attempts and error', async () => {
  ui = await openUi(browser, replies());
  const { page } = ui;
  await page.locator('.sidebar').waitFor();
  await clearCalls(page);
  await go(page, 'Aktivität');
  const table = page.locator('[data-testid="activity-screen"] table');
  expect(await table.locator('thead th').allInnerTexts()).toEqual(['', 'AKTION', 'STATUS', '#', 'VERSUCHE', 'FEHLER']);
  const rows = await table.locator('tbody tr').evaluateAll((trs) =>
    trs.map((tr) => [...tr.cells].map((td) => td.innerText)),
  );
  expect(rows).toEqual([
    ['↑', 'Upload', 'pending', '57', '0', ''],
    ['↓', 'Download', 'failed', '56', '10', 'Netzwerkfehler: Zeitüberschreitung beim Lesen der Antwort von acme.zelto.example'],
    ['⟳', 'Folder-Refresh', 'done', '55', '1', ''],
    ['↔', 'Verschoben', 'done', '54', '1', ''],
    ['×', 'Gelöscht', 'running', '53', '2', ''],
    ['•', 'rebuild_index', 'done', '52', '1', ''],
  ]);
  expect(await calls(page)).toEqual([]);
  await screenshot(page, 'activity');
});

test('an empty log says so', async () => {
  ui = await openUi(browser, replies({ get_activity_log: [] }));
  const { page } = ui;
  await page.locator('.sidebar').waitFor();
  await go(page, 'Aktivität');
  expect(await text(page.locator('[data-testid="activity-screen"] p.muted'))).toBe(
    'Noch keine Sync-Aktivität aufgezeichnet.',
  );
});
