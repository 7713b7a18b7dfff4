// Injected at document start into the application's pages: the page's one way to the shell.
// window.vosketraBridge.invoke(command, args) resolves with the command's value or rejects
// with the error text meant for the user.
(() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.vosketra;
  if (!channel || window.vosketraBridge) {
    return;
  }
  const invoke = (command, args) => {
    if (typeof command !== "string") {
      return Promise.reject("命令参数无效");
    }
    const message = JSON.stringify({ command, args: args === undefined ? null : args });
    return channel.postMessage(message).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) {
        return reply.value;
      }
      throw reply.error;
    });
  };
  Object.defineProperty(window, "vosketraBridge", {
    value: Object.freeze({ invoke }),
    writable: false,
    configurable: false,
  });
})();
