/* Connects the page to the window's backend over Qt's web channel and installs
   window.vesk = { App, runtime }. Outside the window (no window.qt) it does nothing. */
(function () {
  'use strict';
  if (!window.qt || !window.qt.webChannelTransport) return;

  function connect() {
    new QWebChannel(window.qt.webChannelTransport, function (channel) {
      var backend = channel.objects.backend;
      var pending = new Map();
      var handlers = new Map();
      var nextId = 1;

      backend.done.connect(function (id, json) {
        var call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        call.resolve(json === '' ? undefined : JSON.parse(json));
      });
      backend.failed.connect(function (id, text) {
        var call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        call.reject(new Error(text));
      });
      backend.event.connect(function (name, json) {
        var list = handlers.get(name);
        if (!list || list.length === 0) return;
        var value = JSON.parse(json);
        list.slice().forEach(function (handler) {
          try {
            handler(value);
          } catch (e) {
            console.error(e);
          }
        });
      });

      function invoke(op, args) {
        return new Promise(function (resolve, reject) {
          var id = nextId++;
          if (nextId > 0x7fffffff) nextId = 1;
          pending.set(id, { resolve: resolve, reject: reject });
          backend.call(id, op, JSON.stringify(args));
        });
      }

      var App = {};
      backend.operations.forEach(function (op) {
        App[op] = function () {
          return invoke(op, Array.prototype.slice.call(arguments));
        };
      });

      var runtime = {
        EventsOn: function (name, handler) {
          if (!handlers.has(name)) handlers.set(name, []);
          var entry = function (value) { handler(value); };
          handlers.get(name).push(entry);
          return function () {
            var list = handlers.get(name);
            var i = list.indexOf(entry);
            if (i >= 0) list.splice(i, 1);
          };
        },
        LogError: function (text) {
          backend.log(String(text));
        },
        WindowSetTheme: function (theme) {
          try {
            backend.setTheme(String(theme));
          } catch (e) {
            /* the theme is a nicety */
          }
        }
      };

      Object.defineProperty(window, 'vesk', {
        value: Object.freeze({ App: Object.freeze(App), runtime: Object.freeze(runtime) }),
        enumerable: true
      });
    });
  }

  if (typeof window.QWebChannel === 'function') {
    connect();
  } else {
    var script = document.createElement('script');
    script.src = 'qwebchannel.js';
    script.onload = connect;
    script.onerror = function () { console.error('Vesk USB: qwebchannel.js could not be loaded'); };
    (document.head || document.documentElement).appendChild(script);
  }
})();
