import { useMemo, useState } from 'react';
import { groupFolders, ROOT_GROUP } from '../format.js';
import { Icon } from './Icons.jsx';

// Picks one remote folder from the flat list. All branches start collapsed; selecting a folder
// does not expand it.
export function FolderTree({ folders, value, onSelect }) {
  const groups = useMemo(() => groupFolders(folders), [folders]);
  const [expanded, setExpanded] = useState(() => new Set());

  const toggle = (id) =>
    setExpanded((prev) => {
      const next = new Set(prev);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  function renderGroup(key) {
    return (groups.get(key) ?? []).map((folder) => {
      const hasChildren = folder.has_children ?? (groups.get(folder.id)?.length ?? 0) > 0;
      const open = expanded.has(folder.id);
      const selected = folder.id === value;
      return (
        <div key={folder.id} className="tree-node">
          <div className={`tree-row${selected ? ' selected' : ''}`} data-folder-id={folder.id}>
            {hasChildren ? (
              <button
                type="button"
                className={`tree-caret${open ? ' open' : ''}`}
                aria-label={open ? 'Einklappen' : 'Aufklappen'}
                aria-expanded={open}
                onClick={() => toggle(folder.id)}
              >
                <Icon name="chevron" size={14} />
              </button>
            ) : (
              <span className="tree-caret-space" />
            )}
            <button type="button" className="tree-label" onClick={() => onSelect(folder.id)}>
              <Icon name="folder" size={14} />
              <span className="tree-name">{folder.name}</span>
              {selected && <Icon name="check" size={14} className="tree-check" />}
            </button>
          </div>
          {hasChildren && open && <div className="tree-children">{renderGroup(folder.id)}</div>}
        </div>
      );
    });
  }

  return (
    <div className="folder-tree" role="tree">
      {renderGroup(ROOT_GROUP)}
    </div>
  );
}
