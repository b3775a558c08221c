#include "platform/webview/src/app_impl.hpp"

#include <fmt/format.h>

namespace quenzar::fw {

namespace {

// Injected at document start into the top frame of app pages. The event dispatcher sits under a
// registered symbol so that the interface object shows exactly its four public names.
constexpr const char* kBridge = R"JS((function () {
  "use strict";
  if (location.origin !== "quenzar-app://localhost" || window.__QUENZAR__) return;
  const label = __LABEL__;
  const listeners = new Map();
  let nextId = 1;

  async function call(url, body) {
    const text = JSON.stringify(body);
    const response = await fetch(url, {
      method: "POST",
      headers: { "Content-Type": "text/plain;charset=UTF-8" },
      body: text === undefined ? "null" : text,
    });
    if (response.ok && response.headers.get("Content-Type") === "application/octet-stream")
      return new Uint8Array(await response.arrayBuffer());
    const answer = await response.text();
    let value = null;
    if (answer.length > 0) {
      try {
        value = JSON.parse(answer);
      } catch (e) {
        throw "the command bridge sent an answer that is not JSON";
      }
    }
    if (response.ok) return value;
    throw value;
  }

  const moduleUrl = (command) => "ipc://localhost/" + encodeURIComponent("plugin:event|" + command);

  const api = {
    invoke(command, args) {
      return call("ipc://localhost/" + encodeURIComponent(String(command)), args === undefined ? {} : args);
    },
    // The program sends a page only the events it listens to: each listener is registered
    // with the event module, and the returned function takes it back.
    listen(event, handler) {
      if (typeof handler !== "function") return Promise.reject("listen needs a handler function");
      const id = nextId++;
      const name = String(event);
      listeners.set(id, { event: name, handler });
      return call(moduleUrl("listen"), { event: name }).then(
        (eventId) => function unlisten() {
          if (listeners.delete(id)) call(moduleUrl("unlisten"), { event: name, eventId }).catch(() => {});
        },
        (error) => {
          listeners.delete(id);
          throw error;
        });
    },
    emit(event, payload) {
      return call("ipc://events/" + encodeURIComponent(String(event)), payload === undefined ? null : payload);
    },
    windowLabel: label,
  };
  Object.defineProperty(api, Symbol.for("quenzar.dispatch"), {
    value(event, payload) {
      for (const { event: name, handler } of Array.from(listeners.values())) {
        if (name !== event) continue;
        try {
          handler({ event, payload });
        } catch (e) {
          console.error(e);
        }
      }
    },
  });
  Object.freeze(api);
  Object.defineProperty(window, "__QUENZAR__", { value: api, enumerable: true });
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view window_label) {
  std::string script = kBridge;
  const auto at = script.find("__LABEL__");
  script.replace(at, 9, json(std::string(window_label)).dump(-1, ' ', false, json::error_handler_t::replace));
  return script;
}

namespace {

template <class Json>
std::string dispatch_script(std::string_view event, const Json& payload) {
  const auto dump = [](const auto& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); };
  return fmt::format("(function(){{const q=window.__QUENZAR__;if(q)q[Symbol.for(\"quenzar.dispatch\")]({},{});}})();",
                     dump(json(std::string(event))), dump(payload));
}

}  // namespace

std::string event_dispatch_script(std::string_view event, const json& payload) {
  return dispatch_script(event, payload);
}

std::string event_dispatch_script(std::string_view event, const ordered_json& payload) {
  return dispatch_script(event, payload);
}

}  // namespace quenzar::fw
