import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import { MANAGED_SETTINGS, replies } from './fixtures.js';
import {
  advance,
  calls,
  clearCalls,
  commandNames,
  emit,
  eventually,
  go,
  hold,
  launchBrowser,
  openUi,
  release,
  screenshot,
  text,
} from './harness.js';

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

async function open(patch) {
  ui = await openUi(browser, replies(patch));
  const { page } = ui;
  await page.locator('.sidebar').waitFor();
  await go(page, 'Konten');
  await page.locator('.account-card').first().waitFor();
  return page;
}

const card = (page, id) => page.locator(`.account-card[data-account-id="${id}"]`);
const buttons = (page, id) => card(page, id).locator('.account-actions button').allInnerTexts();
const REFRESH = ['get_activity_log', 'get_settings', 'get_status'];

describe('list', () => {
  test('several accounts with their state, active mark and buttons', async () => {
    const page = await open();
    const screen = page.locator('[data-testid="accounts-screen"]');
    expect(await text(screen.locator('> p.muted').first())).toBe(
      'Mehrere Zelto-Tenants gleichzeitig synchronisieren — jedes Konto hat einen eigenen Ordner, ein eigenes Gerät und läuft parallel im Hintergrund. Das aktive Konto bestimmt, was Übersicht, Ordner und Aktivität anzeigen.',
    );
    expect(await text(screen.locator('> p.small-note'))).toBe(
      '„Konto hinzufügen" öffnet die Anmeldung im Zelto-Fenster. Melde dich dort beim gewünschten Tenant an — der Rest passiert von selbst.',
    );
    const heads = await page.locator('.account-head').evaluateAll((hs) =>
      hs.map((h) => [...h.children].map((c) => c.innerText)),
    );
    expect(heads).toEqual([
      ['Acme', 'Aktiv', 'läuft'],
      ['Beta GmbH', 'pausiert'],
      ['Cirrus', 'gestoppt'],
      ['Delta', 'nicht verbunden'],
    ]);
    expect(await page.locator('.account-card.active').getAttribute('data-account-id')).toBe('primary');
    expect(await buttons(page, 'primary')).toEqual(['Pausieren', 'Entfernen']);
    expect(await buttons(page, 'b')).toEqual(['Aktivieren', 'Fortsetzen', 'Entfernen']);
    expect(await buttons(page, 'c')).toEqual(['Aktivieren', 'Fortsetzen', 'Entfernen']);
    expect(await buttons(page, 'd')).toEqual(['Aktivieren', 'Entfernen']);
    expect(await card(page, 'b').getByRole('button', { name: 'Fortsetzen' }).getAttribute('title')).toBe('Sync für dieses Konto fortsetzen');
    expect(await card(page, 'primary').getByRole('button', { name: 'Pausieren' }).getAttribute('title')).toBe('Sync für dieses Konto vorübergehend anhalten');
    expect(await card(page, 'b').locator('.account-info .mono').allInnerTexts()).toEqual(['https://beta.zelto.example', '/home/anna/Beta']);
    await screenshot(page, 'accounts');
  });

  test('a managed folder hides the sync roots', async () => {
    const page = await open({ get_settings: MANAGED_SETTINGS });
    expect(await card(page, 'b').locator('.account-info .mono').allInnerTexts()).toEqual(['https://beta.zelto.example']);
  });

  test('loading, then a failing list', async () => {
    ui = await openUi(browser, replies({ list_accounts: { __error: 'Einstellungen gesperrt' } }));
    const { page } = ui;
    await page.locator('.sidebar').waitFor();
    await hold(page, 'list_accounts');
    await go(page, 'Konten');
    await page.getByText('Lade Konten…').waitFor();
    await release(page, 'list_accounts');
    await eventually(async () => expect(await text(page.locator('[data-testid="accounts-error"]'))).toBe('Einstellungen gesperrt'));
    expect(await page.getByText('Lade Konten…').count()).toBe(0);
  });
});

