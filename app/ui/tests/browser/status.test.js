import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import { MANAGED_SETTINGS, replies, status } from './fixtures.js';
import {
  advance,
  calls,
  clearCalls,
  commandNames,
  eventually,
  failWith,
  launchBrowser,
  openUi,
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
  await ui.page.locator('[data-testid="hero"]').waitFor();
  return ui.page;
}

const BANNERS = ['banner-auth', 'banner-conflicts', 'banner-offline', 'banner-guard', 'banner-queued', 'banner-grace'];
const ALERT = 'Schutz ausgelöst: 240 Löschungen in 60 s (38 % der Dateien, Grenze 50)';

describe('banners', () => {
  test.each([
    ['in sync', status(), [], 'in-sync'],
    ['offline', status({ offline: true }), ['banner-offline'], 'offline'],
    ['rejected token while offline', status({ auth_ok: false, offline: true, paused: true }), ['banner-auth'], 'rejected-token'],
    ['guard trip with queued deletes', status({}, { tripped_alert: ALERT, pending_deletes: 3 }), ['banner-guard'], 'guard-trip'],
    ['one queued delete', status({}, { pending_deletes: 1 }), ['banner-queued'], null],
    ['start-up grace', status({}, { in_initial_grace: true }), ['banner-grace'], null],
    ['conflicts', status({ open_conflicts: 2 }), ['banner-conflicts'], null],
  ])('%s', async (_, st, shown, shot) => {
    const page = await open({ get_status: st });
    for (const id of BANNERS) {
      expect(await page.locator(`[data-testid="${id}"]`).count(), id).toBe(shown.includes(id) ? 1 : 0);
    }
    if (shot) await screenshot(page, `status-${shot}`);
  });

  test('banner texts', async () => {
    const page = await open({
      get_status: status(
        { auth_ok: false, open_conflicts: 1 },
        { tripped_alert: ALERT, in_initial_grace: true },
      ),
    });
    const banner = (id) => text(page.locator(`[data-testid="${id}"]`));
    expect(await banner('banner-auth')).toBe(
      'Anmeldung abgelaufen. Sync ist pausiert. Bitte in den Einstellungen abmelden und erneut verbinden.',
    );
    expect((await banner('banner-conflicts')).replace(/\s+/g, ' ')).toMatch(/^1 Konflikt: Eine Datei wurde gleichzeitig lokal und auf dem Server geändert\. Beide Versionen wurden behalten — die Konfliktkopie liegt neben dem Original\./);
    // The lead appears once, in bold, even though the program's alert starts with it too.
    expect(await banner('banner-guard')).toBe(ALERT);
    expect(await text(page.locator('[data-testid="banner-guard"] strong'))).toBe('Schutz ausgelöst:');
    expect(await banner('banner-grace')).toBe(
      'Initiale Schutzphase aktiv — in den ersten 60 Sekunden nach Start werden keine Löschungen propagiert.',
    );
  });

  test.each([
    [1, '1 Löschung warten'],
    [4, '4 Löschungen warten'],
  ])('%d queued deletes', async (n, lead) => {
    const page = await open({ get_status: status({}, { pending_deletes: n }) });
    expect(await text(page.locator('[data-testid="banner-queued"]'))).toBe(
      `${lead} auf Sicherheitsprüfung (Soft-Delete-Fenster, 2 Minuten). Wenn die Dateien lokal nicht zurückkehren, werden sie danach auch in Zelto Connect entfernt.`,
    );
  });
});

