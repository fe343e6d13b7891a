import { useRef, useState } from 'react';
import { commandClient } from '../commandClient.js';
import { Spinner } from '../components/ui.jsx';
import { errorText } from '../format.js';
import { useStore } from '../store.js';
import { platformTexts } from '../texts.js';

export function WelcomeScreen() {
  const env = useStore('env');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const busyRef = useRef(false);

  async function signIn() {
    if (busyRef.current) return;
    busyRef.current = true;
    setError(null);
    setBusy(true);
    try {
      await commandClient.addAccountLogin();
    } catch (e) {
      setError(errorText(e));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  }

  return (
    <div className="welcome" data-testid="welcome-screen">
      <div className="welcome-card fade-in-slow">
        <img src="/icon.png" width="52" height="52" alt="" className="welcome-icon" />
        <h1>Zelto Connect Norquill</h1>
        <p className="muted lead">
          Melde dich bei Zelto an, um deine Dateien auf {platformTexts(env).thisDevice} zu
          synchronisieren. Ordner und Einstellungen richtest du danach hier ein.
        </p>
        {error && (
          <div className="error-box" role="alert" data-testid="welcome-error">
            {error}
          </div>
        )}
        <button type="button" className="btn primary wide" disabled={busy} onClick={signIn}>
          {busy ? (
            <>
              <Spinner small /> Öffne Anmeldung…
            </>
          ) : (
            'Bei Zelto anmelden'
          )}
        </button>
      </div>
    </div>
  );
}
