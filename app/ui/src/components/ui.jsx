// Small building blocks shared by the screens.

export function Pill({ tone = 'neutral', dot = false, pulse, className = '', children, ...rest }) {
  return (
    <span className={`pill tone-${tone} ${className}`} {...rest}>
      {dot && <span className={`dot${pulse ? ` pulse-${pulse}` : ''}`} />}
      {children}
    </span>
  );
}

export function Banner({ tone, small = false, lead, children, testId }) {
  return (
    <div className={`banner banner-${tone}${small ? ' banner-small' : ''}`} data-testid={testId}>
      {lead && (
        <>
          <strong className="banner-lead">{lead}</strong>{' '}
        </>
      )}
      {children}
    </div>
  );
}

export function Spinner({ small = false }) {
  return <span className={small ? 'spinner spinner-small' : 'spinner'} role="status" aria-label="Lädt" />;
}

export function Card({ title, className = '', children, testId, headerExtra }) {
  return (
    <section className={`card ${className}`} data-testid={testId}>
      {(title || headerExtra) && (
        <div className="card-header">
          {title && <h2 className="card-title">{title}</h2>}
          {headerExtra}
        </div>
      )}
      {children}
    </section>
  );
}

// Fire-and-forget calls still need their rejection handled, or the page logs an unhandled one.
export function ignore(promise) {
  promise.catch(() => {});
}
