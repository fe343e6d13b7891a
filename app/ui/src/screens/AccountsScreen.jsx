import { useCallback, useEffect, useRef, useState } from 'react';
import { commandClient } from '../commandClient.js';
import { Pill } from '../components/ui.jsx';
import { accountState, errorText } from '../format.js';
import { listen } from '../native.js';
import { appStore, useStore } from '../store.js';

const PAIRED_EVENT = 'ovra://paired';

export function AccountsScreen() {
  const settings = useStore('settings');
  const managed = !!settings?.files_path_is_managed;

  const [accounts, setAccounts] = useState([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const [addError, setAddError] = useState(null);
  const [copied, setCopied] = useState(false);
  // The ref answers a second click that arrives before the disabled buttons are drawn.
  const busyRef = useRef(false);
  const alive = useRef(true);
  const copiedTimer = useRef(null);

  const load = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      const list = await commandClient.listAccounts();
      if (alive.current) setAccounts(list ?? []);
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    load();
    let unlisten = null;
    let left = false;
    listen(PAIRED_EVENT, () => load()).then(
      (stop) => (left ? stop() : (unlisten = stop)),
      () => {},
    );
    return () => {
      left = true;
      alive.current = false;
      if (unlisten) unlisten();
      clearTimeout(copiedTimer.current);
    };
  }, [load]);

  async function guarded(action) {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      await action();
      await appStore.get().refresh();
      await load();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      busyRef.current = false;
      if (alive.current) setBusy(false);
    }
  }

  function removeAccount(account) {
    if (busyRef.current) return;
    const question =
      `Konto „${account.label}" wirklich entfernen?\n\n` +
      'Die Verbindung wird getrennt, der Gerätetoken gelöscht und der Eintrag verschwindet aus dem Finder. Auf dem Server bleibt alles unverändert.';
    if (!window.confirm(question)) return;
    guarded(() => commandClient.removeAccount(account.id));
  }

  async function addAccount() {
    if (busyRef.current) return;
    busyRef.current = true;
    setAddError(null);
    setBusy(true);
    try {
      await commandClient.addAccountLogin();
    } catch (e) {
      if (alive.current) setAddError(errorText(e));
    } finally {
      busyRef.current = false;
      if (alive.current) setBusy(false);
    }
  }

  async function copyDiagnostics() {
    try {
      await commandClient.copyDiagnostics();
      if (!alive.current) return;
      setCopied(true);
      clearTimeout(copiedTimer.current);
      copiedTimer.current = setTimeout(() => alive.current && setCopied(false), 3000);
    } catch (e) {
      if (alive.current) setAddError(errorText(e));
    }
  }

  return (
    <div className="stack stack-14 narrow-640" data-testid="accounts-screen">
      <p className="muted">
        Mehrere Zelto-Tenants gleichzeitig synchronisieren — jedes Konto hat einen eigenen Ordner, ein
        eigenes Gerät und läuft parallel im Hintergrund. Das aktive Konto bestimmt, was Übersicht,
        Ordner und Aktivität anzeigen.
      </p>

      {error && (
        <div className="error-box" role="alert" data-testid="accounts-error">
          {error}
        </div>
      )}

      {loading ? (
        <p className="muted">Lade Konten…</p>
      ) : (
        accounts.map((a) => {
          const pill = accountState(a);
          return (
            <div key={a.id} className={`account-card${a.active ? ' active' : ''}`} data-account-id={a.id}>
              <div className="account-info">
                <div className="account-head">
                  <strong>{a.label}</strong>
                  {a.active && <Pill tone="info">Aktiv</Pill>}
                  <Pill tone={pill.tone} data-testid="account-state">
                    {pill.text}
                  </Pill>
                </div>
                <div className="mono ellipsis small-note">{a.api_base_url}</div>
                {!managed && <div className="mono ellipsis small-note">{a.sync_root}</div>}
              </div>
              <div className="account-actions">
                {!a.active && (
                  <button
                    type="button"
                    className="btn ghost small"
                    disabled={busy}
                    onClick={() => guarded(() => commandClient.switchAccount(a.id))}
                  >
                    Aktivieren
                  </button>
                )}
                {a.paired &&
                  (a.paused ? (
                    <button
                      type="button"
                      className="btn ghost small"
                      disabled={busy}
                      title="Sync für dieses Konto fortsetzen"
                      onClick={() => guarded(() => commandClient.resumeAccount(a.id))}
                    >
                      Fortsetzen
                    </button>
                  ) : (
                    <button
                      type="button"
                      className="btn ghost small"
                      disabled={busy}
                      title="Sync für dieses Konto vorübergehend anhalten"
                      onClick={() => guarded(() => commandClient.pauseAccount(a.id))}
                    >
                      Pausieren
                    </button>
                  ))}
                <button
                  type="button"
                  className="btn ghost small hover-danger"
                  disabled={busy}
                  onClick={() => removeAccount(a)}
                >
                  Entfernen
                </button>
              </div>
            </div>
          );
        })
      )}

      {addError && (
        <div className="error-box" role="alert" data-testid="accounts-add-error">
          {addError}
        </div>
      )}

      <div className="button-row">
        <button type="button" className="btn primary" disabled={busy} onClick={addAccount}>
          + Konto hinzufügen
        </button>
        <button type="button" className="btn ghost" onClick={copyDiagnostics}>
          {copied ? 'Kopiert' : 'Diagnose kopieren'}
        </button>
      </div>

      <p className="muted small-note">
        „Konto hinzufügen" öffnet die Anmeldung im Zelto-Fenster. Melde dich dort beim gewünschten
        Tenant an — der Rest passiert von selbst.
      </p>
    </div>
  );
}