describe('hero', () => {
  test.each([
    ['in sync', status(), 'Synchronisiert', 'Alles synchron', 'Zuletzt synchronisiert: vor 5 min', null],
    ['paused', status({ paused: true, pending_jobs: 3 }), 'Pausiert', 'Synchronisation pausiert', 'Zuletzt synchronisiert: vor 5 min', null],
    ['failing', status({ last_error: 'Server antwortet mit 503' }), 'Fehler', 'Fehler beim Synchronisieren', 'Server antwortet mit 503', null],
    ['first sync', status({ last_sync_at: null, last_poll_at: null }), 'Synchronisiert', 'Alles synchron', 'Wartet auf erste Synchronisation…', null],
    [
      'one upload running',
      status({ pending_jobs: 1, current_transfer: { name: 'Bericht.pdf', direction: 'up', done_bytes: 1536, total_bytes: 3072 } }),
      'Synchronisiere…',
      '1 Job werden synchronisiert',
      'Zuletzt synchronisiert: vor 5 min',
      '⬆ Bericht.pdf — 1.5 KB von 3.0 KB (50%)',
    ],
    [
      'a download of unknown size',
      status({ pending_jobs: 2, current_transfer: { name: 'Film.mkv', direction: 'down', done_bytes: 10, total_bytes: 0 } }),
      'Synchronisiere…',
      '2 Jobs werden synchronisiert',
      'Zuletzt synchronisiert: vor 5 min',
      '⬇ Film.mkv',
    ],
    [
      'a file fetched on demand, no job',
      status({ pending_jobs: 0, current_transfer: { name: 'Video.mp4', direction: 'down', done_bytes: 1024, total_bytes: 4096 } }),
      'Synchronisiere…',
      'Datei wird geladen',
      'Zuletzt synchronisiert: vor 5 min',
      '⬇ Video.mp4 — 1.0 KB von 4.0 KB (25%)',
    ],
    [
      'more done than total',
      status({ pending_jobs: 2, current_transfer: { name: 'a.bin', direction: 'down', done_bytes: 2048, total_bytes: 1024 } }),
      'Synchronisiere…',
      '2 Jobs werden synchronisiert',
      'Zuletzt synchronisiert: vor 5 min',
      '⬇ a.bin — 2.0 KB von 1.0 KB (100%)',
    ],
  ])('%s', async (name, st, pill, heading, line, transfer) => {
    const page = await open({ get_status: st });
    const hero = page.locator('[data-testid="hero"]');
    expect(await text(hero.locator('.pill'))).toBe(pill);
    expect(await text(hero.locator('.hero-heading'))).toBe(heading);
    expect(await text(hero.locator('[data-testid="status-line"]'))).toBe(line);
    const t = hero.locator('[data-testid="transfer"]');
    if (transfer === null) expect(await t.count()).toBe(0);
    else expect(await text(t)).toBe(transfer);
    if (name === 'one upload running') await screenshot(page, 'status-transfer');
  });

  test.each([
    [false, 'Pausieren', 'pause_sync'],
    [true, 'Fortsetzen', 'resume_sync'],
  ])('toggle while paused=%s calls its command, then refreshes', async (paused, label, command) => {
    const page = await open({ get_status: status({ paused }) });
    await clearCalls(page);
    await page.locator('.hero-actions button', { hasText: label }).click();
    await eventually(async () =>
      expect((await commandNames(page)).sort()).toEqual([command, 'get_activity_log', 'get_settings', 'get_status'].sort()),
    );
    expect((await commandNames(page))[0]).toBe(command);
  });

  test('a failing pause shows nothing and refreshes nothing', async () => {
    const page = await open({ pause_sync: { __error: 'kein Konto' } });
    await clearCalls(page);
    await page.locator('.hero-actions button', { hasText: 'Pausieren' }).click();
    await eventually(async () => expect(await commandNames(page)).toEqual(['pause_sync']));
    expect(await text(page.locator('[data-testid="hero"]'))).not.toContain('kein Konto');
  });

  test('both folder buttons open the sync folder', async () => {
    const page = await open();
    await clearCalls(page);
    await page.locator('.hero-actions button', { hasText: 'Ordner öffnen' }).click();
    await page.locator('[data-testid="sync-folder"] button', { hasText: 'Öffnen' }).click();
    await eventually(async () =>
      expect(await calls(page)).toEqual([
        { command: 'open_sync_folder', args: {} },
        { command: 'open_sync_folder', args: {} },
      ]),
    );
  });
});

