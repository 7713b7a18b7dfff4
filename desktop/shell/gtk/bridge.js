// Injected at document start into the application's pages: the page's one way to the shell.
// window.vosketraBridge.invoke(command, args) resolves with the command's value or rejects
// with the error text meant for the user.
(() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.vosketra;
  if (!channel || window.vosketraBridge) {
    return;
  }
  // A long command is answered with a ticket at once; its answer comes later through
  // __vosketraBridgeAnswer. The shell answers every call within its own time-outs; the page's
  // limit only keeps a call from waiting for ever should the shell never answer.
  const waiting = new Map();
  const early = new Map();
  const settle = (text) => {
    const reply = JSON.parse(text);
    if (reply.ok) {
      return reply.value;
    }
    throw reply.error;
  };
  const awaitTicket = (ticket, withinMs) =>
    new Promise((resolve, reject) => {
      let timer = null;
      const finish = (text) => {
        if (timer !== null) {
          clearTimeout(timer);
        }
        waiting.delete(ticket);
        try {
          resolve(settle(text));
        } catch (error) {
          reject(error);
        }
      };
      if (early.has(ticket)) {
        const text = early.get(ticket);
        early.delete(ticket);
        finish(text);
        return;
      }
      waiting.set(ticket, finish);
      if (typeof withinMs === "number") {
        timer = setTimeout(() => {
          waiting.delete(ticket);
          reject("桌面客户端长时间未响应，请稍后重试");
        }, withinMs);
      }
    });
  const answer = (ticket, text) => {
    const finish = waiting.get(ticket);
    if (finish) {
      finish(text);
    } else {
      // Came before its ticket. Answers meant for a page shown earlier never find theirs, so
      // only the latest few are kept.
      early.set(ticket, text);
      if (early.size > 32) {
        early.delete(early.keys().next().value);
      }
    }
  };
  const invoke = (command, args) => {
    if (typeof command !== "string") {
      return Promise.reject("命令参数无效");
    }
    const message = JSON.stringify({ command, args: args === undefined ? null : args });
    return channel.postMessage(message).then((text) => {
      const reply = JSON.parse(text);
      if (typeof reply.pending === "number") {
        return awaitTicket(reply.pending, reply.within_ms);
      }
      return settle(text);
    });
  };
  Object.defineProperty(window, "__vosketraBridgeAnswer", {
    value: answer,
    writable: false,
    configurable: false,
  });
  Object.defineProperty(window, "vosketraBridge", {
    value: Object.freeze({ invoke }),
    writable: false,
    configurable: false,
  });
})();
