import { useCallback, useEffect, useRef, useState } from 'react';
import { commandClient } from '../commandClient.js';
import { FolderTree } from '../components/FolderTree.jsx';
import { Icon } from '../components/Icons.jsx';
import { Pill } from '../components/ui.jsx';
import { errorText, mappingLabel, toggleExcluded, uuidV4 } from '../format.js';
import { useStore } from '../store.js';
import { platformTexts } from '../texts.js';

export function FoldersScreen() {
  const env = useStore('env');
  const settings = useStore('settings');
  const managed = !!settings?.files_path_is_managed;
  const texts = platformTexts(env);

  const [mappings, setMappings] = useState([]);
  const [folders, setFolders] = useState([]);
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState(null);
  const [panelOpen, setPanelOpen] = useState(false);
  const [selected, setSelected] = useState('');
  const [localPath, setLocalPath] = useState('');
  const [includeSubfolders, setIncludeSubfolders] = useState(true);
  const [picking, setPicking] = useState(false);
  const [editorOf, setEditorOf] = useState(null);
  const [localExclusion, setLocalExclusion] = useState('');

  // Loads may overlap after quick changes; only the latest one started is applied.
  const loadSeq = useRef(0);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);

  const load = useCallback(async () => {
    const mine = ++loadSeq.current;
    setLoading(true);
    const [m, f] = await Promise.allSettled([
      commandClient.listMappings(),
      commandClient.listRemoteFolders(),
    ]);
    if (!alive.current || mine !== loadSeq.current) return;
    if (m.status === 'fulfilled') {
      setMappings(m.value ?? []);
      setFolders(f.status === 'fulfilled' ? (f.value ?? []) : []);
    } else {
      setError(errorText(m.reason));
    }
    setLoading(false);
  }, []);

  useEffect(() => {
    load();
  }, [load]);

  const selectedFolder = folders.find((f) => f.id === selected);
  const canSave = !!selected && (managed || !!localPath) && !saving;

  async function pickLocal() {
    setPicking(true);
    try {
      const path = await commandClient.pickDirectory('Lokaler Ordner für dieses Mapping');
      if (path !== null && alive.current) setLocalPath(path);
    } catch {
      // The previous path stays.
    } finally {
      if (alive.current) setPicking(false);
    }
  }

  async function add() {
    if (!selected || (!managed && !localPath)) return;
    setSaving(true);
    setError(null);
    const folder = folders.find((f) => f.id === selected);
    const mapping = {
      id: uuidV4(),
      folder_id: selected,
      folder_display_path: folder?.path || folder?.name || selected,
      local_path: managed ? '' : localPath,
      include_subfolders: includeSubfolders,
      enabled: true,
      excluded_folder_ids: [],
      excluded_local_paths: [],
    };
    try {
      await commandClient.upsertMapping(mapping);
      if (!alive.current) return;
      setSelected('');
      setLocalPath('');
      setIncludeSubfolders(true);
      setPanelOpen(false);
      load();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setSaving(false);
    }
  }

  // A change sends the whole mapping as last loaded with one key changed; a failure shows
  // nothing and loads nothing.
  async function change(mapping, patch) {
    try {
      await commandClient.upsertMapping({ ...mapping, ...patch });
    } catch {
      return false;
    }
    load();
    return true;
  }

  async function remove(mapping) {
    const question = managed
      ? 'Diesen Ordner wirklich ausblenden?\n\nAuf dem Server bleibt alles unverändert — er erscheint nur nicht mehr im Finder.'
      : 'Diesen Sync-Pfad wirklich entfernen?\n\nLokale Dateien bleiben erhalten — synchronisiert wird dieser Pfad jedoch nicht mehr.';
    if (!window.confirm(question)) return;
    try {
      await commandClient.removeMapping(mapping.id);
      load();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
  }

  async function addLocalExclusion(mapping) {
    const text = localExclusion.trim();
    if (text === '') return;
    const ok = await change(mapping, {
      excluded_local_paths: [...(mapping.excluded_local_paths ?? []), text],
    });
    if (ok && alive.current) setLocalExclusion('');
  }

  return (
    <section className="card" data-testid="folders-screen">
      <div className="card-header">
        <h2 className="card-title">{managed ? 'Sichtbare Ordner' : 'Sync-Pfade'}</h2>
        <button type="button" className="btn ghost small" onClick={() => setPanelOpen((v) => !v)}>
          {panelOpen ? '× Abbrechen' : '+ Ordner hinzufügen'}
        </button>
      </div>

      {managed ? (
        <p className="muted">
          Hier entscheidest du, welche Zelto-Connect-Ordner im {texts.fileManager} erscheinen.
          Dateien werden erst heruntergeladen, wenn du sie öffnest. Brauchst du nur einzelne Ordner,
          kannst du „Alle Dateien“ <strong>ausschalten</strong>.
        </p>
      ) : (
        <p className="muted">
          Hier entscheidest du, welche Zelto-Connect-Ordner wohin auf {texts.yourDevice}{' '}
          synchronisiert werden. Du kannst mehrere Sync-Pfade anlegen, etwa einen Ordner in einen
          eigenen Pfad und alles andere im Standardordner. Den Standard-Sync („Alle Dateien“) kannst
          du ganz <strong>ausschalten</strong>, um nur ausgewählte Ordner zu synchronisieren.
        </p>
      )}

      {error && (
        <div className="error-box" role="alert" data-testid="folders-error">
          {error}
        </div>
      )}

      {panelOpen && (
        <div className="add-panel fade-in" data-testid="add-panel">
          <div className="field">
            <div className="field-label">Zelto-Connect-Ordner</div>
            {folders.length === 0 ? (
              <div className="muted empty-box">Keine Ordner abrufbar.</div>
            ) : (
              <FolderTree folders={folders} value={selected} onSelect={setSelected} />
            )}
            {selectedFolder && (
              <div className="muted small-note">
                Ausgewählt: <code>{selectedFolder.path || selectedFolder.name}</code>
              </div>
            )}
          </div>

          {!managed && (
            <div className="field">
              <div className="field-label">Lokaler Pfad</div>
              <div className="path-row">
                {localPath ? (
                  <code className="ellipsis">{localPath}</code>
                ) : (
                  <span className="muted">Kein Ordner gewählt</span>
                )}
                <button type="button" className="btn ghost small" disabled={picking} onClick={pickLocal}>
                  {picking ? '…' : localPath ? 'Ändern' : 'Wählen…'}
                </button>
              </div>
              <div className="muted small-note">
                Dateien landen direkt in diesem Pfad, ohne zusätzlichen Unterordner.
              </div>
            </div>
          )}

          <label className="checkbox">
            <input
              type="checkbox"
              checked={includeSubfolders}
              onChange={(e) => setIncludeSubfolders(e.target.checked)}
            />
            Unterordner einschließen
          </label>

          <div className="row-end">
            <button type="button" className="btn primary" disabled={!canSave} onClick={add}>
              {saving ? 'Speichert…' : managed ? 'Ordner aufnehmen' : 'Sync-Pfad speichern'}
            </button>
          </div>
        </div>
      )}

      <div className="mapping-list">
        {loading ? (
          <p className="muted">Lade…</p>
        ) : mappings.length === 0 ? (
          <p className="muted">{managed ? 'Noch keine Auswahl getroffen.' : 'Noch keine Sync-Pfade konfiguriert.'}</p>
        ) : (
          mappings.map((m) => (
            <div key={m.id} className="mapping" data-mapping-id={m.id}>
              <div className="mapping-row">
                <span className="mapping-icon">
                  <Icon name={m.folder_id ? 'folder' : 'globe'} />
                </span>
                <div className={`mapping-body${m.enabled === false ? ' disabled' : ''}`}>
                  <span className="mapping-label">{mappingLabel(m)}</span>
                  {!managed && (
                    <>
                      <span className="muted"> → </span>
                      <code className="mapping-path">{m.local_path}</code>
                    </>
                  )}
                  {m.include_subfolders === false && <Pill tone="warning">nur diese Ebene</Pill>}
                  {(m.excluded_folder_ids?.length ?? 0) > 0 && (
                    <Pill tone="info">{m.excluded_folder_ids.length} Ausschlüsse</Pill>
                  )}
                  {m.enabled === false && <Pill tone="neutral">deaktiviert</Pill>}
                </div>
                <div className="mapping-actions">
                  <button
                    type="button"
                    role="switch"
                    aria-checked={!!m.enabled}
                    className={`switch${m.enabled ? ' on' : ''}`}
                    title={m.enabled ? 'Deaktivieren' : 'Aktivieren'}
                    onClick={() => change(m, { enabled: !m.enabled })}
                  >
                    <span className="switch-knob" />
                  </button>
                  <button
                    type="button"
                    className="btn ghost small"
                    onClick={() => setEditorOf(editorOf === m.id ? null : m.id)}
                  >
                    {editorOf === m.id ? 'Schließen' : 'Bearbeiten'}
                  </button>
                  {m.id !== 'default' && (
                    <button type="button" className="btn ghost small text-error" onClick={() => remove(m)}>
                      Entfernen
                    </button>
                  )}
                </div>
              </div>
              {editorOf === m.id && (
                <MappingEditor
                  mapping={m}
                  folders={folders}
                  input={localExclusion}
                  setInput={setLocalExclusion}
                  onToggleFolder={(id) =>
                    change(m, { excluded_folder_ids: toggleExcluded(m.excluded_folder_ids, id) })
                  }
                  onAddLocal={() => addLocalExclusion(m)}
                  onRemoveLocal={(index) =>
                    change(m, {
                      excluded_local_paths: (m.excluded_local_paths ?? []).filter((_, i) => i !== index),
                    })
                  }
                />
              )}
            </div>
          ))
        )}
      </div>
    </section>
  );
}

