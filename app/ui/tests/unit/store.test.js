import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { createAppStore, EMPTY_STATUS } from '../../src/store.js';

// A client whose calls wait until the test answers them, in any order.
function heldClient() {
  const calls = [];
  const call = (name) => () =>
    new Promise((resolve, reject) => calls.push({ name, resolve, reject }));
  return {
    calls,
    pending: (name) => calls.filter((c) => c.name === name && !c.done),
    answer(index, value, ok = true) {
      const c = calls[index];
      c.done = true;
      (ok ? c.resolve : c.reject)(value);
    },
    getSettings: call('settings'),
    getStatus: call('status'),
    getActivity: call('activity'),
    getEnv: call('env'),
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));
const quietLog = () => ({ error: vi.fn() });

describe('refresh', () => {
  test('writes all three replies in one update', async () => {
    const client = heldClient();
    const store = createAppStore(client, quietLog());
    const seen = [];
    store.subscribe(() => seen.push(store.get()));
    const done = store.get().refresh();
    client.answer(0, { paired: true });
    client.answer(1, { ...EMPTY_STATUS, pending_jobs: 2 });
    await flush();
    expect(seen).toHaveLength(0);
    client.answer(2, [{ id: 1 }]);
    await done;
    expect(seen).toHaveLength(1);
    expect(seen[0].settings).toEqual({ paired: true });
    expect(seen[0].status.pending_jobs).toBe(2);
    expect(seen[0].activity).toEqual([{ id: 1 }]);
  });

  test('one failing call discards the other two and logs', async () => {
    const client = heldClient();
    const log = quietLog();
    const store = createAppStore(client, log);
    const done = store.get().refresh();
    client.answer(0, { paired: true });
    client.answer(1, 'get_status kaputt', false);
    client.answer(2, []);
    await expect(done).resolves.toBeUndefined();
    expect(store.get().settings).toBeNull();
    expect(store.get().status).toBe(EMPTY_STATUS);
    expect(log.error).toHaveBeenCalledWith('refresh failed', 'get_status kaputt');
  });

  test('a late reply of an older refresh does not replace a newer one', async () => {
    const client = heldClient();
    const store = createAppStore(client, quietLog());
    const older = store.get().refresh(); // calls 0..2
    const newer = store.get().refresh(); // calls 3..5
    client.answer(3, { paired: true, api_base_url: 'new' });
    client.answer(4, { ...EMPTY_STATUS, paused: true });
    client.answer(5, []);
    await newer;
    client.answer(0, { paired: false, api_base_url: 'old' });
    client.answer(1, EMPTY_STATUS);
    client.answer(2, [{ id: 99 }]);
    await older;
    expect(store.get().settings.api_base_url).toBe('new');
    expect(store.get().status.paused).toBe(true);
    expect(store.get().activity).toEqual([]);
  });

  test('an older refresh still applies when the newer one failed', async () => {
    const client = heldClient();
    const store = createAppStore(client, quietLog());
    const older = store.get().refresh();
    const newer = store.get().refresh();
    client.answer(3, 'weg', false);
    client.answer(4, EMPTY_STATUS);
    client.answer(5, []);
    await newer;
    client.answer(0, { paired: true });
    client.answer(1, EMPTY_STATUS);
    client.answer(2, []);
    await older;
    expect(store.get().settings).toEqual({ paired: true });
  });
});

describe('environment', () => {
  test('loads once and keeps it', async () => {
    const client = heldClient();
    const store = createAppStore(client, quietLog());
    const first = store.get().loadEnv();
    client.answer(0, { platform: 'linux', version: '0.3.0' });
    await first;
    await store.get().loadEnv();
    expect(client.calls).toHaveLength(1);
    expect(store.get().env.version).toBe('0.3.0');
  });

  test('a failure leaves env null and logs', async () => {
    const client = heldClient();
    const log = quietLog();
    const store = createAppStore(client, log);
    const first = store.get().loadEnv();
    client.answer(0, 'nope', false);
    await first;
    expect(store.get().env).toBeNull();
    expect(log.error).toHaveBeenCalledWith('getEnv failed', 'nope');
  });
});

describe('polling', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  test('starts at once, repeats every period, and a second start adds no timer', async () => {
    const client = heldClient();
    const store = createAppStore(client, quietLog());
    store.get().startPolling(3000);
    store.get().startPolling(3000);
    expect(client.calls.map((c) => c.name)).toEqual(['settings', 'status', 'activity', 'env']);
    client.answer(0, { paired: true });
    client.answer(1, EMPTY_STATUS);
    client.answer(2, []);
    await vi.advanceTimersByTimeAsync(3000);
    expect(client.pending('settings')).toHaveLength(1);
    store.get().stopPolling();
    await vi.advanceTimersByTimeAsync(9000);
    expect(client.calls.filter((c) => c.name === 'settings')).toHaveLength(2);
  });

  test('a tick is skipped while the previous timer poll is still out', async () => {
    const client = heldClient();
    const store = createAppStore(client, quietLog());
    store.get().startPolling(3000);
    await vi.advanceTimersByTimeAsync(9000);
    expect(client.calls.filter((c) => c.name === 'settings')).toHaveLength(1);
    client.answer(0, { paired: true });
    client.answer(1, EMPTY_STATUS);
    client.answer(2, []);
    await vi.advanceTimersByTimeAsync(3000);
    expect(client.calls.filter((c) => c.name === 'settings')).toHaveLength(2);
    store.get().stopPolling();
  });

  test('env is asked for again after a restart only when it is still missing', async () => {
    const client = heldClient();
    const store = createAppStore(client, quietLog());
    store.get().startPolling();
    client.answer(3, { platform: 'linux', version: '0.3.0' });
    await vi.advanceTimersByTimeAsync(0);
    store.get().stopPolling();
    store.get().startPolling();
    expect(client.calls.filter((c) => c.name === 'env')).toHaveLength(1);
    store.get().stopPolling();
  });
});

describe('state', () => {
  test('defaults and a shallow merge that tells every subscriber', () => {
    const store = createAppStore(heldClient(), quietLog());
    expect(store.get()).toMatchObject({ settings: null, activity: [], route: 'status', env: null });
    expect(store.get().status.auth_ok).toBe(true);
    expect(store.get().status.safety.in_initial_grace).toBe(true);
    const a = vi.fn();
    const b = vi.fn();
    store.subscribe(a);
    const stop = store.subscribe(b);
    stop();
    store.get().setRoute('folders');
    expect(store.get().route).toBe('folders');
    expect(store.get().settings).toBeNull();
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).not.toHaveBeenCalled();
  });
});
