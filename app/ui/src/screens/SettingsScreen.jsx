import { useEffect, useRef, useState } from 'react';
import { commandClient } from '../commandClient.js';
import { Card, ignore, Pill } from '../components/ui.jsx';
import { errorText, httpOriginOf } from '../format.js';
import { appStore, useStore } from '../store.js';
import { platformTexts } from '../texts.js';

const RESET_CONFIRM_MS = 4000;

export function SettingsScreen() {
  const settings = useStore('settings');
  const env = useStore('env');
  const texts = platformTexts(env);
  const managed = !!settings?.files_path_is_managed;

  const [confirmReset, setConfirmReset] = useState(false);
  const [loggingOut, setLoggingOut] = useState(false);
  const [resetting, setResetting] = useState(false);
  const [provider, setProvider] = useState(null);
  const [providerBusy, setProviderBusy] = useState(false);
  const [providerMessage, setProviderMessage] = useState(null);
  const [archiveBusy, setArchiveBusy] = useState(false);
  const [archiveMessage, setArchiveMessage] = useState(null);
  const resetTimer = useRef(null);
  const alive = useRef(true);
  const loggingOutRef = useRef(false);

  useEffect(() => {
    alive.current = true;
    commandClient.fileproviderStatus().then(
      (s) => alive.current && setProvider(s),
      () => {},
    );
    return () => {
      alive.current = false;
      clearTimeout(resetTimer.current);
    };
  }, []);

  const refresh = () => appStore.get().refresh();
  const browserUrl = httpOriginOf(settings?.api_base_url);

  async function logout() {
    if (loggingOutRef.current) return;
    loggingOutRef.current = true;
    setLoggingOut(true);
    try {
      await commandClient.logout();
    } catch {
      // Silent: the button becomes usable again.
    }
    await refresh();
    loggingOutRef.current = false;
    if (alive.current) setLoggingOut(false);
  }

  async function factoryReset() {
    if (resetting) return;
    if (!confirmReset) {
      setConfirmReset(true);
      clearTimeout(resetTimer.current);
      resetTimer.current = setTimeout(() => alive.current && setConfirmReset(false), RESET_CONFIRM_MS);
      return;
    }
    clearTimeout(resetTimer.current);
    setResetting(true);
    try {
      await commandClient.factoryReset();
    } catch {
      // Silent, like the logout.
    }
    await refresh();
    if (!alive.current) return;
    setConfirmReset(false);
    setResetting(false);
  }

  async function providerAction(call) {
    setProviderBusy(true);
    setProviderMessage(null);
    try {
      const reply = await call();
      if (alive.current) setProviderMessage(typeof reply === 'string' ? reply : JSON.stringify(reply));
      try {
        const s = await commandClient.fileproviderStatus();
        if (alive.current) setProvider(s);
      } catch {
        // The card keeps what it showed.
      }
    } catch (e) {
      if (alive.current) setProviderMessage(`Fehler: ${errorText(e)}`);
    } finally {
      if (alive.current) setProviderBusy(false);
    }
  }

  async function createArchive() {
    setArchiveBusy(true);
    setArchiveMessage(null);
    try {
      const path = await commandClient.createDebugArchive();
      if (alive.current) setArchiveMessage(`Gespeichert unter: ${path}`);
    } catch (e) {
      if (alive.current) setArchiveMessage(errorText(e));
    } finally {
      if (alive.current) setArchiveBusy(false);
    }
  }

  return (
    <div className="stack stack-18" data-testid="settings-screen">
      <Card title="Verbindung" testId="card-connection">
        <div className="facts">
          <div className="fact-label">Status</div>
          <div>
            <Pill tone="ok">Verbunden</Pill>
          </div>
          <div className="fact-label">Server</div>
          <div className="fact-row">
            <code>{settings?.api_base_url}</code>
            <button
              type="button"
              className="link-btn"
              disabled={browserUrl === null}
              onClick={() => browserUrl && ignore(commandClient.openExternal(browserUrl))}
            >
              Im Browser öffnen ↗
            </button>
          </div>
        </div>
        <hr className="rule" />
        <div className="fact-row">
          <button type="button" className="btn ghost" disabled={loggingOut} onClick={logout}>
            {loggingOut ? 'Wird abgemeldet…' : 'Abmelden'}
          </button>
          <span className="muted small-note">
            Trennt {texts.thisDevice} vom Zelto-Connect-Account.{' '}
            {managed
              ? 'Der Eintrag verschwindet aus dem Finder, auf dem Server bleibt alles unverändert.'
              : 'Lokale Dateien bleiben erhalten.'}
          </span>
        </div>
      </Card>

      <Card title="Synchronisation" testId="card-sync">
        <div className="facts">
          <div className="fact-label">{managed ? 'Speicherort' : 'Lokaler Ordner'}</div>
          <div className="fact-row">
            <code className="path-break">{settings?.files_path}</code>
            <button type="button" className="link-btn" onClick={() => ignore(commandClient.openSyncFolder())}>
              Im {texts.fileManager} zeigen ↗
            </button>
          </div>
          <div className="fact-label">Polling-Intervall</div>
          <div>{settings?.poll_interval_secs} s</div>
        </div>
        {managed ? (
          <p className="muted small-note">
            Den Speicherort verwaltet macOS, er lässt sich nicht frei wählen. Dateien werden erst
            geladen, wenn du sie öffnest.
          </p>
        ) : (
          <p className="muted small-note">
            Hinweis: Der Sync-Ordner lässt sich pro Konto unter <em>Konten</em> neu anlegen.
            Granulare Mappings (eigene Folder → eigene Pfade) kommen in v0.2.
          </p>
        )}
      </Card>

      {provider?.supported === true && (
        <Card title={`${texts.fileManager}-Integration`} testId="card-integration">
          <p className="muted">
            Ist die Integration aktiv, erscheint Zelto Connect Norquill {texts.shellLocation}.
          </p>
          <div className="fact-row">
            {provider.registered ? (
              <Pill tone="ok">Eingebunden</Pill>
            ) : (
              <Pill tone="warning">Nicht eingebunden</Pill>
            )}
            <button
              type="button"
              className="btn primary"
              disabled={providerBusy}
              onClick={() => providerAction(commandClient.fileproviderRegister)}
            >
              {providerBusy ? '…' : texts.shellToggleLabel}
            </button>
            <button
              type="button"
              className="btn ghost"
              disabled={providerBusy}
              onClick={() => providerAction(commandClient.fileproviderRemove)}
            >
              Entfernen
            </button>
          </div>
          {providerMessage && (
            <pre className="message-box" data-testid="provider-message">
              {providerMessage}
            </pre>
          )}
        </Card>
      )}

      <Card title="Support" testId="card-support">
        <p className="muted">
          Erstellt ein ZIP mit Diagnose-Übersicht und den Log-Dateien der letzten Tage für den
          Support. Vor dem Weitergeben prüfen — es kann Dateinamen und Serverpfade enthalten.
        </p>
        <button type="button" className="btn ghost" disabled={archiveBusy} onClick={createArchive}>
          {archiveBusy ? 'Erstelle Archiv…' : 'Debug-Archiv erstellen'}
        </button>
        {archiveMessage && (
          <p className="muted small-note" data-testid="archive-message">
            {archiveMessage}
          </p>
        )}
      </Card>

      <Card title="Gefahrenzone" className="danger-zone" testId="card-danger">
        <p className="muted">
          Setzt alles zurück: Token, lokale Sync-Metadaten und Datenbank werden gelöscht.{' '}
          {managed
            ? 'Der Eintrag verschwindet aus dem Finder; auf dem Server bleibt alles unverändert.'
            : 'Die Dateien im Sync-Ordner bleiben unberührt.'}
        </p>
        <button type="button" className="btn danger" disabled={resetting} onClick={factoryReset}>
          {resetting
            ? 'Setze zurück…'
            : confirmReset
              ? 'Wirklich? Nochmal klicken zum Bestätigen.'
              : 'Werkseinstellungen zurücksetzen'}
        </button>
      </Card>
    </div>
  );
}
