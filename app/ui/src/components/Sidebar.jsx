import { commandClient } from '../commandClient.js';
import { deriveSyncState, hostOf } from '../format.js';
import { appStore, useStore } from '../store.js';
import { ROUTES, STATE_LABELS } from '../texts.js';
import { Icon } from './Icons.jsx';
import { ignore } from './ui.jsx';

export function Sidebar() {
  const settings = useStore('settings');
  const status = useStore('status');
  const route = useStore('route');
  const state = deriveSyncState(status);
  const baseUrl = settings?.api_base_url ?? '';
  const host = hostOf(baseUrl);
  const paused = !!status?.paused;

  return (
    <aside className="sidebar">
      <div className="brand">
        <img className="brand-icon" src="/icon.png" width="34" height="34" alt="" />
        <div>
          <div className="brand-name">Zelto Connect</div>
          <div className="brand-caption">Norquill · v0.1.0</div>
        </div>
      </div>

      {baseUrl !== '' && (
        <button
          type="button"
          className="tenant-link"
          title={`Zelto öffnen: ${host}`}
          onClick={() => ignore(commandClient.openWebApp())}
        >
          <span className="dot tone-dot-ok" />
          <span className="tenant-host">{host}</span>
          <Icon name="window" size={14} />
        </button>
      )}

      <nav className="nav">
        {ROUTES.map((r) => (
          <button
            key={r.id}
            type="button"
            className={`nav-item${r.id === route ? ' active' : ''}`}
            aria-current={r.id === route ? 'page' : undefined}
            onClick={() => appStore.get().setRoute(r.id)}
          >
            <Icon name={r.icon} />
            <span>{r.title}</span>
          </button>
        ))}
      </nav>

      <button
        type="button"
        className={`state-badge state-${state}`}
        title={paused ? 'Sync fortsetzen' : 'Sync pausieren'}
        data-testid="state-badge"
        onClick={() => ignore(paused ? commandClient.resume() : commandClient.pause())}
      >
        <span className={`dot${state === 'ok' ? ' pulse-ok' : ''}`} />
        <span className="state-badge-label">{STATE_LABELS[state]}</span>
        <Icon name={paused ? 'play' : 'pause'} size={14} />
      </button>
    </aside>
  );
}
