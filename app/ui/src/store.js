// The page's one observable store: settings, status and activity as last polled, the current
// route and the environment. Components read single keys through useStore().
//
// Polls may overlap (a slow program, or a screen's own refresh beside the timer's). Each refresh
// is numbered when it starts and its replies are applied only when no later-started refresh has
// been applied yet, so a late reply never replaces a newer one. The timer also skips its tick
// while one of its own refreshes is still out, so a slow program does not pile up calls.
import { useSyncExternalStore } from 'react';
import { commandClient } from './commandClient.js';

export const EMPTY_STATUS = Object.freeze({
  running: false,
  paused: false,
  last_error: null,
  cursor: 0,
  pending_jobs: 0,
  last_poll_at: null,
  last_sync_at: null,
  items_synced: 0,
  bytes_transferred: 0,
  auth_ok: true,
  offline: false,
  current_transfer: null,
  open_conflicts: 0,
  pending_folder_decisions: 0,
  safety: Object.freeze({
    started_at: null,
    in_initial_grace: true,
    pending_deletes: 0,
    recent_propagated_deletes: 0,
    tripped_alert: null,
  }),
});

export function createAppStore(client, log = console) {
  let state;
  const listeners = new Set();
  let timer = null;
  let started = 0; // number of the last refresh started
  let applied = 0; // number of the last refresh whose replies were written
  let timerPollRunning = false;

  const get = () => state;
  const set = (patch) => {
    state = { ...state, ...patch };
    for (const l of [...listeners]) l();
  };
  const subscribe = (listener) => {
    listeners.add(listener);
    return () => listeners.delete(listener);
  };

  async function refresh() {
    const mine = ++started;
    try {
      const [settings, status, activity] = await Promise.all([
        client.getSettings(),
        client.getStatus(),
        client.getActivity(),
      ]);
      if (mine < applied) return;
      applied = mine;
      set({ settings, status, activity });
    } catch (e) {
      log.error('refresh failed', e);
    }
  }

  async function loadEnv() {
    if (state.env) return;
    try {
      set({ env: await client.getEnv() });
    } catch (e) {
      log.error('getEnv failed', e);
    }
  }

  async function timerTick() {
    if (timerPollRunning) return;
    timerPollRunning = true;
    try {
      await refresh();
    } finally {
      timerPollRunning = false;
    }
  }

  function startPolling(periodMs = 3000) {
    if (timer !== null) return;
    void timerTick();
    void loadEnv();
    timer = setInterval(timerTick, periodMs);
  }

  function stopPolling() {
    if (timer !== null) clearInterval(timer);
    timer = null;
  }

  state = {
    settings: null,
    status: EMPTY_STATUS,
    activity: [],
    route: 'status',
    env: null,
    setRoute: (route) => set({ route }),
    refresh,
    loadEnv,
    startPolling,
    stopPolling,
  };
  return { get, set, subscribe };
}

export const appStore = createAppStore(commandClient);

export function useStore(key) {
  return useSyncExternalStore(appStore.subscribe, () => appStore.get()[key]);
}

export const storeActions = () => appStore.get();
