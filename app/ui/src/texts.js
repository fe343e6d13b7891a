// Texts and tables shared by the sidebar and the screens.

const PLATFORM_TEXTS = {
  macos: {
    thisDevice: 'diesen Mac',
    yourDevice: 'deinem Mac',
    fileManager: 'Finder',
    shellLocation: 'im Finder unter Orte',
    shellToggleLabel: 'Im Finder einbinden',
  },
  windows: {
    thisDevice: 'diesen PC',
    yourDevice: 'deinem PC',
    fileManager: 'Explorer',
    shellLocation: 'im Explorer in der Seitenleiste',
    shellToggleLabel: 'Im Explorer einbinden',
  },
  linux: {
    thisDevice: 'diesen Rechner',
    yourDevice: 'deinem Rechner',
    fileManager: 'Dateimanager',
    shellLocation: 'im Dateimanager',
    shellToggleLabel: 'Im Dateimanager einbinden',
  },
};

export function platformTexts(env) {
  const platform = env?.platform;
  return Object.hasOwn(PLATFORM_TEXTS, platform) ? PLATFORM_TEXTS[platform] : PLATFORM_TEXTS.linux;
}

export const STATE_LABELS = {
  ok: 'Synchronisiert',
  syncing: 'Synchronisiere…',
  paused: 'Pausiert',
  error: 'Fehler',
  idle: 'Bereit',
};

export const ROUTES = [
  { id: 'status', title: 'Übersicht', icon: 'house' },
  { id: 'folders', title: 'Ordner', icon: 'folder' },
  { id: 'activity', title: 'Aktivität', icon: 'pulse' },
  { id: 'accounts', title: 'Konten', icon: 'persons' },
  { id: 'settings', title: 'Einstellungen', icon: 'gear' },
  { id: 'about', title: 'Über', icon: 'info' },
];

// The route entry to show: an unknown id shows the overview.
export function routeFor(id) {
  return ROUTES.find((r) => r.id === id) ?? ROUTES[0];
}
