#include "shell/bridge_script.hpp"

namespace qm::shell {

// Native answers every message with {ok, value} or {ok: false, error}; the promise then resolves
// with the value or rejects with the error value itself. Handlers are kept here; native only
// counts listeners so it sends nothing nobody listens to.
std::string_view bridge_script() {
    return R"js((() => {
  'use strict';
  if (window.__QM__) return;
  const handler = window.webkit.messageHandlers.qm;
  const call = async (message) => {
    const answer = await handler.postMessage(message);
    if (answer && answer.ok === true) return answer.value;
    throw answer && 'error' in answer ? answer.error : 'the shell did not answer';
  };
  const listeners = new Map();
  let nextId = 1;
  const deliver = (name, payloadJson) => {
    const handlers = listeners.get(name);
    if (!handlers || handlers.size === 0) return;
    const payload = JSON.parse(payloadJson);
    for (const fn of [...handlers.values()]) {
      try { fn(payload); } catch (error) { console.error(error); }
    }
  };
  const api = {
    invoke: (command, args) =>
      call({ op: 'invoke', command: String(command), args: args === undefined ? {} : args }),
    listen: async (event, fn) => {
      if (typeof fn !== 'function') throw 'listen needs a handler function';
      const name = String(event);
      const id = nextId++;
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, fn);
      try {
        await call({ op: 'listen', event: name });
      } catch (error) {
        listeners.get(name).delete(id);
        throw error;
      }
      // Never rejects: callers drop the result of an unlisten.
      return async () => {
        if (listeners.get(name).delete(id)) await call({ op: 'unlisten', event: name }).catch(() => {});
      };
    },
    restart: () => call({ op: 'restart' }),
  };
  Object.defineProperty(api, '__deliver', { value: deliver });
  Object.freeze(api);
  Object.defineProperty(window, '__QM__', { value: api, enumerable: false });
})();
)js";
}

std::string_view event_delivery_script() {
    return "if (window.__QM__) window.__QM__.__deliver(name, payload);";
}

} // namespace qm::shell
