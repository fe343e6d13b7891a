import { useEffect } from 'react';
import { Sidebar } from './components/Sidebar.jsx';
import { Spinner } from './components/ui.jsx';
import { AboutScreen } from './screens/AboutScreen.jsx';
import { AccountsScreen } from './screens/AccountsScreen.jsx';
import { ActivityScreen } from './screens/ActivityScreen.jsx';
import { FoldersScreen } from './screens/FoldersScreen.jsx';
import { SettingsScreen } from './screens/SettingsScreen.jsx';
import { StatusScreen } from './screens/StatusScreen.jsx';
import { WelcomeScreen } from './screens/WelcomeScreen.jsx';
import { appStore, useStore } from './store.js';
import { routeFor } from './texts.js';

const SCREENS = {
  status: StatusScreen,
  folders: FoldersScreen,
  activity: ActivityScreen,
  accounts: AccountsScreen,
  settings: SettingsScreen,
  about: AboutScreen,
};

export const POLL_PERIOD_MS = 3000;

export function App() {
  const settings = useStore('settings');
  const route = routeFor(useStore('route'));

  useEffect(() => {
    const { startPolling, stopPolling } = appStore.get();
    startPolling(POLL_PERIOD_MS);
    return stopPolling;
  }, []);

  if (settings == null) {
    return (
      <div className="center-fill">
        <Spinner />
      </div>
    );
  }
  if (!settings.paired) return <WelcomeScreen />;

  const Screen = SCREENS[route.id];
  return (
    <div className="shell">
      <Sidebar />
      <main className="main-column">
        <header className="topbar">
          <h1>{route.title}</h1>
        </header>
        <div className="content fade-in" key={route.id} data-route={route.id}>
          <Screen />
        </div>
      </main>
    </div>
  );
}
