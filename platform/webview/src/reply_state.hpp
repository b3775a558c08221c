#pragma once
// The state behind a Reply: where its one answer goes, in each of its forms.
#include "platform/webview/app.hpp"

#include <atomic>
#include <functional>
#include <string>

namespace quenzar::fw {

struct Reply::State {
  std::string command;
  // Called exactly once: with the first answer, or from the destructor when nobody answered.
  std::function<void(bool ok, json value)> deliver;
  std::function<void(std::string bytes)> deliver_bytes;  // empty: bytes go to `deliver` as numbers
  // Where set, an answer whose member order matters goes here as its JSON text instead.
  std::function<void(bool ok, std::string text)> deliver_text;
  // Where set, why an answer of that many bytes finds no room (Reply::refusal_for).
  std::function<std::optional<std::string>(std::size_t bytes)> room_for;
  std::atomic<bool> answered{false};
  ~State();
};

}  // namespace quenzar::fw
