import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { commandClient, pickDirectory } from '../../src/commandClient.js';
import { listen } from '../../src/native.js';

let calls;
let reply;
let handlers;

beforeEach(() => {
  calls = [];
  reply = null;
  handlers = new Map();
  let next = 0;
  globalThis.window = {
    __ovraShell: {
      invoke: (command, args) => {
        calls.push([command, args]);
        return Promise.resolve(reply);
      },
      listen: async (event, handler) => {
        const id = ++next;
        handlers.set(id, { event, handler });
        return () => handlers.delete(id);
      },
    },
  };
});
afterEach(() => {
  delete globalThis.window;
});

describe('commands and their argument keys', () => {
  test.each([
    ['getEnv', [], 'bridge_get_env', {}],
    ['getSettings', [], 'get_settings', {}],
    ['getStatus', [], 'get_status', {}],
    ['getActivity', [], 'get_activity_log', {}],
    ['addAccountLogin', [], 'add_account_login', {}],
    ['copyDiagnostics', [], 'copy_diagnostics', {}],
    ['createDebugArchive', [], 'create_debug_archive', {}],
    ['listConflicts', [], 'list_conflicts', {}],
    ['dismissConflict', [7], 'dismiss_conflict', { id: 7 }],
    ['listFolderDecisions', [], 'list_folder_decisions', {}],
    ['decideFolder', ['01F', 'sync'], 'decide_folder', { folderUlid: '01F', decision: 'sync' }],
    ['pause', [], 'pause_sync', {}],
    ['resume', [], 'resume_sync', {}],
    ['setSyncRoot', ['/home/u/Z'], 'set_sync_root', { path: '/home/u/Z' }],
    ['setSubscriptions', [[{ folder_ulid: 'F', include_subfolders: true }]], 'set_subscriptions', { subscriptions: [{ folder_ulid: 'F', include_subfolders: true }] }],
    ['openSyncFolder', [], 'open_sync_folder', {}],
    ['openExternal', ['https://a.example'], 'open_external', { url: 'https://a.example' }],
    ['openWebApp', [], 'open_web_app', {}],
    ['logout', [], 'logout', {}],
    ['factoryReset', [], 'factory_reset', {}],
    ['listMappings', [], 'list_mappings', {}],
    ['upsertMapping', [{ id: 'm' }], 'upsert_mapping', { mapping: { id: 'm' } }],
    ['removeMapping', ['m'], 'remove_mapping', { id: 'm' }],
    ['listRemoteFolders', [], 'list_remote_folders', {}],
    ['listAccounts', [], 'list_accounts', {}],
    ['switchAccount', ['b'], 'switch_account', { id: 'b' }],
    ['removeAccount', ['b'], 'remove_account', { id: 'b' }],
    ['pauseAccount', ['b'], 'pause_account', { id: 'b' }],
    ['resumeAccount', ['b'], 'resume_account', { id: 'b' }],
    ['fileproviderStatus', [], 'fileprovider_status', {}],
    ['fileproviderRegister', [], 'fileprovider_register', {}],
    ['fileproviderRemove', [], 'fileprovider_remove', {}],
  ])('%s', async (method, args, command, expected) => {
    await commandClient[method](...args);
    expect(calls).toEqual([[command, expected]]);
  });
});

describe('pickDirectory', () => {
  test.each([
    ['/home/u/Projekte', '/home/u/Projekte'],
    [null, null],
    [['/a', '/b'], null],
  ])('a reply of %j gives %j', async (answer, expected) => {
    reply = answer;
    await expect(pickDirectory('Titel')).resolves.toBe(expected);
    expect(calls).toEqual([
      ['plugin:dialog|open', { options: { directory: true, multiple: false, title: 'Titel' } }],
    ]);
  });

  test('the title defaults to "Ordner wählen"', async () => {
    await pickDirectory();
    expect(calls[0][1].options.title).toBe('Ordner wählen');
  });
});

describe('native access', () => {
  test('a missing shell rejects instead of throwing', async () => {
    delete globalThis.window.__ovraShell;
    await expect(commandClient.getStatus()).rejects.toBe('native bridge unavailable');
  });

  test('a rejected command keeps its error text', async () => {
    globalThis.window.__ovraShell.invoke = () => Promise.reject('unbekanntes Konto');
    await expect(commandClient.switchAccount('x')).rejects.toBe('unbekanntes Konto');
  });

  test('listen delivers until the returned function ends it', async () => {
    const got = [];
    const stop = await listen('ovra://paired', (p) => got.push(p));
    const [[, { handler }]] = handlers;
    handler('dev-1');
    stop();
    stop();
    handler('dev-2');
    expect(got).toEqual(['dev-1']);
    expect(handlers.size).toBe(0);
  });
});
