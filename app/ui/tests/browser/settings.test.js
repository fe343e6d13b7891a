import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import { MANAGED_SETTINGS, replies, SETTINGS } from './fixtures.js';
import {
  advance,
  calls,
  clearCalls,
  commandNames,
  eventually,
  go,
  hold,
  launchBrowser,
  openUi,
  release,
  screenshot,
  setReply,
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
  await go(page, 'Einstellungen');
  await page.locator('[data-testid="card-connection"]').waitFor();
  return page;
}

const flat = async (locator) => (await locator.innerText()).replace(/\s+/g, ' ').trim();
const card = (page, id) => page.locator(`[data-testid="card-${id}"]`);
const REFRESH = ['get_activity_log', 'get_settings', 'get_status'];

describe('what the screen shows', () => {
  test('an unmanaged folder on linux', async () => {
    const page = await open();
    await card(page, 'integration').waitFor();
    expect(await flat(card(page, 'connection'))).toBe(
      'VERBINDUNG Status Verbunden Server https://acme.zelto.example Im Browser öffnen ↗ Abmelden Trennt diesen Rechner vom Zelto-Connect-Account. Lokale Dateien bleiben erhalten.',
    );
    expect(await flat(card(page, 'sync'))).toBe(
      'SYNCHRONISATION Lokaler Ordner /home/anna/Zelto Connect Im Dateimanager zeigen ↗ Polling-Intervall 60 s Hinweis: Der Sync-Ordner lässt sich pro Konto unter Konten neu anlegen. Granulare Mappings (eigene Folder → eigene Pfade) kommen in v0.2.',
    );
    expect(await flat(card(page, 'integration'))).toBe(
      'DATEIMANAGER-INTEGRATION Ist die Integration aktiv, erscheint Zelto Connect Norquill im Dateimanager. Nicht eingebunden Im Dateimanager einbinden Entfernen',
    );
    expect(await flat(card(page, 'support'))).toBe(
      'SUPPORT Erstellt ein ZIP mit Diagnose-Übersicht und den Log-Dateien der letzten Tage für den Support. Vor dem Weitergeben prüfen — es kann Dateinamen und Serverpfade enthalten. Debug-Archiv erstellen',
    );
    expect(await flat(card(page, 'danger'))).toBe(
      'GEFAHRENZONE Setzt alles zurück: Token, lokale Sync-Metadaten und Datenbank werden gelöscht. Die Dateien im Sync-Ordner bleiben unberührt. Werkseinstellungen zurücksetzen',
    );
    expect(await calls(page, 'fileprovider_status')).toHaveLength(1);
    await screenshot(page, 'settings');
  });

  test('a managed folder', async () => {
    const page = await open({ get_settings: MANAGED_SETTINGS, fileprovider_status: { kind: 'cloudfiles', registered: true, supported: true } });
    await card(page, 'integration').waitFor();
    expect(await flat(card(page, 'connection'))).toContain(
      'Trennt diesen Rechner vom Zelto-Connect-Account. Der Eintrag verschwindet aus dem Finder, auf dem Server bleibt alles unverändert.',
    );
    expect(await flat(card(page, 'sync'))).toMatch(/^SYNCHRONISATION Speicherort \/home\/anna\/Zelto Connect .* macOS/);
    expect(await flat(card(page, 'integration'))).toContain('Eingebunden Im Dateimanager einbinden');
    expect(await flat(card(page, 'danger'))).toContain(
      'gelöscht. Der Eintrag verschwindet aus dem Finder; auf dem Server bleibt alles unverändert.',
    );
    await screenshot(page, 'settings-managed');
  });

  test.each([
    ['unsupported', { kind: 'cloudfiles', registered: false, supported: false }],
    ['failing', { __error: 'kaputt' }],
  ])('an %s provider status hides the integration card', async (_, reply) => {
    const page = await open({ fileprovider_status: reply });
    await eventually(async () => expect(await calls(page, 'fileprovider_status')).toHaveLength(1));
    await card(page, 'danger').waitFor();
    expect(await card(page, 'integration').count()).toBe(0);
  });
});

describe('links', () => {
  test.each([
    ['https://acme.zelto.example', 'https://acme.zelto.example'],
    ['https://acme.zelto.example:8443/api/v2/', 'https://acme.zelto.example:8443'],
    ['http://127.0.0.1:8787', 'http://127.0.0.1:8787'],
    // Anything that is no http(s) address never reaches the browser opener.
    ['acme intern', null],
    ['javascript:alert(1)', null],
    ['file:///etc/passwd', null],
  ])('"Im Browser öffnen" for %s', async (url, opened) => {
    const page = await open({ get_settings: { ...SETTINGS, api_base_url: url } });
    const link = card(page, 'connection').getByRole('button', { name: 'Im Browser öffnen ↗' });
    await clearCalls(page);
    if (opened === null) {
      expect(await link.isDisabled()).toBe(true);
      await link.click({ force: true });
      await advance(page, 10);
      expect(await calls(page, 'open_external')).toEqual([]);
    } else {
      await link.click();
      await eventually(async () => expect(await calls(page)).toEqual([{ command: 'open_external', args: { url: opened } }]));
    }
  });

  test('"Im Dateimanager zeigen" opens the sync folder', async () => {
    const page = await open();
    await clearCalls(page);
    await card(page, 'sync').getByRole('button', { name: 'Im Dateimanager zeigen ↗' }).click();
    await eventually(async () => expect(await calls(page)).toEqual([{ command: 'open_sync_folder', args: {} }]));
  });
});