describe('account actions', () => {
  test.each([
    ['b', 'Aktivieren', 'switch_account'],
    ['b', 'Fortsetzen', 'resume_account'],
    ['primary', 'Pausieren', 'pause_account'],
  ])('%s: %s calls %s, then refreshes and reloads', async (id, label, command) => {
    const page = await open();
    await clearCalls(page);
    await card(page, id).getByRole('button', { name: label }).click();
    await eventually(async () => expect(await commandNames(page)).toHaveLength(5));
    const names = await commandNames(page);
    expect(names[0]).toBe(command);
    expect(names.slice(1, 4).sort()).toEqual(REFRESH);
    expect(names[4]).toBe('list_accounts');
    expect((await calls(page, command))[0].args).toEqual({ id });
  });

  test('while one action runs every account button waits, and a second click does nothing', async () => {
    const page = await open();
    await hold(page, 'switch_account');
    await clearCalls(page);
    await card(page, 'b').getByRole('button', { name: 'Aktivieren' }).click();
    await eventually(async () => expect(await card(page, 'c').getByRole('button', { name: 'Aktivieren' }).isDisabled()).toBe(true));
    for (const b of await page.locator('.account-actions button').all()) expect(await b.isDisabled()).toBe(true);
    expect(await page.getByRole('button', { name: '+ Konto hinzufügen' }).isDisabled()).toBe(true);
    expect(await page.getByRole('button', { name: 'Diagnose kopieren' }).isDisabled()).toBe(false);
    await card(page, 'c').getByRole('button', { name: 'Aktivieren' }).click({ force: true });
    await card(page, 'b').getByRole('button', { name: 'Aktivieren' }).click({ force: true });
    await release(page, 'switch_account');
    await eventually(async () => expect(await commandNames(page)).toHaveLength(5));
    expect(await calls(page, 'switch_account')).toEqual([{ command: 'switch_account', args: { id: 'b' } }]);
    await eventually(async () => expect(await card(page, 'c').getByRole('button', { name: 'Aktivieren' }).isDisabled()).toBe(false));
  });

  test('a failing action shows its text and skips refresh and reload', async () => {
    const page = await open({ switch_account: { __error: 'unbekanntes Konto' } });
    await clearCalls(page);
    await card(page, 'd').getByRole('button', { name: 'Aktivieren' }).click();
    await eventually(async () => expect(await text(page.locator('[data-testid="accounts-error"]'))).toBe('unbekanntes Konto'));
    expect(await commandNames(page)).toEqual(['switch_account']);
    await screenshot(page, 'accounts-error');
  });

  test('removal asks with the label; cancel calls nothing, OK removes', async () => {
    const page = await open();
    await clearCalls(page);
    const asked = [];
    page.once('dialog', (d) => {
      asked.push(d.message());
      void d.dismiss();
    });
    await card(page, 'b').getByRole('button', { name: 'Entfernen' }).click();
    await eventually(async () =>
      expect(asked).toEqual([
        'Konto „Beta GmbH" wirklich entfernen?\n\nDie Verbindung wird getrennt, der Gerätetoken gelöscht und der Eintrag verschwindet aus dem Finder. Auf dem Server bleibt alles unverändert.',
      ]),
    );
    expect(await calls(page)).toEqual([]);
    page.once('dialog', (d) => void d.accept());
    await card(page, 'b').getByRole('button', { name: 'Entfernen' }).click();
    await eventually(async () => expect(await commandNames(page)).toHaveLength(5));
    expect((await calls(page))[0]).toEqual({ command: 'remove_account', args: { id: 'b' } });
  });
});

describe('adding, pairing event and diagnostics', () => {
  test('adding opens the sign-in and waits for the pairing event to reload', async () => {
    const page = await open();
    await clearCalls(page);
    await page.getByRole('button', { name: '+ Konto hinzufügen' }).click();
    await eventually(async () => expect(await calls(page)).toEqual([{ command: 'add_account_login', args: {} }]));
    await emit(page, 'ovra://paired', 'dev-42');
    await eventually(async () => expect(await commandNames(page)).toEqual(['add_account_login', 'list_accounts']));

    // Once the screen is left, the event reaches nothing here.
    await go(page, 'Übersicht');
    await clearCalls(page);
    await emit(page, 'ovra://paired', 'dev-43');
    expect(await page.evaluate(() => window.__fake.listeners.size)).toBe(0);
    expect(await calls(page, 'list_accounts')).toEqual([]);
  });

  test('a failing add shows its text in the lower box', async () => {
    const page = await open({ add_account_login: { __error: 'Anmeldefenster blockiert' } });
    await page.getByRole('button', { name: '+ Konto hinzufügen' }).click();
    await eventually(async () => expect(await text(page.locator('[data-testid="accounts-add-error"]'))).toBe('Anmeldefenster blockiert'));
    expect(await page.locator('[data-testid="accounts-error"]').count()).toBe(0);
  });

  test('copying the diagnostics reads "Kopiert" for 3 s', async () => {
    const page = await open();
    const button = page.getByRole('button', { name: 'Diagnose kopieren' });
    await button.click();
    await eventually(async () => expect(await text(page.locator('.button-row .btn.ghost'))).toBe('Kopiert'));
    expect(await calls(page, 'copy_diagnostics')).toEqual([{ command: 'copy_diagnostics', args: {} }]);
    await advance(page, 2900);
    expect(await text(page.locator('.button-row .btn.ghost'))).toBe('Kopiert');
    await advance(page, 200);
    await eventually(async () => expect(await text(page.locator('.button-row .btn.ghost'))).toBe('Diagnose kopieren'));
  });

  test('a failing copy shows its text', async () => {
    const page = await open({ copy_diagnostics: { __error: 'Zwischenablage nicht verfügbar' } });
    await page.getByRole('button', { name: 'Diagnose kopieren' }).click();
    await eventually(async () => expect(await text(page.locator('[data-testid="accounts-add-error"]'))).toBe('Zwischenablage nicht verfügbar'));
  });
});
