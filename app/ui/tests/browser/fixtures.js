// Replies of the program's commands as the screens' tests need them. Times are relative to the
// page's fixed clock (harness NOW).
import { NOW } from './harness.js';

const at = (secondsAgo) => new Date(Date.parse(NOW) - secondsAgo * 1000).toISOString().replace('.000Z', 'Z');

export const ENV = { is_dev: false, platform: 'linux', version: '0.3.0' };

export const SETTINGS = {
  api_base_url: 'https://acme.zelto.example',
  sync_root: '/home/anna/Zelto Connect',
  poll_interval_secs: 60,
  paired: true,
  files_path: '/home/anna/Zelto Connect',
  files_path_is_managed: false,
};
export const MANAGED_SETTINGS = { ...SETTINGS, files_path_is_managed: true };
export const UNPAIRED_SETTINGS = { ...SETTINGS, paired: false, api_base_url: '' };

export const SAFETY = {
  started_at: at(600),
  in_initial_grace: false,
  pending_deletes: 0,
  recent_propagated_deletes: 0,
  tripped_alert: null,
};

export const STATUS = {
  running: true,
  paused: false,
  last_error: null,
  pending_jobs: 0,
  cursor: 4711,
  last_poll_at: at(42),
  last_sync_at: at(300),
  items_synced: 1280,
  bytes_transferred: 987654,
  auth_ok: true,
  offline: false,
  current_transfer: null,
  open_conflicts: 0,
  pending_folder_decisions: 0,
  safety: SAFETY,
};

export const status = (patch = {}, safety = {}) => ({
  ...STATUS,
  ...patch,
  safety: { ...SAFETY, ...safety },
});

export const ACTIVITY = [
  { id: 57, kind: 'upload', state: 'pending', attempts: 0, last_error: null },
  { id: 56, kind: 'download', state: 'failed', attempts: 10, last_error: 'Netzwerkfehler: Zeitüberschreitung beim Lesen der Antwort von acme.zelto.example' },
  { id: 55, kind: 'refresh_folder', state: 'done', attempts: 1, last_error: null },
  { id: 54, kind: 'apply_move', state: 'done', attempts: 1, last_error: null },
  { id: 53, kind: 'apply_delete', state: 'running', attempts: 2, last_error: null },
  { id: 52, kind: 'rebuild_index', state: 'done', attempts: 1, last_error: null },
];

export const CONFLICTS = [
  { id: 3, item_ulid: '01HC1', name: 'Angebot.docx', original_item_ulid: '01HO1', local_path: '/x', created_at: at(120) },
  { id: 4, item_ulid: '01HC2', name: 'Budget.xlsx', original_item_ulid: '01HO2', local_path: '/y', created_at: 'irgendwann' },
];

export const DECISIONS = [
  { folder_ulid: '01HFOLDERVIDEO', name: 'Videos', size_bytes: 734003200, decision: 'pending', created_at: at(60) },
];

export const ACCOUNTS = [
  { id: 'primary', label: 'Acme', api_base_url: 'https://acme.zelto.example', sync_root: '/home/anna/Zelto Connect', active: true, paired: true, running: true, paused: false },
  { id: 'b', label: 'Beta GmbH', api_base_url: 'https://beta.zelto.example', sync_root: '/home/anna/Beta', active: false, paired: true, running: true, paused: true },
  { id: 'c', label: 'Cirrus', api_base_url: 'https://cirrus.zelto.example', sync_root: '/home/anna/Cirrus', active: false, paired: true, running: false, paused: true },
  { id: 'd', label: 'Delta', api_base_url: 'https://delta.zelto.example', sync_root: '/home/anna/Delta', active: false, paired: false, running: false, paused: false },
];

export const MAPPINGS = [
  { id: 'default', folder_id: null, folder_display_path: 'Alle Dateien', local_path: '/home/anna/Zelto Connect', include_subfolders: true, enabled: true, excluded_folder_ids: ['01HARCHIV', '01HTMP'], excluded_local_paths: ['scratch'] },
  { id: 'm-2', folder_id: '01HZX8ABCDEF', folder_display_path: '', local_path: '/home/anna/Projekte', include_subfolders: false, enabled: false, excluded_folder_ids: [], excluded_local_paths: [] },
];

export const REMOTE_FOLDERS = [
  { depth: 0, has_children: true, id: '01HPROJ', name: 'Projekte', parent_id: null, path: 'Projekte' },
  { depth: 1, has_children: false, id: '01HZETA', name: 'Zeta', parent_id: '01HPROJ', path: 'Projekte/Zeta' },
  { depth: 1, has_children: false, id: '01HAEPF', name: 'Äpfel', parent_id: '01HPROJ', path: 'Projekte/Äpfel' },
  { depth: 1, has_children: false, id: '01HAPF', name: 'Apfel', parent_id: '01HPROJ', path: 'Projekte/Apfel' },
  { depth: 0, has_children: false, id: '01HARCHIV', name: 'Archiv', parent_id: null, path: 'Archiv' },
  { depth: 0, has_children: false, id: '01HTMP', name: 'Temp', parent_id: null, path: 'Temp' },
];

// A paired, quiet account: the base every screen test starts from.
export function replies(patch = {}) {
  return {
    bridge_get_env: ENV,
    get_settings: SETTINGS,
    get_status: STATUS,
    get_activity_log: ACTIVITY,
    list_conflicts: CONFLICTS,
    dismiss_conflict: null,
    list_folder_decisions: DECISIONS,
    decide_folder: null,
    pause_sync: null,
    resume_sync: null,
    open_sync_folder: null,
    open_external: null,
    open_web_app: null,
    add_account_login: true,
    copy_diagnostics: null,
    create_debug_archive: '/home/anna/.local/share/de.quorvane.zelto-connect-desktop/debug-20260310-120000.zip',
    logout: null,
    factory_reset: null,
    list_mappings: MAPPINGS,
    upsert_mapping: null,
    remove_mapping: null,
    list_remote_folders: REMOTE_FOLDERS,
    list_accounts: ACCOUNTS,
    switch_account: null,
    remove_account: null,
    pause_account: null,
    resume_account: null,
    fileprovider_status: { kind: 'cloudfiles', registered: false, supported: true },
    fileprovider_register: 'registered: ZeltoConnectDesktop sync root',
    fileprovider_remove: 'removed: ZeltoConnectDesktop sync root',
    'plugin:dialog|open': '/home/anna/Projekte/Neu',
    ...patch,
  };
}
