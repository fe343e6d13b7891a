// The bridge that the service's web windows load into every page they show, before the page's own
// scripts. Each double percent sign is a hole that the program fills, in order: extra members of
// NativeZeltoApp, the platform, the version, the development flag (a bare literal), the platform
// for the html element and the platform for the ready line.
(function () {
  'use strict';

  function inv(cmd, args) {
    var payload = args === undefined ? {} : args;
    var ipc = window.__ovraShell;
    if (ipc && typeof ipc.invoke === 'function') {
      try {
        return Promise.resolve(ipc.invoke(cmd, payload));
      } catch (e) {
        return Promise.reject(e);
      }
    }
    return Promise.reject(new Error('NativeZelto: IPC unavailable'));
  }

  window.NativeZeltoDesktop = {
    isDesktopApp: true,
    getEnv: function () { return inv('bridge_get_env'); },
    saveDomain: function (domain) { return inv('bridge_save_domain', { domain: domain }); },
    getDomain: function () { return inv('bridge_get_domain'); },
    clearDomain: function () { return inv('bridge_clear_domain'); },
    showNotification: function (o) {
      return inv('bridge_show_notification', {
        title: (o && o.title) || '',
        body: (o && o.body) || '',
        url: (o && o.url) || null,
      });
    },
    setBadge: function (count) { return inv('bridge_set_badge', { count: count | 0 }); },
    navigateTo: function (url) { return inv('bridge_navigate_to', { url: url }); },
    getNotificationPermission: function () { return inv('bridge_notification_permission'); },
    requestNotificationPermission: function () {
      return inv('bridge_request_notification_permission');
    },
    share: function (o) {
      return inv('bridge_share', {
        url: (o && o.url) || null,
        text: (o && o.text) || null,
        title: (o && o.title) || null,
      });
    },
    pickImage: function (o) { return inv('bridge_pick_image', { source: (o && o.source) || null }); },
    openExternal: function (url) { return inv('bridge_open_external', { url: url }); },
  };

  window.NativeZeltoApp = {
    isNativeApp: function () { return true; },
    isDesktopApp: function () { return true; },
    isMobileApp: function () { return false; },
    scanQR: function () {
      return Promise.resolve({ success: false, error: 'Not supported on desktop' });
    },
    pickImage: function (o) { return window.NativeZeltoDesktop.pickImage(o); },
    share: function (o) { return window.NativeZeltoDesktop.share(o); },%%
  };

  // A signed-in web session asks its own server for a sync token and hands it over, so the
  // account is set up without a pairing code. Never throws into the page.
  async function provisionSync() {
    try {
      var request = await inv('sync_provisioning_request');
      if (!request || !request.needed) return;
      var meta = document.querySelector('meta[name="csrf-token"]');
      if (!meta || !meta.content) return;
      var reply = await fetch('/api/v2/devices/sync-token', {
        method: 'POST',
        credentials: 'same-origin',
        headers: {
          'Content-Type': 'application/json',
          'Accept': 'application/json',
          'X-CSRF-TOKEN': meta.content,
        },
        body: JSON.stringify({
          device_os: request.device_os,
          device_hostname: request.device_hostname,
          app_version: request.app_version,
        }),
      });
      // 401/419: not signed in yet; 403: pairing switched off. Normal states, not errors.
      if (!reply.ok) return;
      var data = (await reply.json()).data || {};
      if (!data.token || !data.device) return;
      await inv('provision_from_session', {
        token: data.token,
        deviceId: data.device.id,
        scopes: data.device.scopes || null,
      });
      console.log('[Zelto Desktop] sync provisioned from session');
    } catch (e) {
      console.debug('[Zelto Desktop] sync provisioning skipped', e);
    }
  }

  // The web app's own login screen while sync still works: ask once per load to be signed back in.
  var healAsked = false;
  function maybeHeal() {
    if (healAsked) return;
    var root = document.documentElement;
    if (!root || root.getAttribute('data-zelto-screen') !== 'login') return;
    healAsked = true;
    inv('web_session_heal').catch(function () {});
  }
  function armHeal() {
    try {
      new MutationObserver(maybeHeal).observe(document.documentElement, {
        attributes: true,
        attributeFilter: ['data-zelto-screen'],
      });
    } catch (e) {
      // No observer: the check below still runs once.
    }
    maybeHeal();
  }
  if (document.documentElement) {
    armHeal();
  } else {
    document.addEventListener('DOMContentLoaded', armHeal, { once: true });
  }

  var cfg = {
    isNativeApp: true,
    isDesktopApp: true,
    isMobileApp: false,
    platform: '%%',
    version: '%%',
    isDev: %%,
  };
  window.__nativeZeltoConfig = cfg;
  function apply() {
    try {
      var root = document.documentElement;
      root.setAttribute('data-native-app', 'desktop');
      root.setAttribute('data-platform', '%%');
      if (document.head && !document.getElementById('native-app-config')) {
        var el = document.createElement('script');
        el.id = 'native-app-config';
        el.type = 'application/json';
        el.textContent = JSON.stringify(cfg);
        document.head.appendChild(el);
      }
    } catch (e) {
      // Markers are best effort.
    }
  }
  if (document.documentElement) {
    apply();
  } else {
    document.addEventListener('DOMContentLoaded', apply, { once: true });
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', function () { provisionSync(); }, { once: true });
  } else {
    provisionSync();
  }

  // Pages that rebuild their document (or replace the html element) get the markers back.
  try {
    new MutationObserver(function () {
      var root = document.documentElement;
      if (root && !root.hasAttribute('data-native-app')) apply();
    }).observe(document, { childList: true, subtree: true });
  } catch (e) {
    // Without the observer the markers stay as first applied.
  }

  console.log('[Zelto Desktop] native bridge ready (%%)');
})();
