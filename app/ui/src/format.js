// Formatters and small derivations that several screens share. Pure functions: the clock and the
// random source are parameters where they matter, so tests can pin them.

export function deriveSyncState(status) {
  if (!status) return 'idle';
  if (typeof status.last_error === 'string' && status.last_error !== '') return 'error';
  if (status.paused) return 'paused';
  // A file being transferred is work under way even with no job queued (a read of a file shown
  // on demand fetches its content beside the jobs).
  if (status.pending_jobs > 0 || status.current_transfer) return 'syncing';
  return 'ok';
}

const SHORT_DATE_TIME = new Intl.DateTimeFormat('de-DE', { dateStyle: 'short', timeStyle: 'short' });

export function formatRelativeTime(text, now = Date.now()) {
  if (!text) return null;
  const at = Date.parse(text);
  if (Number.isNaN(at)) return null;
  const d = (now - at) / 1000;
  if (d < 5) return 'gerade eben';
  if (d < 60) return `vor ${Math.round(d)} s`;
  if (d < 3600) return `vor ${Math.round(d / 60)} min`;
  if (d < 86400) return `vor ${Math.round(d / 3600)} h`;
  return SHORT_DATE_TIME.format(new Date(at));
}

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatBytes(count) {
  if (!(count > 0)) return '0 B';
  let value = count;
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = unit === 0 || value >= 100 ? 0 : 1;
  return `${value.toFixed(digits)} ${BYTE_UNITS[unit]}`;
}

function parseUrl(text) {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

// Host with port (empty for a URL without one); the input itself when it is no absolute URL.
export function hostOf(text) {
  const url = parseUrl(text);
  return url ? url.host : text;
}

// Scheme, "//" and host with port, so "mailto:a@b" gives "mailto://"; the input itself when it is
// no absolute URL.
export function originOf(text) {
  const url = parseUrl(text);
  return url ? `${url.protocol}//${url.host}` : text;
}

// The origin of an http(s) URL, or null: the only form ever handed to the browser opener, so a
// setting that does not parse never reaches it as a raw text.
export function httpOriginOf(text) {
  const url = typeof text === 'string' ? parseUrl(text) : null;
  if (!url || (url.protocol !== 'http:' && url.protocol !== 'https:') || !url.host) return null;
  return `${url.protocol}//${url.host}`;
}

// Text of a rejected call: the text itself, else its message, else its JSON form.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

const GERMAN = new Intl.Collator('de');
export const compareGerman = (a, b) => GERMAN.compare(a, b);

export const ROOT_GROUP = '__root__';

// Remote folders grouped by parent id (top level under ROOT_GROUP), each group sorted by name.
export function groupFolders(folders) {
  const groups = new Map();
  for (const folder of folders ?? []) {
    const key = folder.parent_id ?? ROOT_GROUP;
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(folder);
  }
  for (const list of groups.values()) list.sort((a, b) => compareGerman(a.name ?? '', b.name ?? ''));
  return groups;
}

export function mappingLabel(mapping) {
  if (mapping.folder_display_path) return mapping.folder_display_path;
  if (mapping.folder_id) return `Ordner ${mapping.folder_id.slice(0, 6)}…`;
  return 'Alle Dateien';
}

// Excluded folder ids with `id` toggled: removed when present, else appended; order kept.
export function toggleExcluded(ids, id) {
  const set = [...new Set(ids ?? [])];
  return set.includes(id) ? set.filter((x) => x !== id) : [...set, id];
}

export function accountState(account) {
  if (account.running && account.paused) return { text: 'pausiert', tone: 'warning' };
  if (account.running) return { text: 'läuft', tone: 'ok' };
  if (account.paired) return { text: 'gestoppt', tone: 'warning' };
  return { text: 'nicht verbunden', tone: 'warning' };
}

const JOB_KINDS = {
  download: { listIcon: '↓', tableIcon: '↓', label: 'Download' },
  upload: { listIcon: '↑', tableIcon: '↑', label: 'Upload' },
  apply_move: { listIcon: '↔', tableIcon: '↔', label: 'Verschoben' },
  apply_delete: { listIcon: '×', tableIcon: '×', label: 'Gelöscht' },
  local_move: { listIcon: '↔', tableIcon: '↔', label: 'Verschieben' },
  refresh_folder: { listIcon: '•', tableIcon: '⟳', label: 'Folder-Refresh' },
};

export function jobKind(kind) {
  const known = Object.hasOwn(JOB_KINDS, kind) ? JOB_KINDS[kind] : null;
  return known ?? { listIcon: '•', tableIcon: '•', label: kind ?? '' };
}

const JOB_STATE_TONES = { done: 'ok', pending: 'info', failed: 'error', running: 'warning' };
export function jobStateTone(state) {
  return Object.hasOwn(JOB_STATE_TONES, state) ? JOB_STATE_TONES[state] : 'neutral';
}

export function syncHeading(state, pendingJobs, transfer = null) {
  switch (state) {
    case 'syncing':
      if (!(pendingJobs > 0) && transfer) {
        return transfer.direction === 'up' ? 'Datei wird hochgeladen' : 'Datei wird geladen';
      }
      return `${pendingJobs} ${pendingJobs === 1 ? 'Job' : 'Jobs'} werden synchronisiert`;
    case 'paused':
      return 'Synchronisation pausiert';
    case 'error':
      return 'Fehler beim Synchronisieren';
    case 'ok':
      return 'Alles synchron';
    default:
      return 'Bereit';
  }
}

export function transferPercent(done, total) {
  if (!(total > 0)) return null;
  return Math.min(100, Math.round(((done ?? 0) / total) * 100));
}

export const conflictLead = (n) => `${n} Konflikt${n === 1 ? '' : 'e'}:`;
export const queuedDeletesLead = (n) => `${n} Löschung${n === 1 ? '' : 'en'} warten`;

// A version 4 UUID in canonical form; getRandomValues works outside secure contexts too.
export function uuidV4(random = (bytes) => crypto.getRandomValues(bytes)) {
  const b = random(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}
