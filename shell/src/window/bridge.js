// The host bridge of the main window's page. Injected by the shell before any
// page script runs, in the top frame only. Calls carry this run's token, so a
// frame that can reach the message channel but not this closure is refused.
(() => {
  "use strict";
  const token = "@BRIDGE_TOKEN@";
  const channel = window.webkit.messageHandlers.zentraHost;
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();

  // Failures reach the caller as the plain failure text, not an Error.
  const send = async (message) => {
    let reply;
    try {
      reply = await post({ ...message, token });
    } catch (error) {
      throw error && typeof error.message === "string" ? error.message : String(error);
    }
    return JSON.parse(reply);
  };

  const emit = (event, payloadJson) => {
    const handlers = listeners.get(event);
    if (!handlers) return;
    const payload = JSON.parse(payloadJson);
    for (const handler of [...handlers]) {
      try {
        handler({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  };

  const host = Object.freeze({
    invoke: (command, args = {}) => send({ kind: "invoke", command: String(command), args }),
    listen: async (event, handler) => {
      const name = String(event);
      await send({ kind: "listen", event: name });
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
    },
    appVersion: () => send({ kind: "version" }),
  });

  const fixed = { enumerable: false, configurable: false, writable: false };
  Object.defineProperty(window, "zentraHost", { value: host, ...fixed });
  Object.defineProperty(window, "__zentraHostEmit", { value: emit, ...fixed });
})();
