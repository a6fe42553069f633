// The page-side half of the command channel, injected into the page before
// its own scripts: invoke (a promise answered by the back end), event
// listeners fed by the back end, and the five shell functions the page may
// use (listen, unlisten, version, window dragging, maximise toggle).
#pragma once

namespace desktop {

inline constexpr const char* bridge_script = R"JS(
(() => {
  'use strict';
  const channel = window.webkit.messageHandlers.invoke;
  const listeners = new Map();
  let nextId = 1;
  async function post(cmd, args) {
    const raw = await channel.postMessage(JSON.stringify({ cmd, args: args ?? {} }));
    const answer = JSON.parse(raw);
    if (answer.ok) return answer.value;
    throw answer.error;
  }
  function invoke(cmd, args) {
    if (typeof cmd !== 'string' || cmd.startsWith('plugin:')) {
      return Promise.reject('command ' + String(cmd) + ' not found');
    }
    return post(cmd, args);
  }
  function listen(event, handler) {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return Promise.resolve(() => unlisten(event, id));
  }
  function unlisten(event, id) {
    const set = listeners.get(event);
    if (set) set.delete(id);
  }
  Object.defineProperty(window, '__QUILLET_EMIT__', {
    value: (event, payload) => {
      const set = listeners.get(event);
      if (!set) return;
      for (const handler of [...set.values()]) {
        try { handler({ event, payload }); } catch (e) { console.error(e); }
      }
    },
    writable: false, configurable: false,
  });
  Object.defineProperty(window, '__QUILLET__', {
    value: Object.freeze({
      core: Object.freeze({ invoke }),
      event: Object.freeze({ listen, unlisten }),
      app: Object.freeze({ getVersion: () => post('plugin:app|version') }),
      window: Object.freeze({
        startDragging: () => post('plugin:window|start_dragging'),
        toggleMaximize: () => post('plugin:window|toggle_maximize'),
      }),
    }),
    writable: false, configurable: false,
  });
})();
)JS";

}  // namespace desktop
