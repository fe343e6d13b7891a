import { useStore } from '../store.js';
import { platformTexts } from '../texts.js';

export function AboutScreen() {
  const env = useStore('env');
  const texts = platformTexts(env);
  return (
    <section className="card about" data-testid="about-screen">
      <img src="/icon.png" width="64" height="64" alt="" className="about-icon" />
      <h2>Zelto Connect Norquill</h2>
      <p className="muted" data-testid="about-version">
        Version {env?.version ?? '0.1.0'}
      </p>
      <p className="lead">
        Zelto Connect Norquill synchronisiert deine Zelto-Connect-Dateien in einen lokalen Ordner —
        direkt mit deinem Zelto-Connect-Konto.
      </p>
      <ul className="promises">
        <li>
          <strong>Sicher:</strong> nur Dateien, auf die du in Zelto Connect Zugriff hast, landen auf{' '}
          {texts.yourDevice}.
        </li>
        <li>
          <strong>Robust bei großen Dateien:</strong> Uploads laufen in Blöcken, unterbrochene
          Transfers setzen automatisch fort.
        </li>
        <li>
          <strong>Konflikt-sicher:</strong> wenn ein Kollege gleichzeitig editiert, legt Zelto
          automatisch eine Konflikt-Kopie an — nichts geht verloren.
        </li>
        <li>
          <strong>Sperren respektiert:</strong> wenn jemand eine Datei in Bearbeitung hat, wirst du
          gewarnt bevor du überschreibst.
        </li>
      </ul>
    </section>
  );
}
