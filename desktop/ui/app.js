// A small page for the shell until the full interface arrives: it takes a
// pending deep link, lists back-end events, and exposes the command channel.
'use strict';

const bridge = window.__QUILLET__;
const invoke = bridge.core.invoke;
const received = [];
window.quilletEvents = received;

function show(text) {
  const item = document.createElement('li');
  item.textContent = text;
  document.getElementById('events').appendChild(item);
}

for (const name of ['vault-locked', 'vault-manual-locked', 'vault-changed', 'clipboard-warning',
                    'browser-warning', 'quillet-deeplink', 'account-unlocked',
                    'unlock-use-password']) {
  bridge.event.listen(name, (event) => {
    received.push({ event: event.event, payload: event.payload });
    show(event.event + ' ' + JSON.stringify(event.payload));
  });
}

document.getElementById('titlebar').addEventListener('mousedown', (e) => {
  if (e.button === 0 && e.detail === 1) bridge.window.startDragging();
});
document.getElementById('titlebar').addEventListener('dblclick', () => bridge.window.toggleMaximize());

(async () => {
  document.getElementById('version').textContent = '版本 ' + await bridge.app.getVersion();
  const link = await invoke('deeplink_take').catch(() => null);
  if (link !== null) received.push({ event: 'quillet-deeplink', payload: link });
  document.getElementById('status').textContent = '就绪';
  document.body.dataset.ready = 'true';
})();
