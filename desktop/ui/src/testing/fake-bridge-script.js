// The stand-in desktop bridge, as plain script text so the same code runs in Vitest (evaluated
// into jsdom) and in Chromium (injected before the page's own scripts). It records every call and
// answers from a script: a reply is { ok: value }, { error: rawText } or { hold: true } (the call
// stays in flight until released). Replies are looked up by "command path" for backend_get and
// backend_post, then by "command"; one-shot replies queued with `once` come before defaults.
(function (target) {
  var calls = [];
  var defaults = {};
  var queued = {};
  var pending = {};
  var nextId = 1;

  function keysFor(command, args) {
    var keys = [];
    if (args && typeof args.path === "string" && (command === "backend_get" || command === "backend_post")) {
      keys.push(command + " " + args.path);
    }
    keys.push(command);
    return keys;
  }

  function pick(keys) {
    for (var i = 0; i < keys.length; i++) {
      var queue = queued[keys[i]];
      if (queue && queue.length) return queue.shift();
    }
    for (var j = 0; j < keys.length; j++) {
      if (Object.prototype.hasOwnProperty.call(defaults, keys[j])) return defaults[keys[j]];
    }
    return null;
  }

  function settle(call, reply, resolve, reject) {
    call.settled = true;
    call.held = false;
    if (reply && Object.prototype.hasOwnProperty.call(reply, "error")) {
      reject(reply.error);
    } else {
      // The real bridge crosses a process boundary: answers arrive as fresh JSON values.
      resolve(JSON.parse(JSON.stringify(reply && "ok" in reply ? reply.ok : null) || "null"));
    }
  }

  var control = {
    calls: calls,
    set: function (key, reply) {
      defaults[key] = reply;
    },
    once: function (key, reply) {
      (queued[key] = queued[key] || []).push(reply);
    },
    release: function (id, reply) {
      var entry = pending[id];
      if (!entry) throw new Error("no held call " + id);
      delete pending[id];
      settle(entry.call, reply, entry.resolve, entry.reject);
    },
    held: function () {
      return calls.filter(function (call) {
        return call.held;
      });
    },
    count: function (key) {
      return calls.filter(function (call) {
        return keysFor(call.command, call.args).indexOf(key) !== -1;
      }).length;
    },
    reset: function () {
      calls.length = 0;
      defaults = {};
      queued = {};
    },
  };

  target.__fakeBridge = control;
  target.vosketraBridge = {
    invoke: function (command, args) {
      var call = {
        id: nextId++,
        command: command,
        args: args === undefined ? null : JSON.parse(JSON.stringify(args)),
        at: Date.now(),
        held: false,
        settled: false,
      };
      calls.push(call);
      var reply = pick(keysFor(command, args));
      return new Promise(function (resolve, reject) {
        if (!reply) {
          call.settled = true;
          reject("unscripted bridge command: " + keysFor(command, args)[0]);
        } else if (reply.hold) {
          call.held = true;
          pending[call.id] = { call: call, resolve: resolve, reject: reject };
        } else {
          settle(call, reply, resolve, reject);
        }
      });
    },
  };
})(window);
