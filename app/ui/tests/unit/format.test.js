import { describe, expect, test } from 'vitest';
import {
  accountState,
  conflictLead,
  deriveSyncState,
  errorText,
  formatBytes,
  formatRelativeTime,
  groupFolders,
  hostOf,
  httpOriginOf,
  jobKind,
  jobStateTone,
  mappingLabel,
  originOf,
  queuedDeletesLead,
  ROOT_GROUP,
  syncHeading,
  toggleExcluded,
  transferPercent,
  uuidV4,
} from '../../src/format.js';

const base = { last_error: null, paused: false, pending_jobs: 0 };

describe('deriveSyncState', () => {
  test.each([
    ['no status', null, 'idle'],
    ['error beats paused', { ...base, last_error: 'kaputt', paused: true, pending_jobs: 3 }, 'error'],
    ['paused beats pending jobs', { ...base, paused: true, pending_jobs: 3 }, 'paused'],
    ['empty error text is no error', { ...base, last_error: '', pending_jobs: 1 }, 'syncing'],
    ['pending jobs', { ...base, pending_jobs: 2 }, 'syncing'],
    ['a transfer with no job', { ...base, current_transfer: { name: 'a', direction: 'down' } }, 'syncing'],
    ['paused beats a transfer', { ...base, paused: true, current_transfer: { name: 'a' } }, 'paused'],
    ['error beats a transfer', { ...base, last_error: 'voll', current_transfer: { name: 'a' } }, 'error'],
    ['no transfer is null', { ...base, current_transfer: null }, 'ok'],
    ['nothing to do', base, 'ok'],
  ])('%s', (_, status, expected) => {
    expect(deriveSyncState(status)).toBe(expected);
  });
});

describe('formatRelativeTime', () => {
  const now = Date.parse('2026-03-10T12:00:00Z');
  const ago = (s) => new Date(now - s * 1000).toISOString();
  test.each([
    ['empty', '', null],
    ['null', null, null],
    ['no date', 'gestern irgendwann', null],
    ['3 s in the future', ago(-3), 'gerade eben'],
    ['4.9 s ago', ago(4.9), 'gerade eben'],
    ['5 s ago', ago(5), 'vor 5 s'],
    ['59.5 s rounds up', ago(59.5), 'vor 60 s'],
    ['60 s', ago(60), 'vor 1 min'],
    ['3599 s', ago(3599), 'vor 60 min'],
    ['3600 s', ago(3600), 'vor 1 h'],
    ['86399 s', ago(86399), 'vor 24 h'],
    ['the Z form of the status reply', '2026-03-10T11:59:30Z', 'vor 30 s'],
    ['the +00:00 form', '2026-03-10T11:58:00+00:00', 'vor 2 min'],
  ])('%s', (_, text, expected) => {
    expect(formatRelativeTime(text, now)).toBe(expected);
  });

  test('a day or more shows the German short date and time', () => {
    const text = formatRelativeTime('2026-03-08T09:05:00Z', now);
    // The time zone is the runner's; the shape is the German one either way.
    expect(text).toMatch(/^\d{2}\.\d{2}\.\d{2}, \d{2}:\d{2}$/);
    if (Intl.DateTimeFormat().resolvedOptions().timeZone === 'UTC') expect(text).toBe('08.03.26, 09:05');
  });
});