describe('figures, folder and recent activity', () => {
  test('an unmanaged folder', async () => {
    const page = await open();
    const figures = await page.locator('.figure').allInnerTexts();
    expect(figures).toEqual([
      'ITEMS LOKAL\n1280\nSynchronisierte Dateien',
      'OFFENE JOBS\n0\nIn Warteschlange',
      'LETZTER SERVER-CHECK\nvor 42 s\nChange-Feed',
      'CURSOR\n4711\nLetzte Event-ID',
    ]);
    const folder = page.locator('[data-testid="sync-folder"]');
    expect(await text(folder.locator('.card-title'))).toBe('LOKALER SYNC-ORDNER');
    expect(await text(folder.locator('code'))).toBe('/home/anna/Zelto Connect');
    expect(await folder.locator('.small-note').count()).toBe(0);

    const recent = page.locator('[data-testid="recent-activity"]');
    expect(await text(recent.locator('.card-header .muted'))).toBe('Letzte 5');
    const rows = recent.locator('.job-row');
    expect(await rows.count()).toBe(5);
    expect(await text(rows.nth(0))).toBe('↑\nupload\npending');
    expect(await text(rows.nth(2))).toBe('•\nrefresh_folder\ndone');
    expect(await rows.nth(1).locator('.job-error').getAttribute('title')).toMatch(/^Netzwerkfehler: Zeitüberschreitung/);
    expect(await rows.nth(0).locator('.pill').getAttribute('class')).toContain('tone-info');
    expect(await rows.nth(1).locator('.pill').getAttribute('class')).toContain('tone-error');
    expect(await rows.nth(4).locator('.pill').getAttribute('class')).toContain('tone-warning');
  });

  test('a managed folder, pending jobs in amber, no poll yet, no activity', async () => {
    const page = await open({
      get_settings: MANAGED_SETTINGS,
      get_status: status({ pending_jobs: 3, last_poll_at: null, items_synced: 12 }),
      get_activity_log: [],
    });
    const figures = await page.locator('.figure').allInnerTexts();
    expect(figures[0]).toBe('DATEIEN\n12\nIn der Bibliothek');
    expect(figures[2]).toBe('LETZTER SERVER-CHECK\n—\nChange-Feed');
    expect(await page.locator('.figure-value.text-warning').count()).toBe(1);
    const folder = page.locator('[data-testid="sync-folder"]');
    expect(await text(folder.locator('.card-title'))).toBe('DEINE DATEIEN');
    expect(await text(folder.locator('.small-note'))).toBe(
      'Verwaltet von macOS und im Finder unter Orte erreichbar. Dateien werden erst beim Öffnen geladen, belegen also keinen Speicher, solange du sie nicht brauchst.',
    );
    const recent = page.locator('[data-testid="recent-activity"]');
    expect(await text(recent.locator('.card-header .muted'))).toBe('Letzte 0');
    expect(await text(recent.locator('p.muted'))).toBe('Noch keine Sync-Aktivität.');
    await screenshot(page, 'status-managed');
  });
});

