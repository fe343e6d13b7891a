import { describe, expect, test } from 'vitest';
import { platformTexts, ROUTES, routeFor } from '../../src/texts.js';

describe('platformTexts', () => {
  test.each([
    [null, 'diesen Rechner', 'deinem Rechner', 'Dateimanager'],
    [{ platform: 'linux' }, 'diesen Rechner', 'deinem Rechner', 'Dateimanager'],
    [{ platform: 'plan9' }, 'diesen Rechner', 'deinem Rechner', 'Dateimanager'],
    [{ platform: 'constructor' }, 'diesen Rechner', 'deinem Rechner', 'Dateimanager'],
    [{ platform: 'windows' }, 'diesen PC', 'deinem PC', 'Explorer'],
    [{ platform: 'macos' }, 'diesen Mac', 'deinem Mac', 'Finder'],
  ])('%j', (env, thisDevice, yourDevice, fileManager) => {
    expect(platformTexts(env)).toMatchObject({ thisDevice, yourDevice, fileManager });
  });
});

describe('routes', () => {
  test('sidebar order and titles', () => {
    expect(ROUTES.map((r) => [r.id, r.title])).toEqual([
      ['status', 'Übersicht'],
      ['folders', 'Ordner'],
      ['activity', 'Aktivität'],
      ['accounts', 'Konten'],
      ['settings', 'Einstellungen'],
      ['about', 'Über'],
    ]);
  });
  test.each([
    ['accounts', 'Konten'],
    ['nirgendwo', 'Übersicht'],
    [undefined, 'Übersicht'],
  ])('%s shows %s', (id, title) => {
    expect(routeFor(id).title).toBe(title);
  });
});