function MappingEditor({ mapping, folders, input, setInput, onToggleFolder, onAddLocal, onRemoveLocal }) {
  const excluded = new Set(mapping.excluded_folder_ids ?? []);
  const blank = input.trim() === '';
  return (
    <div className="editor fade-in" data-testid="mapping-editor">
      <h3 className="section-heading">Ordner ausschließen</h3>
      <p className="muted small-note">
        Hier kannst du Ordner aus dem Sync ausschließen — sie werden lokal nicht angelegt und nicht
        aktualisiert.
      </p>
      {folders.length === 0 ? (
        <div className="muted empty-box">Keine Ordner abrufbar.</div>
      ) : (
        <div className="exclude-list">
          {folders.map((f) => (
            <label key={f.id} className="exclude-line" data-folder-id={f.id}>
              <input type="checkbox" checked={excluded.has(f.id)} onChange={() => onToggleFolder(f.id)} />
              <span style={{ paddingLeft: `${(f.depth ?? 0) * 14}px` }}>📁 {f.name}</span>
              {excluded.has(f.id) && <Pill tone="warning">ausgeschlossen</Pill>}
            </label>
          ))}
        </div>
      )}

      <h3 className="section-heading">Lokale Ausschlüsse</h3>
      <p className="muted small-note">
        Pfade relativ zu <code>{mapping.local_path}</code>, die nicht mit dem Server abgeglichen
        werden (z.B. <code>scratch</code>, <code>.DS_Store</code>, <code>privat</code>).
      </p>
      {(mapping.excluded_local_paths ?? []).map((p, i) => (
        <div className="list-row" key={`${i}-${p}`}>
          <code>{p}</code>
          <span className="spacer" />
          <button type="button" className="btn ghost small" onClick={() => onRemoveLocal(i)}>
            Entfernen
          </button>
        </div>
      ))}
      <div className="path-row">
        <input
          type="text"
          className="input"
          placeholder="z.B. .DS_Store oder Projekte/Privat"
          value={input}
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') onAddLocal();
          }}
        />
        <button type="button" className="btn ghost small" disabled={blank} onClick={onAddLocal}>
          Hinzufügen
        </button>
      </div>
    </div>
  );
}
