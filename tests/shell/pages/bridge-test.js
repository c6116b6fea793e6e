// Test page helpers: every event of the names listened to is recorded, with
// the payload exactly as it arrived.
const events = [];
const unlisteners = new Map();
const internals = window.__TOVAN_INTERNALS__;
const log = (text) => { document.getElementById('log').textContent += text + '\n'; };

async function listen(name) {
  const handler = internals.transformCallback((event) => {
    events.push({ name, payload: event.payload, id: event.id, event: event.event });
    log(name + ' ' + JSON.stringify(event.payload));
  });
  const eventId = await internals.invoke('plugin:event|listen', { event: name, target: { kind: 'Any' }, handler });
  unlisteners.set(name, eventId);
  return eventId;
}

async function unlisten(name) {
  const eventId = unlisteners.get(name);
  window.__TOVAN_EVENT_PLUGIN_INTERNALS__.unregisterListener(name, eventId);
  await internals.invoke('plugin:event|unlisten', { event: name, eventId });
  unlisteners.delete(name);
}

function call(channel, payload) {
  const request = payload === undefined ? { channel } : { channel, payload };
  return internals.invoke('ipc_invoke', { request });
}

window.__shellTest = {
  events,
  listen,
  unlisten,
  call,
  command: (cmd, args) => internals.invoke(cmd, args),
  styleApplied: () => getComputedStyle(document.getElementById('titlebar')).backgroundColor,
  darkScheme: () => window.matchMedia('(prefers-color-scheme: dark)').matches,
};
document.getElementById('ready').hidden = false;

// A page re-created after a close into the tray reports its boot by itself
// when the test asked for it before the close.
if (localStorage.getItem('shellTest.autoboot') === '1') call('app:notifyBootstrapComplete');
