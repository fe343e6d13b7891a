// One method per program command; each returns the call's promise. Argument keys are the ones the
// program's dispatcher decodes.
import { invoke } from './native.js';

export async function pickDirectory(title = 'Ordner wählen') {
  const chosen = await invoke('plugin:dialog|open', {
    options: { directory: true, multiple: false, title },
  });
  return typeof chosen === 'string' ? chosen : null;
}

export const commandClient = {
  getEnv: () => invoke('bridge_get_env'),
  getSettings: () => invoke('get_settings'),
  getStatus: () => invoke('get_status'),
  getActivity: () => invoke('get_activity_log'),
  addAccountLogin: () => invoke('add_account_login'),
  copyDiagnostics: () => invoke('copy_diagnostics'),
  createDebugArchive: () => invoke('create_debug_archive'),
  listConflicts: () => invoke('list_conflicts'),
  dismissConflict: (id) => invoke('dismiss_conflict', { id }),
  listFolderDecisions: () => invoke('list_folder_decisions'),
  decideFolder: (folderUlid, decision) => invoke('decide_folder', { folderUlid, decision }),
  pause: () => invoke('pause_sync'),
  resume: () => invoke('resume_sync'),
  setSyncRoot: (path) => invoke('set_sync_root', { path }),
  setSubscriptions: (subscriptions) => invoke('set_subscriptions', { subscriptions }),
  openSyncFolder: () => invoke('open_sync_folder'),
  openExternal: (url) => invoke('open_external', { url }),
  openWebApp: () => invoke('open_web_app'),
  logout: () => invoke('logout'),
  factoryReset: () => invoke('factory_reset'),
  listMappings: () => invoke('list_mappings'),
  upsertMapping: (mapping) => invoke('upsert_mapping', { mapping }),
  removeMapping: (id) => invoke('remove_mapping', { id }),
  listRemoteFolders: () => invoke('list_remote_folders'),
  listAccounts: () => invoke('list_accounts'),
  switchAccount: (id) => invoke('switch_account', { id }),
  removeAccount: (id) => invoke('remove_account', { id }),
  pauseAccount: (id) => invoke('pause_account', { id }),
  resumeAccount: (id) => invoke('resume_account', { id }),
  fileproviderStatus: () => invoke('fileprovider_status'),
  fileproviderRegister: () => invoke('fileprovider_register'),
  fileproviderRemove: () => invoke('fileprovider_remove'),
  pickDirectory,
};
