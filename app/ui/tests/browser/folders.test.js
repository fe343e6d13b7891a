import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import { MANAGED_SETTINGS, MAPPINGS, replies } from './fixtures.js';
import {
  calls,
  clearCalls,
  commandNames,
  eventually,
  failWith,
  go,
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
  const { page } = ui;
  await page.locator('.sidebar').waitFor();
  await go(page, 'Ordner');
  await page.locator('.mapping').first().or(page.locator('[data-testid="folders-screen"] .mapping-list p')).waitFor();
  await page.locator('[data-testid="folders-screen"] .mapping-list >> text=Lade…').waitFor({ state: 'detached' });
  return page;
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const row = (page, id) => page.locator(`.mapping[data-mapping-id="${id}"]`);
const flat = async (locator) => (await locator.innerText()).replace(/\s+/g, ' ').trim();
const upserts = async (page) => (await calls(page, 'upsert_mapping')).map((c) => c.args.mapping);

describe('list', () => {
  test('rows, labels and pills of an unmanaged folder', async () => {
    const page = await open();
    const screen = page.locator('[data-testid="folders-screen"]');
    expect(await text(screen.locator('.card-title'))).toBe('SYNC-PFADE');
    expect(await text(screen.locator('.card-header button'))).toBe('+ Ordner hinzufügen');
    expect(await text(screen.locator('> p.muted'))).toContain('wohin auf deinem Rechner synchronisiert');
    expect(await flat(row(page, 'default').locator('.mapping-body'))).toBe('Alle Dateien → /home/anna/Zelto Connect 2 Ausschlüsse');
    expect(await flat(row(page, 'm-2').locator('.mapping-body'))).toBe('Ordner 01HZX8… → /home/anna/Projekte nur diese Ebene deaktiviert');
    expect(await row(page, 'm-2').locator('.mapping-body.disabled').count()).toBe(1);
    expect(await row(page, 'default').locator('.mapping-icon svg circle').count()).toBe(1);
    expect(await row(page, 'default').locator('button', { hasText: 'Entfernen' }).count()).toBe(0);
    expect(await row(page, 'm-2').locator('button', { hasText: 'Entfernen' }).count()).toBe(1);
    const sw = (id) => row(page, id).locator('[role="switch"]');
    expect([await sw('default').getAttribute('aria-checked'), await sw('default').getAttribute('title')]).toEqual(['true', 'Deaktivieren']);
    expect([await sw('m-2').getAttribute('aria-checked'), await sw('m-2').getAttribute('title')]).toEqual(['false', 'Aktivieren']);
    expect(await calls(page, 'list_mappings')).toHaveLength(1);
    expect(await calls(page, 'list_remote_folders')).toHaveLength(1);
    await screenshot(page, 'folders');
  });

  test('a managed folder shows no local paths', async () => {
    const page = await open({ get_settings: MANAGED_SETTINGS, list_mappings: [] });
    const screen = page.locator('[data-testid="folders-screen"]');
    expect(await text(screen.locator('.card-title'))).toBe('SICHTBARE ORDNER');
    expect(await text(screen.locator('.mapping-list'))).toBe('Noch keine Auswahl getroffen.');
    expect(await text(screen.locator('> p.muted'))).toContain('im Dateimanager erscheinen');
  });

  test.each([
    ['empty', { list_mappings: [] }, null],
    ['failing', { list_mappings: { __error: 'Einstellungen nicht lesbar' } }, 'Einstellungen nicht lesbar'],
  ])('%s list', async (_, patch, errorText) => {
    const page = await open(patch);
    expect(await text(page.locator('.mapping-list'))).toBe('Noch keine Sync-Pfade konfiguriert.');
    const error = page.locator('[data-testid="folders-error"]');
    if (errorText) expect(await text(error)).toBe(errorText);
    else expect(await error.count()).toBe(0);
  });
});

describe('adding', () => {
  test('pick a remote folder in the tree and a local folder, then save', async () => {
    const page = await open();
    await page.getByRole('button', { name: '+ Ordner hinzufügen' }).click();
    const panel = page.locator('[data-testid="add-panel"]');
    const save = panel.getByRole('button', { name: 'Sync-Pfad speichern' });
    expect(await page.locator('.card-header button').innerText()).toBe('× Abbrechen');
    expect(await panel.locator('.tree-name').allInnerTexts()).toEqual(['Archiv', 'Projekte', 'Temp']);
    expect(await panel.locator('.tree-caret').count()).toBe(1);
    expect(await save.isDisabled()).toBe(true);

    // Selecting does not expand; the caret does, and siblings sort with German collation.
    await panel.locator('.tree-label', { hasText: 'Projekte' }).click();
    expect(await text(panel.locator('.field').first().locator('.small-note'))).toBe('Ausgewählt: Projekte');
    expect(await panel.locator('.tree-name').count()).toBe(3);
    const caret = panel.locator('.tree-caret');
    expect(await caret.getAttribute('aria-label')).toBe('Aufklappen');
    await caret.click();
    expect(await caret.getAttribute('aria-label')).toBe('Einklappen');
    expect(await panel.locator('.tree-children .tree-name').allInnerTexts()).toEqual(['Apfel', 'Äpfel', 'Zeta']);
    await panel.locator('.tree-label', { hasText: 'Äpfel' }).click();
    expect(await panel.locator('.tree-row.selected .tree-name').innerText()).toBe('Äpfel');
    expect(await save.isDisabled()).toBe(true);

    expect(await text(panel.locator('.path-row'))).toBe('Kein Ordner gewählt\nWählen…');
    await panel.getByRole('button', { name: 'Wählen…' }).click();
    await eventually(async () => expect(await text(panel.locator('.path-row'))).toBe('/home/anna/Projekte/Neu\nÄndern'));
    expect(await calls(page, 'plugin:dialog|open')).toEqual([
      {
        command: 'plugin:dialog|open',
        args: { options: { directory: true, multiple: false, title: 'Lokaler Ordner für dieses Mapping' } },
      },
    ]);
    // A cancelled dialog keeps the path chosen before.
    await setReply(page, 'plugin:dialog|open', null);
    await panel.getByRole('button', { name: 'Ändern' }).click();
    await eventually(async () => expect(await calls(page, 'plugin:dialog|open')).toHaveLength(2));
    expect(await text(panel.locator('.path-row code'))).toBe('/home/anna/Projekte/Neu');

    await panel.getByLabel('Unterordner einschließen').uncheck();
    await screenshot(page, 'folders-add');
    await clearCalls(page);
    await save.click();
    await panel.waitFor({ state: 'detached' });
    const [mapping] = await upserts(page);
    expect(mapping.id).toMatch(UUID);
    expect({ ...mapping, id: 'x' }).toEqual({
      id: 'x',
      folder_id: '01HAEPF',
      folder_display_path: 'Projekte/Äpfel',
      local_path: '/home/anna/Projekte/Neu',
      include_subfolders: false,
      enabled: true,
      excluded_folder_ids: [],
      excluded_local_paths: [],
    });
    await eventually(async () => expect(await commandNames(page)).toEqual(['upsert_mapping', 'list_mappings', 'list_remote_folders']));

    // The next panel starts empty with the box ticked again.
    await page.getByRole('button', { name: '+ Ordner hinzufügen' }).click();
    expect(await panel.locator('.tree-row.selected').count()).toBe(0);
    expect(await panel.getByLabel('Unterordner einschließen').isChecked()).toBe(true);
  });

  test('closing the panel keeps its choices; a failing save keeps the panel and shows the error', async () => {
    const page = await open({ upsert_mapping: { __error: 'Pfad liegt außerhalb des Benutzerordners' } });
    const toggle = page.locator('.card-header button');
    await toggle.click();
    const panel = page.locator('[data-testid="add-panel"]');
    await panel.locator('.tree-label', { hasText: 'Temp' }).click();
    await panel.getByRole('button', { name: 'Wählen…' }).click();
    await panel.locator('.path-row code').waitFor();
    await toggle.click();
    await toggle.click();
    expect(await text(panel.locator('.tree-row.selected .tree-name'))).toBe('Temp');
    expect(await text(panel.locator('.path-row code'))).toBe('/home/anna/Projekte/Neu');
    await panel.getByRole('button', { name: 'Sync-Pfad speichern' }).click();
    await eventually(async () =>
      expect(await text(page.locator('[data-testid="folders-error"]'))).toBe('Pfad liegt außerhalb des Benutzerordners'),
    );
    expect(await panel.isVisible()).toBe(true);
    expect(await text(panel.getByRole('button', { name: 'Sync-Pfad speichern' }))).toBe('Sync-Pfad speichern');
  });

  test('managed: no local path, saving needs only a folder', async () => {
    const page = await open({ get_settings: MANAGED_SETTINGS });
    await page.getByRole('button', { name: '+ Ordner hinzufügen' }).click();
    const panel = page.locator('[data-testid="add-panel"]');
    expect(await panel.getByText('Lokaler Pfad').count()).toBe(0);
    const save = panel.getByRole('button', { name: 'Ordner aufnehmen' });
    expect(await save.isDisabled()).toBe(true);
    await panel.locator('.tree-label', { hasText: 'Archiv' }).click();
    await clearCalls(page);
    await save.click();
    await panel.waitFor({ state: 'detached' });
    const [mapping] = await upserts(page);
    expect(mapping).toMatchObject({ folder_id: '01HARCHIV', folder_display_path: 'Archiv', local_path: '', include_subfolders: true });
    expect(await flat(row(page, 'default').locator('.mapping-body'))).toBe('Alle Dateien 2 Ausschlüsse');
  });

  test('no remote folders to pick', async () => {
    const page = await open({ list_remote_folders: { __error: 'not paired' } });
    await page.getByRole('button', { name: '+ Ordner hinzufügen' }).click();
    expect(await text(page.locator('[data-testid="add-panel"] .empty-box'))).toBe('Keine Ordner abrufbar.');
    await row(page, 'default').getByRole('button', { name: 'Bearbeiten' }).click();
    expect(await text(page.locator('[data-testid="mapping-editor"] .empty-box'))).toBe('Keine Ordner abrufbar.');
  });
});

describe('changing a mapping', () => {
  test('the switch sends the whole mapping with enabled inverted, then reloads', async () => {
    const page = await open();
    await clearCalls(page);
    await row(page, 'm-2').locator('[role="switch"]').click();
    await eventually(async () => expect(await commandNames(page)).toEqual(['upsert_mapping', 'list_mappings', 'list_remote_folders']));
    expect(await upserts(page)).toEqual([{ ...MAPPINGS[1], enabled: true }]);
  });

  test('a failing switch reloads nothing', async () => {
    const page = await open({ upsert_mapping: { __error: 'x' } });
    await clearCalls(page);
    await row(page, 'default').locator('[role="switch"]').click();
    await eventually(async () => expect(await commandNames(page)).toEqual(['upsert_mapping']));
    expect(await page.locator('[data-testid="folders-error"]').count()).toBe(0);
  });

  test.each([
    [false, 'Diesen Sync-Pfad wirklich entfernen?\n\nLokale Dateien bleiben erhalten — synchronisiert wird dieser Pfad jedoch nicht mehr.'],
    [true, 'Diesen Ordner wirklich ausblenden?\n\nAuf dem Server bleibt alles unverändert — er erscheint nur nicht mehr im Finder.'],
  ])('removal asks first (managed=%s); cancel calls nothing, OK removes', async (managed, question) => {
    const page = await open(managed ? { get_settings: MANAGED_SETTINGS } : {});
    await clearCalls(page);
    const asked = [];
    page.once('dialog', (d) => {
      asked.push([d.type(), d.message()]);
      void d.dismiss();
    });
    await row(page, 'm-2').getByRole('button', { name: 'Entfernen' }).click();
    await eventually(async () => expect(asked).toEqual([['confirm', question]]));
    expect(await calls(page)).toEqual([]);
    page.once('dialog', (d) => void d.accept());
    await row(page, 'm-2').getByRole('button', { name: 'Entfernen' }).click();
    await eventually(async () => expect(await commandNames(page)).toEqual(['remove_mapping', 'list_mappings', 'list_remote_folders']));
    expect((await calls(page, 'remove_mapping'))[0].args).toEqual({ id: 'm-2' });
  });

  test('a failing removal shows its text', async () => {
    const page = await open({ remove_mapping: { __error: 'Mapping nicht gefunden' } });
    page.once('dialog', (d) => void d.accept());
    await row(page, 'm-2').getByRole('button', { name: 'Entfernen' }).click();
    await eventually(async () => expect(await text(page.locator('[data-testid="folders-error"]'))).toBe('Mapping nicht gefunden'));
  });

  test('editor: remote exclusions toggle in order, local exclusions trimmed, one editor at a time', async () => {
    const page = await open();
    await row(page, 'default').getByRole('button', { name: 'Bearbeiten' }).click();
    const editor = row(page, 'default').locator('[data-testid="mapping-editor"]');
    expect(await text(row(page, 'default').getByRole('button', { name: 'Schließen' }))).toBe('Schließen');
    const line = (id) => editor.locator(`.exclude-line[data-folder-id="${id}"]`);
    expect(await editor.locator('.exclude-line').allInnerTexts()).toEqual([
      '📁 Projekte',
      '📁 Zeta',
      '📁 Äpfel',
      '📁 Apfel',
      '📁 Archiv\nausgeschlossen',
      '📁 Temp\nausgeschlossen',
    ]);
    expect(await line('01HZETA').locator('span').first().evaluate((e) => e.style.paddingLeft)).toBe('14px');
    expect(await line('01HARCHIV').locator('input').isChecked()).toBe(true);
    expect(await text(editor.locator('p.small-note').nth(1))).toBe(
      'Pfade relativ zu /home/anna/Zelto Connect, die nicht mit dem Server abgeglichen werden (z.B. scratch, .DS_Store, privat).',
    );
    await screenshot(page, 'folders-editor');

    await clearCalls(page);
    await line('01HPROJ').locator('input').click();
    await eventually(async () => expect(await upserts(page)).toHaveLength(1));
    await line('01HARCHIV').locator('input').click();
    await eventually(async () => expect(await upserts(page)).toHaveLength(2));
    const [add, drop] = await upserts(page);
    expect(add).toEqual({ ...MAPPINGS[0], excluded_folder_ids: ['01HARCHIV', '01HTMP', '01HPROJ'] });
    expect(drop).toEqual({ ...MAPPINGS[0], excluded_folder_ids: ['01HTMP'] });

    const input = editor.getByPlaceholder('z.B. .DS_Store oder Projekte/Privat');
    const addButton = editor.getByRole('button', { name: 'Hinzufügen', exact: true });
    await input.fill('   ');
    expect(await addButton.isDisabled()).toBe(true);
    await input.press('Enter');
    await clearCalls(page);
    await input.fill('  privat  ');
    await input.press('Enter');
    await eventually(async () => expect(await input.inputValue()).toBe(''));
    await editor.locator('.list-row', { hasText: 'scratch' }).getByRole('button', { name: 'Entfernen' }).click();
    await eventually(async () => expect(await upserts(page)).toHaveLength(2));
    const [addLocal, dropLocal] = await upserts(page);
    expect(addLocal.excluded_local_paths).toEqual(['scratch', 'privat']);
    expect(dropLocal.excluded_local_paths).toEqual([]);
    expect(dropLocal.excluded_folder_ids).toEqual(['01HARCHIV', '01HTMP']);

    await row(page, 'm-2').getByRole('button', { name: 'Bearbeiten' }).click();
    expect(await page.locator('[data-testid="mapping-editor"]').count()).toBe(1);
    expect(await row(page, 'm-2').locator('[data-testid="mapping-editor"]').count()).toBe(1);
  });

  test('a failing local exclusion keeps the typed text', async () => {
    const page = await open({ upsert_mapping: { __error: 'x' } });
    await row(page, 'default').getByRole('button', { name: 'Bearbeiten' }).click();
    const input = page.getByPlaceholder('z.B. .DS_Store oder Projekte/Privat');
    await input.fill('scratch2');
    await clearCalls(page);
    await page.getByRole('button', { name: 'Hinzufügen', exact: true }).click();
    await eventually(async () => expect(await commandNames(page)).toEqual(['upsert_mapping']));
    expect(await input.inputValue()).toBe('scratch2');
  });
});
