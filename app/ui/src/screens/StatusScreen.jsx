import { useEffect, useRef, useState } from 'react';
import { commandClient } from '../commandClient.js';
import { Icon } from '../components/Icons.jsx';
import { Banner, Card, ignore, Pill } from '../components/ui.jsx';
import {
  conflictLead,
  deriveSyncState,
  formatBytes,
  formatRelativeTime,
  jobKind,
  jobStateTone,
  queuedDeletesLead,
  syncHeading,
  transferPercent,
} from '../format.js';
import { appStore, useStore } from '../store.js';
import { STATE_LABELS } from '../texts.js';

const ALERT_LEAD = 'Schutz ausgelöst:';

// The program's alert already begins with the lead; show it once, in bold.
function alertBody(alert) {
  const body = alert.startsWith(ALERT_LEAD) ? alert.slice(ALERT_LEAD.length) : alert;
  return body.trimStart();
}

function useAlive() {
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  return alive;
}

export function StatusScreen() {
  const status = useStore('status');
  const settings = useStore('settings');
  const activity = useStore('activity');
  const alive = useAlive();

  const [conflictsShown, setConflictsShown] = useState(false);
  const [conflicts, setConflicts] = useState([]);
  const [decisions, setDecisions] = useState([]);

  const state = deriveSyncState(status);
  const recent = (activity ?? []).slice(0, 5);
  const lastSync = formatRelativeTime(status.last_sync_at);
  const lastPoll = formatRelativeTime(status.last_poll_at);
  const safety = status.safety ?? {};
  const alert = safety.tripped_alert;
  const queuedDeletes = safety.pending_deletes ?? 0;
  const signInExpired = status.auth_ok === false;
  const managed = !!settings?.files_path_is_managed;
  const openConflicts = status.open_conflicts ?? 0;
  const pendingDecisions = status.pending_folder_decisions ?? 0;
  const refresh = () => appStore.get().refresh();

  useEffect(() => {
    let current = true;
    if (pendingDecisions > 0) {
      commandClient.listFolderDecisions().then(
        (list) => current && setDecisions(list ?? []),
        () => current && setDecisions([]),
      );
    } else {
      setDecisions([]);
    }
    return () => void (current = false);
  }, [pendingDecisions]);

  async function toggleConflicts() {
    if (conflictsShown) {
      setConflictsShown(false);
      return;
    }
    try {
      const list = await commandClient.listConflicts();
      if (!alive.current) return;
      setConflicts(list ?? []);
      setConflictsShown(true);
    } catch {
      // The list stays closed.
    }
  }

  async function dismiss(id) {
    try {
      await commandClient.dismissConflict(id);
      const list = await commandClient.listConflicts();
      if (alive.current) setConflicts(list ?? []);
      await refresh();
    } catch {
      // Nothing is shown; the next poll tells the real state.
    }
  }

  async function decide(folderUlid, decision) {
    try {
      await commandClient.decideFolder(folderUlid, decision);
      const list = await commandClient.listFolderDecisions();
      if (alive.current) setDecisions(list ?? []);
      await refresh();
    } catch {
      // The previous list stays.
    }
  }

  async function togglePause() {
    try {
      await (status.paused ? commandClient.resume() : commandClient.pause());
      await refresh();
    } catch {
      // The next poll shows the real state.
    }
  }

  const transfer = status.current_transfer;
  const percent = transfer ? transferPercent(transfer.done_bytes, transfer.total_bytes) : null;

  return (
    <div className="stack stack-18" data-testid="status-screen">
      {signInExpired && (
        <Banner tone="error" lead="Anmeldung abgelaufen." testId="banner-auth">
          Sync ist pausiert. Bitte in den Einstellungen abmelden und erneut verbinden.
        </Banner>
      )}

      {openConflicts > 0 && (
        <Banner tone="error" lead={conflictLead(openConflicts)} testId="banner-conflicts">
          <span className="banner-row">
            <span>
              Eine Datei wurde gleichzeitig lokal und auf dem Server geändert. Beide Versionen wurden
              behalten — die Konfliktkopie liegt neben dem Original.
            </span>
            <button type="button" className="btn ghost small" onClick={toggleConflicts}>
              {conflictsShown ? 'Ausblenden' : 'Anzeigen'}
            </button>
          </span>
        </Banner>
      )}

      {conflictsShown && conflicts.length > 0 && (
        <Card title="Konflikte" testId="conflict-list">
          {conflicts.map((c) => (
            <div className="list-row" key={c.id}>
              <strong>{c.name}</strong>
              <span className="muted">({formatRelativeTime(c.created_at) ?? c.created_at})</span>
              <span className="spacer" />
              <button type="button" className="btn ghost small" onClick={() => dismiss(c.id)}>
                Erledigt
              </button>
            </div>
          ))}
        </Card>
      )}

      {decisions.length > 0 && (
        <Card title="Neue große Ordner" testId="decisions">
          <p className="muted">
            Diese Ordner sind neu in der Bibliothek und überschreiten die Größenschwelle. Erst nach
            Bestätigung werden sie heruntergeladen.
          </p>
          {decisions.map((d) => (
            <div className="list-row" key={d.folder_ulid}>
              <strong>{d.name}</strong>
              <span className="muted">({formatBytes(d.size_bytes)})</span>
              <span className="spacer" />
              <button type="button" className="btn primary small" onClick={() => decide(d.folder_ulid, 'sync')}>
                Synchronisieren
              </button>
              <button type="button" className="btn ghost small" onClick={() => decide(d.folder_ulid, 'exclude')}>
                Ausschließen
              </button>
            </div>
          ))}
        </Card>
      )}

      {status.offline && !signInExpired && (
        <Banner tone="info" lead="Server nicht erreichbar." testId="banner-offline">
          Verbindung wird automatisch mit zunehmendem Abstand neu versucht — Änderungen werden
          nachgeholt, sobald der Server wieder antwortet.
        </Banner>
      )}

      {alert && (
        <Banner tone="error" lead={ALERT_LEAD} testId="banner-guard">
          {alertBody(alert)}
        </Banner>
      )}

      {queuedDeletes > 0 && !alert && (
        <Banner tone="info" lead={queuedDeletesLead(queuedDeletes)} testId="banner-queued">
          auf Sicherheitsprüfung (Soft-Delete-Fenster, 2 Minuten). Wenn die Dateien lokal nicht
          zurückkehren, werden sie danach auch in Zelto Connect entfernt.
        </Banner>
      )}

      {safety.in_initial_grace && (
        <Banner tone="info" small testId="banner-grace">
          Initiale Schutzphase aktiv — in den ersten 60 Sekunden nach Start werden keine Löschungen
          propagiert.
        </Banner>
      )}

      <section className="card hero" data-testid="hero">
        <div className="hero-text">
          <Pill tone={`state-${state}`} dot pulse={state === 'ok' ? 'ok' : state === 'syncing' ? 'syncing' : undefined}>
            {STATE_LABELS[state]}
          </Pill>
          <h2 className="hero-heading">{syncHeading(state, status.pending_jobs, transfer)}</h2>
          {transfer && (
            <p className="muted" data-testid="transfer">
              {transfer.direction === 'up' ? '⬆' : '⬇'} <strong>{transfer.name}</strong>
              {percent !== null &&
                ` — ${formatBytes(transfer.done_bytes)} von ${formatBytes(transfer.total_bytes)} (${percent}%)`}
            </p>
          )}
          <p className="hero-status" data-testid="status-line">
            {status.last_error ? (
              <span className="text-error">{status.last_error}</span>
            ) : lastSync ? (
              <>
                Zuletzt synchronisiert: <strong>{lastSync}</strong>
              </>
            ) : (
              'Wartet auf erste Synchronisation…'
            )}
          </p>
        </div>
        <div className="hero-actions">
          <button type="button" className="btn primary" onClick={() => ignore(commandClient.openSyncFolder())}>
            <Icon name="folder" /> Ordner öffnen
          </button>
          <button type="button" className="btn ghost" onClick={togglePause}>
            <Icon name={status.paused ? 'play' : 'pause'} /> {status.paused ? 'Fortsetzen' : 'Pausieren'}
          </button>
        </div>
      </section>

      <div className="figures" data-testid="figures">
        <Figure label={managed ? 'Dateien' : 'Items lokal'} help={managed ? 'In der Bibliothek' : 'Synchronisierte Dateien'}>
          {status.items_synced ?? 0}
        </Figure>
        <Figure label="Offene Jobs" help="In Warteschlange" valueClass={status.pending_jobs > 0 ? 'text-warning' : ''}>
          {status.pending_jobs ?? 0}
        </Figure>
        <Figure label="Letzter Server-Check" help="Change-Feed" valueClass="small-value">
          {lastPoll ?? '—'}
        </Figure>
        <Figure label="Cursor" help="Letzte Event-ID" valueClass="small-value mono">
          {status.cursor ?? 0}
        </Figure>
      </div>

      <Card title={managed ? 'Deine Dateien' : 'Lokaler Sync-Ordner'} testId="sync-folder">
        <div className="well">
          <code className="path-break">{settings?.files_path}</code>
          <button type="button" className="btn ghost small" onClick={() => ignore(commandClient.openSyncFolder())}>
            Öffnen
          </button>
        </div>
        {managed && (
          <p className="muted small-note">
            Verwaltet von macOS und im Finder unter <em>Orte</em> erreichbar. Dateien werden erst beim
            Öffnen geladen, belegen also keinen Speicher, solange du sie nicht brauchst.
          </p>
        )}
      </Card>

      <Card
        title="Aktuelle Aktivität"
        testId="recent-activity"
        headerExtra={<span className="muted small-note">Letzte {recent.length}</span>}
      >
        {recent.length === 0 ? (
          <p className="muted center">Noch keine Sync-Aktivität.</p>
        ) : (
          recent.map((job, i) => (
            <div className="job-row" key={job.id ?? `pos-${i}`}>
              <span className="kind-icon">{jobKind(job.kind).listIcon}</span>
              <span className="job-kind">{job.kind}</span>
              <Pill tone={jobStateTone(job.state)}>{job.state}</Pill>
              {job.last_error && (
                <span className="job-error" title={job.last_error}>
                  {job.last_error}
                </span>
              )}
            </div>
          ))
        )}
      </Card>
    </div>
  );
}

function Figure({ label, help, valueClass = '', children }) {
  return (
    <div className="figure">
      <div className="figure-label">{label}</div>
      <div className={`figure-value ${valueClass}`}>{children}</div>
      <div className="figure-help">{help}</div>
    </div>
  );
}
