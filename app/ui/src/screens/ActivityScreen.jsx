import { Card, Pill } from '../components/ui.jsx';
import { jobKind, jobStateTone } from '../format.js';
import { useStore } from '../store.js';

export function ActivityScreen() {
  const activity = useStore('activity') ?? [];
  return (
    <Card title="Sync-Aktivität" testId="activity-screen">
      {activity.length === 0 ? (
        <p className="muted center">Noch keine Sync-Aktivität aufgezeichnet.</p>
      ) : (
        <table className="activity-table">
          <thead>
            <tr>
              <th aria-label="Art" />
              <th>Aktion</th>
              <th>Status</th>
              <th className="num">#</th>
              <th className="num">Versuche</th>
              <th>Fehler</th>
            </tr>
          </thead>
          <tbody>
            {activity.map((job, i) => {
              const kind = jobKind(job.kind);
              return (
                <tr key={job.id ?? `pos-${i}`}>
                  <td>
                    <span className="kind-icon">{kind.tableIcon}</span>
                  </td>
                  <td>{kind.label}</td>
                  <td>
                    <Pill tone={jobStateTone(job.state)}>{job.state}</Pill>
                  </td>
                  <td className="num mono">{job.id}</td>
                  <td className="num mono">{job.attempts}</td>
                  <td className="error-cell" title={job.last_error ?? undefined}>
                    {job.last_error ?? ''}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </Card>
  );
}