describe('formatBytes', () => {
  test.each([
    [undefined, '0 B'],
    [0, '0 B'],
    [-5, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [102400, '100 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [5 * 1024 ** 3, '5.0 GB'],
    [2 ** 50, '1024 TB'],
  ])('%s → %s', (n, expected) => {
    expect(formatBytes(n)).toBe(expected);
  });
});

describe('hostOf, originOf and the browser origin', () => {
  test.each([
    // input, hostOf, originOf, httpOriginOf
    ['https://acme.zelto.example/api/v2', 'acme.zelto.example', 'https://acme.zelto.example', 'https://acme.zelto.example'],
    ['http://127.0.0.1:8787/', '127.0.0.1:8787', 'http://127.0.0.1:8787', 'http://127.0.0.1:8787'],
    ['https://user:pw@host.example:8443/x?y#z', 'host.example:8443', 'https://host.example:8443', 'https://host.example:8443'],
    ['not a url', 'not a url', 'not a url', null],
    ['', '', '', null],
    ['javascript:alert(1)', '', 'javascript://', null],
    ['file:///etc/passwd', '', 'file://', null],
    ['ftp://files.example/pub', 'files.example', 'ftp://files.example', null],
    ['localhost:8080', '', 'localhost://', null],
    ['mailto:a@b.example', '', 'mailto://', null],
    ['foo://Opaque.Host:99/p', 'Opaque.Host:99', 'foo://Opaque.Host:99', null],
    ['https://', 'https://', 'https://', null],
  ])('%s', (input, host, origin, browser) => {
    expect(hostOf(input)).toBe(host);
    expect(originOf(input)).toBe(origin);
    expect(httpOriginOf(input)).toBe(browser);
  });

  test('httpOriginOf takes only text', () => {
    expect(httpOriginOf(undefined)).toBeNull();
    expect(httpOriginOf(null)).toBeNull();
  });
});

describe('groupFolders', () => {
  const folders = [
    { id: 'z', name: 'Zeta', parent_id: 'p' },
    { id: 'p', name: 'Projekte', parent_id: null },
    { id: 'ae', name: 'Äpfel', parent_id: 'p' },
    { id: 'a', name: 'Apfel', parent_id: 'p' },
    { id: 'b', name: 'berichte', parent_id: null },
    { id: 'o', name: 'Ohne Eltern' },
  ];
  const names = (g, key) => g.get(key).map((f) => f.name);

  test('siblings sort with German collation', () => {
    expect(names(groupFolders(folders), 'p')).toEqual(['Apfel', 'Äpfel', 'Zeta']);
  });
  test('missing and null parents form the top level', () => {
    expect(names(groupFolders(folders), ROOT_GROUP)).toEqual(['berichte', 'Ohne Eltern', 'Projekte']);
  });
  test('no list gives no groups', () => {
    expect(groupFolders(undefined).size).toBe(0);
  });
});

describe('mapping helpers', () => {
  test.each([
    [{ folder_display_path: 'Team/Docs', folder_id: '01HZX8ABCDEF' }, 'Team/Docs'],
    [{ folder_display_path: '', folder_id: '01HZX8ABCDEF' }, 'Ordner 01HZX8…'],
    [{ folder_display_path: '', folder_id: null }, 'Alle Dateien'],
    [{}, 'Alle Dateien'],
  ])('mappingLabel %#', (mapping, expected) => {
    expect(mappingLabel(mapping)).toBe(expected);
  });

  test.each([
    [['a', 'b', 'c'], 'b', ['a', 'c']],
    [['a', 'c'], 'b', ['a', 'c', 'b']],
    [undefined, 'x', ['x']],
    [['a', 'a', 'b'], 'a', ['b']],
  ])('toggleExcluded(%j, %s)', (ids, id, expected) => {
    expect(toggleExcluded(ids, id)).toEqual(expected);
  });

  test('excluding and re-including leaves the other ids in order', () => {
    const once = toggleExcluded(['x', 'y'], 'n');
    expect(toggleExcluded(once, 'n')).toEqual(['x', 'y']);
  });
});

describe('accountState', () => {
  test.each([
    [{ running: true, paused: true, paired: true }, 'pausiert', 'warning'],
    [{ running: true, paused: false, paired: true }, 'läuft', 'ok'],
    [{ running: false, paused: true, paired: true }, 'gestoppt', 'warning'],
    [{ running: false, paused: false, paired: false }, 'nicht verbunden', 'warning'],
  ])('%j', (account, text, tone) => {
    expect(accountState(account)).toEqual({ text, tone });
  });
});

describe('job kinds and states', () => {
  test.each([
    ['download', '↓', '↓', 'Download'],
    ['upload', '↑', '↑', 'Upload'],
    ['apply_move', '↔', '↔', 'Verschoben'],
    ['apply_delete', '×', '×', 'Gelöscht'],
    ['local_move', '↔', '↔', 'Verschieben'],
    ['refresh_folder', '•', '⟳', 'Folder-Refresh'],
    ['rebuild_index', '•', '•', 'rebuild_index'],
    ['toString', '•', '•', 'toString'],
  ])('%s', (kind, listIcon, tableIcon, label) => {
    expect(jobKind(kind)).toEqual({ listIcon, tableIcon, label });
  });

  test.each([
    ['done', 'ok'],
    ['pending', 'info'],
    ['failed', 'error'],
    ['running', 'warning'],
    ['queued', 'neutral'],
  ])('%s is %s', (state, tone) => {
    expect(jobStateTone(state)).toBe(tone);
  });
});

describe('status texts', () => {
  test.each([
    ['syncing', 1, '1 Job werden synchronisiert'],
    ['syncing', 7, '7 Jobs werden synchronisiert'],
    ['paused', 3, 'Synchronisation pausiert'],
    ['error', 0, 'Fehler beim Synchronisieren'],
    ['ok', 0, 'Alles synchron'],
    ['idle', 0, 'Bereit'],
  ])('%s with %d jobs', (state, n, expected) => {
    expect(syncHeading(state, n)).toBe(expected);
  });

  test.each([
    ['a fetch and no job', 0, { direction: 'down' }, 'Datei wird geladen'],
    ['an upload and no job', 0, { direction: 'up' }, 'Datei wird hochgeladen'],
    ['jobs with a transfer count the jobs', 2, { direction: 'down' }, '2 Jobs werden synchronisiert'],
  ])('%s', (_, n, transfer, expected) => {
    expect(syncHeading('syncing', n, transfer)).toBe(expected);
  });

  test.each([
    [1, '1 Konflikt:', '1 Löschung warten'],
    [2, '2 Konflikte:', '2 Löschungen warten'],
  ])('%d', (n, conflicts, deletes) => {
    expect(conflictLead(n)).toBe(conflicts);
    expect(queuedDeletesLead(n)).toBe(deletes);
  });

  test.each([
    [50, 200, 25],
    [1, 3, 33],
    [2, 3, 67],
    [900, 800, 100],
    [10, 0, null],
    [10, undefined, null],
  ])('transferPercent(%s, %s)', (done, total, expected) => {
    expect(transferPercent(done, total)).toBe(expected);
  });
});

describe('errorText', () => {
  test.each([
    ['unbekanntes Konto', 'unbekanntes Konto'],
    [new Error('boom'), 'boom'],
    [{ code: 7 }, '{"code":7}'],
    [undefined, 'undefined'],
  ])('%#', (error, expected) => {
    expect(errorText(error)).toBe(expected);
  });
});

describe('uuidV4', () => {
  test('canonical version 4 text with the variant bits set', () => {
    const id = uuidV4(() => new Uint8Array(16).fill(0xff));
    expect(id).toBe('ffffffff-ffff-4fff-bfff-ffffffffffff');
    expect(uuidV4()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
  test('two calls differ', () => {
    expect(uuidV4()).not.toBe(uuidV4());
  });
});