describe('conflicts', () => {
  test('open, settle one, close', async () => {
    const page = await open({ get_status: status({ open_conflicts: 2 }) });
    const toggle = page.locator('[data-testid="banner-conflicts"] button');
    expect(await text(toggle)).toBe('Anzeigen');
    await toggle.click();
    const list = page.locator('[data-testid="conflict-list"]');
    await list.waitFor();
    expect(await text(toggle)).toBe('Ausblenden');
    expect(await list.locator('.list-row').allInnerTexts()).toEqual([
      'Angebot.docx\n(vor 2 min)\nErledigt',
      'Budget.xlsx\n(irgendwann)\nErledigt',
    ]);
    await screenshot(page, 'status-conflicts');

    await clearCalls(page);
    await setReply(page, 'list_conflicts', [{ id: 4, name: 'Budget.xlsx', created_at: 'irgendwann' }]);
    await list.locator('.list-row', { hasText: 'Angebot.docx' }).locator('button').click();
    await eventually(async () => expect((await commandNames(page)).length).toBe(5));
    const seq = await calls(page);
    expect(seq.slice(0, 2)).toEqual([
      { command: 'dismiss_conflict', args: { id: 3 } },
      { command: 'list_conflicts', args: {} },
    ]);
    expect(seq.slice(2).map((c) => c.command).sort()).toEqual(['get_activity_log', 'get_settings', 'get_status']);
    await eventually(async () => expect(await list.locator('.list-row').count()).toBe(1));

    await clearCalls(page);
    await toggle.click();
    expect(await list.count()).toBe(0);
    expect(await calls(page)).toEqual([]);
  });

  test('a failing list keeps it closed; a failing dismissal stops the sequence', async () => {
    const page = await open({ get_status: status({ open_conflicts: 2 }), list_conflicts: { __error: 'weg' } });
    const toggle = page.locator('[data-testid="banner-conflicts"] button');
    await toggle.click();
    await eventually(async () => expect((await calls(page, 'list_conflicts')).length).toBe(1));
    expect(await text(toggle)).toBe('Anzeigen');
    expect(await page.locator('[data-testid="conflict-list"]').count()).toBe(0);

    await setReply(page, 'list_conflicts', replies().list_conflicts);
    await failWith(page, 'dismiss_conflict', 'nicht gefunden');
    await toggle.click();
    await page.locator('[data-testid="conflict-list"]').waitFor();
    await clearCalls(page);
    await page.locator('[data-testid="conflict-list"] button').first().click();
    await eventually(async () => expect(await commandNames(page)).toEqual(['dismiss_conflict']));
  });
});

describe('large-folder decisions', () => {
  test.each([
    ['Synchronisieren', 'sync'],
    ['Ausschließen', 'exclude'],
  ])('%s decides %s, reloads the list and refreshes', async (label, decision) => {
    const page = await open({ get_status: status({ pending_folder_decisions: 1 }) });
    const card = page.locator('[data-testid="decisions"]');
    await card.waitFor();
    expect(await text(card.locator('.list-row'))).toBe(`Videos\n(700 MB)\nSynchronisieren\nAusschließen`);
    expect(await text(card.locator('p.muted'))).toBe(
      'Diese Ordner sind neu in der Bibliothek und überschreiten die Größenschwelle. Erst nach Bestätigung werden sie heruntergeladen.',
    );
    if (decision === 'sync') await screenshot(page, 'status-decisions');
    await clearCalls(page);
    await setReply(page, 'list_folder_decisions', []);
    await card.locator('button', { hasText: label }).click();
    await eventually(async () => expect((await commandNames(page)).length).toBe(5));
    const seq = await calls(page);
    expect(seq.slice(0, 2)).toEqual([
      { command: 'decide_folder', args: { folderUlid: '01HFOLDERVIDEO', decision } },
      { command: 'list_folder_decisions', args: {} },
    ]);
    await card.waitFor({ state: 'detached' });
  });

  test('the list loads when the count changes, not on every poll', async () => {
    const page = await open();
    expect(await calls(page, 'list_folder_decisions')).toEqual([]);
    await setReply(page, 'get_status', status({ pending_folder_decisions: 2 }));
    await advance(page, 3000);
    await page.locator('[data-testid="decisions"]').waitFor();
    await advance(page, 3000);
    await advance(page, 3000);
    await eventually(async () => expect((await calls(page, 'get_status')).length).toBe(4));
    expect((await calls(page, 'list_folder_decisions')).length).toBe(1);
    await setReply(page, 'get_status', status({ pending_folder_decisions: 0 }));
    await advance(page, 3000);
    await page.locator('[data-testid="decisions"]').waitFor({ state: 'detached' });
    expect((await calls(page, 'list_folder_decisions')).length).toBe(1);
  });

  test('a failing automatic load hides the card', async () => {
    const page = await open({ get_status: status({ pending_folder_decisions: 1 }), list_folder_decisions: { __error: 'x' } });
    await eventually(async () => expect((await calls(page, 'list_folder_decisions')).length).toBe(1));
    expect(await page.locator('[data-testid="decisions"]').count()).toBe(0);
  });
});
