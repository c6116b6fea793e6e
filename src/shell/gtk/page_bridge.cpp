/*
 * Gives pages an invoke and event interface over one message channel, and sorts the shell commands
 * they send back. `invoke` keeps listen and unlisten in the page's own maps; another command goes
 * out as JSON text, and the promise resolves with the parsed reply. Events come the other way
 * through `__TOVAN_DELIVER__`, which parses the payload once and walks a copy of the listener map,
 * so a callback may add or remove listeners meanwhile. `unregisterListener` finds the callback
 * through that map, so it has to run before `unlisten` removes the entry. A second run in the same
 * page changes nothing.
 */
#include "shell/gtk/page_bridge.hpp"

namespace ravu2::gtk {

// Listener registration lives in the page: "plugin:event|listen" and
// "plugin:event|unlisten" never leave it. Everything else is posted to the
// shell as {cmd, args} JSON text and answered with JSON text.
const char* const kBridgeScript = R"JS(
(() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (window.__TOVAN_INTERNALS__ || !handlers || !handlers.tovan) return;
  const channel = handlers.tovan;
  const callbacks = new Map();
  const listeners = new Map();
  let nextCallbackId = 1;
  let nextEventId = 1;

  function transformCallback(callback, once) {
    const id = nextCallbackId++;
    callbacks.set(id, { callback, once: Boolean(once) });
    return id;
  }

  function runCallback(id, value) {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    try { entry.callback(value); } catch (error) { console.error(error); }
  }

  function listen(args) {
    const event = String(args && args.event);
    const handler = Number(args && args.handler);
    if (!callbacks.has(handler)) throw new Error('plugin:event|listen: unknown handler');
    const id = nextEventId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return id;
  }

  function unlisten(args) {
    const map = listeners.get(String(args && args.event));
    if (map) map.delete(Number(args && args.eventId));
    return null;
  }

  function unregisterListener(event, eventId) {
    const map = listeners.get(String(event));
    const handler = map && map.get(Number(eventId));
    if (handler !== undefined) callbacks.delete(handler);
  }

  async function invoke(cmd, args, options) {
    void options;
    const body = args === undefined ? {} : args;
    if (cmd === 'plugin:event|listen') return listen(body);
    if (cmd === 'plugin:event|unlisten') return unlisten(body);
    const text = await channel.postMessage(JSON.stringify({ cmd: String(cmd), args: body }));
    return JSON.parse(text);
  }

  function deliver(event, payloadText) {
    const map = listeners.get(event);
    if (!map || map.size === 0) return;
    const payload = JSON.parse(payloadText);
    for (const [id, handler] of Array.from(map)) runCallback(handler, { event, id, payload });
  }

  const fixed = (value) => ({ value, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '__TOVAN_INTERNALS__', fixed(Object.freeze({ invoke, transformCallback })));
  Object.defineProperty(window, '__TOVAN_EVENT_PLUGIN_INTERNALS__', fixed(Object.freeze({ unregisterListener })));
  Object.defineProperty(window, '__TOVAN_DELIVER__', fixed(deliver));

  // Drag region: a press that moves starts a window move; a double click
  // toggles maximisation. Controls inside a region keep their own clicks.
  const interactive = 'button, a, input, select, textarea, [role="button"], [data-tovan-no-drag]';
  let pressed = null;
  const inRegion = (target) => {
    if (!(target instanceof Element)) return false;
    const region = target.closest('[data-tovan-drag-region]');
    if (!region) return false;
    const control = target.closest(interactive);
    return !control || !region.contains(control) || control === region;
  };
  const send = (cmd) => { invoke(cmd, {}).catch(() => {}); };
  window.addEventListener('mousedown', (e) => {
    pressed = null;
    if (e.button !== 0 || !inRegion(e.target)) return;
    if (e.detail >= 2) return;
    pressed = { x: e.screenX, y: e.screenY };
  }, true);
  window.addEventListener('mousemove', (e) => {
    if (!pressed) return;
    if ((e.buttons & 1) === 0) { pressed = null; return; }
    if (Math.abs(e.screenX - pressed.x) + Math.abs(e.screenY - pressed.y) < 3) return;
    pressed = null;
    send('plugin:window|start_dragging');
  }, true);
  window.addEventListener('mouseup', () => { pressed = null; }, true);
  window.addEventListener('dblclick', (e) => {
    if (e.button === 0 && inRegion(e.target)) send('plugin:window|internal_toggle_maximize');
  }, true);
})();
)JS";

// Matches whole strings, case included, so the names here and those sent by kBridgeScript have to
// change together. "plugin:event|listen" is answered inside the page; should it arrive here all
// the same, it ends as Refused.
PageCommand classify_page_command(std::string_view command) {
    if (command == "plugin:event|emit") return PageCommand::Emit;
    if (command == "plugin:event|emit_to") return PageCommand::EmitTo;
    // Sent by the script's drag region with empty args once a held press has moved 3 pixels,
    // counted as horizontal plus vertical distance: 2 across and 1 down is enough, 1 and 1 is not.
    if (command == "plugin:window|start_dragging") return PageCommand::StartDragging;
    if (command == "plugin:window|internal_toggle_maximize") return PageCommand::ToggleMaximize;
    // An empty or unknown command ends here, and so does "ipc_invoke", which has no value in the
    // enum: a caller has to pick that one out before it asks for the class.
    return PageCommand::Refused;
}

}  // namespace ravu2::gtk
