// The bridge script injected into every app page (commands, events, answers fetched in parts) and
// the scripts that dispatch an event to a page.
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

  function post(url, body) {
    const text = JSON.stringify(body);
    return fetch(url, {
      method: "POST",
      headers: { "Content-Type": "text/plain;charset=UTF-8" },
      body: text === undefined ? "null" : text,
    });
  }

  async function valueOf(response) {
    const answer = await response.text();
    if (answer.length === 0) return null;
    try {
      return JSON.parse(answer);
    } catch (e) {
      throw "the command bridge sent an answer that is not JSON";
    }
  }

  // A large answer comes in parts, each asked for once the previous one has begun to arrive: the
  // program keeps at most two parts on their way, so that the other windows' answers pass in
  // between, and the next part travels while this one's bytes arrive.
  async function inParts(response) {
    const { id, size, type, part } = await valueOf(response);
    if (typeof id !== "string" || typeof type !== "string" || !Number.isSafeInteger(size) || size < 0 ||
        !Number.isSafeInteger(part) || part <= 0)
      throw "the command bridge sent an answer in parts without its id, size, type and part size";
    const url = "ipc://parts/" + encodeURIComponent(id);
    const ask = (offset) => {
      const asked = post(url, { offset });
      asked.catch(() => {});  // a part asked for ahead is of no use once an earlier one failed
      return asked;
    };
    const bytes = new Uint8Array(size);
    let offset = 0;
    let asked = size > 0 ? ask(0) : null;
    while (offset < size) {
      const current = await asked;
      if (!current.ok) throw await valueOf(current);
      const end = Math.min(size, offset + part);
      asked = end < size ? ask(end) : null;
      const received = new Uint8Array(await current.arrayBuffer());
      if (received.length !== end - offset) throw "the command bridge sent a part that does not fit its answer";
      bytes.set(received, offset);
      offset = end;
    }
    if (type === "application/octet-stream") return bytes;
    try {
      return JSON.parse(new TextDecoder().decode(bytes));
    } catch (e) {
      throw "the command bridge sent an answer that is not JSON";
    }
  }

  async function call(url, body) {
    const response = await post(url, body);
    const type = response.headers.get("Content-Type");
    let value;
    if (type === "application/vnd.quenzar.parts+json") value = await inParts(response);
    else if (response.ok && type === "application/octet-stream") return new Uint8Array(await response.arrayBuffer());
    else value = await valueOf(response);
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

// Turns the bridge template into the script for one window. The label is written as a JSON string,
// which is also a JavaScript string literal, so quotes or backslashes in it cannot end the literal
// early: the label main gives const label = "main". If the script runs again in the same document
// it returns at once, since window.__QUENZAR__ is already there, and the first object keeps its
// listeners.
std::string bridge_script(std::string_view window_label) {
  // The script and parse_ipc_route must agree on the three URI prefixes, and its {"offset": n}
  // bodies on what part_offset accepts. An answer of 10 bytes with a part size of 4 is asked for
  // at offsets 0, 4 and 8, and must bring 4, 4 and 2 bytes; another length fails the call. In
  // listen, the handler enters the map before the program is asked, so an event that comes ahead
  // of the answer still reaches it, and a refusal takes it out again.
  std::string script = kBridge;
  // The placeholder has to stay in the script: without it find gives npos and replace throws
  // std::out_of_range.
  const auto at = script.find("__LABEL__");
  // The 9 is the length of the placeholder. The replace handler turns invalid UTF-8 into the
  // replacement character, where the default would make dump throw.
  script.replace(at, 9, json(std::string(window_label)).dump(-1, ' ', false, json::error_handler_t::replace));
  return script;
}

namespace {

// One body serves both JSON types, so a payload is written in the key order of its own type:
// sorted for json, as inserted for ordered_json.
template <class Json>
std::string dispatch_script(std::string_view event, const Json& payload) {
  const auto dump = [](const auto& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); };
  // Doubled braces are fmt's escape for single ones. Event "saved" with payload {"n":1} ends in
  // ("saved",{"n":1}), both passed as JavaScript literals. Symbol.for looks the key up in the
  // global registry, so the text here must equal the one in the bridge script. In a page without
  // the bridge object, q is undefined and nothing happens.
  return fmt::format("(function(){{const q=window.__QUENZAR__;if(q)q[Symbol.for(\"quenzar.dispatch\")]({},{});}})();",
                     dump(json(std::string(event))), dump(payload));
}

}  // namespace

// In the page, the dispatcher runs the handlers whose name equals the event exactly. It walks a
// copy of the listener list, so a handler may unlisten while it runs, and one that throws is
// logged to the console without stopping the rest.
std::string event_dispatch_script(std::string_view event, const json& payload) {
  return dispatch_script(event, payload);
}

// Keeps the payload's keys in insertion order up to the page; converting to json first would sort
// them.
std::string event_dispatch_script(std::string_view event, const ordered_json& payload) {
  return dispatch_script(event, payload);
}

}  // namespace quenzar::fw