describe('file-manager integration', () => {
  test('register shows the reply and reads the status again', async () => {
    const page = await open();
    const integration = card(page, 'integration');
    await integration.waitFor();
    await hold(page, 'fileprovider_register');
    await clearCalls(page);
    await integration.getByRole('button', { name: 'Im Dateimanager einbinden' }).click();
    const busy = integration.locator('.btn.primary');
    await eventually(async () => expect(await text(busy)).toBe('…'));
    expect(await busy.isDisabled()).toBe(true);
    expect(await integration.getByRole('button', { name: 'Entfernen' }).isDisabled()).toBe(true);
    await setReply(page, 'fileprovider_status', { kind: 'cloudfiles', registered: true, supported: true });
    await release(page, 'fileprovider_register');
    await eventually(async () => expect(await text(integration.locator('[data-testid="provider-message"]'))).toBe('registered: ZeltoConnectDesktop sync root'));
    await eventually(async () => expect(await text(integration.locator('.pill'))).toBe('Eingebunden'));
    expect(await commandNames(page)).toEqual(['fileprovider_register', 'fileprovider_status']);
    expect(await text(busy)).toBe('Im Dateimanager einbinden');
  });

  test('a failing removal shows "Fehler: " and its text', async () => {
    const page = await open({ fileprovider_remove: { __error: 'unregister: Zugriff verweigert' } });
    const integration = card(page, 'integration');
    await integration.waitFor();
    await clearCalls(page);
    await integration.getByRole('button', { name: 'Entfernen' }).click();
    await eventually(async () => expect(await text(integration.locator('[data-testid="provider-message"]'))).toBe('Fehler: unregister: Zugriff verweigert'));
    expect(await commandNames(page)).toEqual(['fileprovider_remove']);
  });
});

describe('support, reset and logout', () => {
  test.each([
    [null, 'Gespeichert unter: /home/anna/.local/share/de.quorvane.zelto-connect-desktop/debug-20260310-120000.zip'],
    [{ __error: 'Log-Ordner nicht lesbar' }, 'Log-Ordner nicht lesbar'],
  ])('debug archive %#', async (reply, message) => {
    const page = await open(reply ? { create_debug_archive: reply } : {});
    const support = card(page, 'support');
    await hold(page, 'create_debug_archive');
    await support.getByRole('button', { name: 'Debug-Archiv erstellen' }).click();
    await eventually(async () => expect(await text(support.locator('button'))).toBe('Erstelle Archiv…'));
    expect(await support.locator('button').isDisabled()).toBe(true);
    await release(page, 'create_debug_archive');
    await eventually(async () => expect(await text(support.locator('[data-testid="archive-message"]'))).toBe(message));
    expect(await calls(page, 'create_debug_archive')).toEqual([{ command: 'create_debug_archive', args: {} }]);
  });

  test('factory reset needs two clicks within 4 s', async () => {
    const page = await open();
    const button = card(page, 'danger').locator('button');
    await clearCalls(page);
    await button.click();
    await eventually(async () => expect(await text(button)).toBe('Wirklich? Nochmal klicken zum Bestätigen.'));
    await advance(page, 5000);
    await eventually(async () => expect(await text(button)).toBe('Werkseinstellungen zurücksetzen'));
    // After the confirmation ran out, a click only arms it again.
    await button.click();
    await eventually(async () => expect(await text(button)).toBe('Wirklich? Nochmal klicken zum Bestätigen.'));
    expect(await calls(page, 'factory_reset')).toEqual([]);
    await advance(page, 3000);
    await hold(page, 'factory_reset');
    await clearCalls(page);
    await button.click();
    await eventually(async () => expect(await text(button)).toBe('Setze zurück…'));
    expect(await button.isDisabled()).toBe(true);
    await release(page, 'factory_reset');
    await eventually(async () => expect(await text(button)).toBe('Werkseinstellungen zurücksetzen'));
    const names = await commandNames(page);
    expect(names[0]).toBe('factory_reset');
    expect(names.slice(1).sort()).toEqual(REFRESH);
    // The earlier 4-s timer of the second arming no longer matters.
    await advance(page, 2000);
    expect(await text(button)).toBe('Werkseinstellungen zurücksetzen');
  });

  test.each([
    ['succeeds', null],
    ['fails silently', { __error: 'Token nicht löschbar' }],
  ])('logout %s and refreshes', async (_, reply) => {
    const page = await open(reply ? { logout: reply } : {});
    const button = card(page, 'connection').getByRole('button', { name: 'Abmelden' });
    await hold(page, 'logout');
    await clearCalls(page);
    await button.click();
    const busy = card(page, 'connection').locator('.btn.ghost');
    await eventually(async () => expect(await text(busy)).toBe('Wird abgemeldet…'));
    expect(await busy.isDisabled()).toBe(true);
    await release(page, 'logout');
    await eventually(async () => expect(await text(busy)).toBe('Abmelden'));
    const names = await commandNames(page);
    expect(names[0]).toBe('logout');
    expect(names.slice(1).sort()).toEqual(REFRESH);
    expect(await flat(page.locator('[data-testid="settings-screen"]'))).not.toContain('Token nicht löschbar');
  });
});
