// keychainGet, keychainStore, keychainDelete and secretServicePresent: promises made on the JavaScript thread,
// secret-store conversations done on blocking threads and the probe on the probe loop, results delivered back
// through a thread-safe function. The bus each call talks to is the one the environment named at the call.
#include "frame/callback_frame.hpp"
#include "frame/exports.hpp"
#include "frame/threadsafe_call.hpp"
#include "keychain/keychain_dispatch.hpp"
#include "keychain/keychain_ops.hpp"
#include "keychain/presence_probe.hpp"
#include "registration.hpp"

#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace quenzar::addon {
namespace {

using keychain::SecretBytes;

// What the blocking work hands back to the JavaScript thread.
struct Outcome {
  std::variant<std::monostate, std::optional<SecretBytes>, bool, std::string> value;  // undefined, text|null, flag
  std::optional<std::string> rejection;
};

NapiResult<napi_value> settled_value(napi_env env, Outcome& outcome) {
  napi_value value = nullptr;
  if (auto* text = std::get_if<std::optional<SecretBytes>>(&outcome.value)) {
    if (!text->has_value()) {
      QZ_CHECK(check(api.napi_get_null(env, &value), "Failed to create null"));
    } else {
      const std::string& bytes = (*text)->bytes;
      QZ_CHECK(check(api.napi_create_string_utf8(env, bytes.data(), bytes.size(), &value), "Failed to create string"));
    }
  } else if (auto* flag = std::get_if<bool>(&outcome.value)) {
    QZ_CHECK(check(api.napi_get_boolean(env, *flag, &value), "Failed to create boolean"));
  } else {
    value = js_undefined(env);
  }
  return value;
}

void settle(napi_env env, napi_value, void* context, void* data) {
  std::unique_ptr<Outcome> outcome(static_cast<Outcome*>(data));
  if (env == nullptr || outcome == nullptr) return;  // the environment is gone: nothing to deliver to
  auto deferred = static_cast<napi_deferred>(context);
  if (outcome->rejection) {
    api.napi_reject_deferred(env, deferred, make_js_error(env, own_error(*outcome->rejection)));
    return;
  }
  auto value = settled_value(env, *outcome);
  if (value.ok()) {
    api.napi_resolve_deferred(env, deferred, value.value());
  } else {
    api.napi_reject_deferred(env, deferred, make_js_error(env, value.error()));
  }
}

// Makes the promise and the path that will settle it; the returned function hands it an outcome from
// any thread, without waiting. When the environment goes away first (a worker thread terminated), the
// outcome is dropped where it was made.
struct Promise {
  napi_value promise;
  std::function<void(Outcome)> deliver;
};

NapiResult<Promise> make_promise(napi_env env, const char* name) {
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  QZ_CHECK(check(api.napi_create_promise(env, &deferred, &promise), "Failed to create promise"));
  QZ_TRY(std::shared_ptr<ThreadsafeCall> delivery,
         ThreadsafeCall::create(env, nullptr, name, deferred, settle, "Failed to create string",
                                "Failed to create threadsafe function"));
  return Promise{promise, [delivery = std::move(delivery)](Outcome outcome) {
                   auto boxed = std::make_unique<Outcome>(std::move(outcome));
                   if (delivery->call(boxed.get())) boxed.release();
                 }};
}

// What a call hands its promise: the failure's message, or the value.
template <class T, class Failure>
Outcome outcome_of(std::variant<T, Failure> result) {
  if (auto* failure = std::get_if<Failure>(&result)) return Outcome{{}, std::move(failure->message)};
  Outcome outcome;
  outcome.value.template emplace<T>(std::get<T>(std::move(result)));
  return outcome;
}

// A secret-store call's name, and how its rejections name it: `panic` the task, when the work fails
// internally; `prefix` the operation, when the call could not start in time.
struct CallNames {
  const char* name;
  const char* panic;
  const char* prefix;
};
constexpr CallNames kRead{"keychainGet", "keychain read task panicked: ", "keychain read failed: "};
constexpr CallNames kStore{"keychainStore", "keychain store task panicked: ", "keychain store failed: "};
constexpr CallNames kDelete{"keychainDelete", "keychain delete task panicked: ", "keychain delete failed: "};

// Starts a secret-store conversation with the bus the call was made with, away from the JavaScript
// thread, and returns the promise at once.
NapiResult<napi_value> start(napi_env env, const CallNames& names,
                             std::function<Outcome(const keychain::BusTarget&)> work) {
  QZ_TRY(Promise made, make_promise(env, names.name));
  const char* panic = names.panic;
  const char* prefix = names.prefix;
  const keychain::BusTarget bus = keychain::bus_target_now();
  const auto start_by = bus.connect_by;
  auto deliver = made.deliver;
  keychain::run_blocking(
      [deliver, panic, bus, work = std::move(work)] {
        Outcome outcome;
        try {
          outcome = work(bus);
        } catch (const std::exception& fault) {
          outcome = Outcome{std::monostate{}, std::string(panic) + fault.what()};
        } catch (...) {
          outcome = Outcome{std::monostate{}, std::string(panic) + "unknown failure"};
        }
        deliver(std::move(outcome));
      },
      start_by,
      [deliver, prefix] {
        deliver(Outcome{std::monostate{}, keychain::keychain_waited_too_long(prefix).message});
      });
  return made.promise;
}

// Service and account end up in D-Bus strings, which stop at a NUL: "svc\0A" would reach the item of
// "svc" and the label would lose its tail. Such names are refused before anything touches the bus.
NapiResult<std::string> read_name(napi_env env, napi_value value, const char* what) {
  QZ_TRY(std::string text, read_string(env, value));
  if (const auto nul = text.find('\0'); nul != std::string::npos) {
    return own_error(std::string(what) + ": nul byte found in provided data at position: " + std::to_string(nul));
  }
  return text;
}

// The secret is read like any string but never quoted back: a number or object passed by mistake may be it.
NapiResult<std::string> read_secret(napi_env env, napi_value value) {
  auto text = read_string(env, value);
  if (text.ok()) return text;
  bool pending = false;
  api.napi_is_exception_pending(env, &pending);
  return AddonError{text.error().status, pending ? std::string() : "expected a string for the secret"};
}

// The item a call names: its first two arguments.
struct Item {
  std::string service, account;
};

template <std::size_t N>
NapiResult<Item> read_item(napi_env env, const CallFrame<N>& frame) {
  QZ_TRY(std::string service, read_name(env, frame.args[0], "service"));
  QZ_TRY(std::string account, read_name(env, frame.args[1], "account"));
  return Item{std::move(service), std::move(account)};
}

// keychainGet and keychainDelete: `operation` on the item the call names.
template <class Operation>
NapiResult<napi_value> on_item(napi_env env, napi_callback_info info, const CallNames& names, Operation operation) {
  QZ_TRY(auto frame, read_call<2>(env, info));
  QZ_TRY(Item item, read_item(env, frame));
  auto work = [item, operation](const keychain::BusTarget& bus) {
    return outcome_of(operation(bus, item.service, item.account));
  };
  return start(env, names, std::move(work));
}

NapiResult<napi_value> keychain_get(napi_env env, napi_callback_info info) {
  return on_item(env, info, kRead, keychain::keychain_read_blocking);
}

NapiResult<napi_value> keychain_delete(napi_env env, napi_callback_info info) {
  return on_item(env, info, kDelete, keychain::keychain_delete_blocking);
}

NapiResult<napi_value> keychain_store(napi_env env, napi_callback_info info) {
  QZ_TRY(auto frame, read_call<3>(env, info));
  QZ_TRY(Item item, read_item(env, frame));
  QZ_TRY(std::string secret_text, read_secret(env, frame.args[2]));
  auto secret = std::make_shared<SecretBytes>(std::move(secret_text));
  auto work = [item, secret](const keychain::BusTarget& bus) {
    return outcome_of(keychain::keychain_store_blocking(bus, item.service, item.account, secret->bytes));
  };
  return start(env, kStore, std::move(work));
}

// The probe holds no conversation slot and no thread while it waits: it runs on the probe loop, under
// its own deadline, with the bus the call was made with.
NapiResult<napi_value> secret_service_present(napi_env env, napi_callback_info info) {
  QZ_TRY(auto frame, read_call<0>(env, info));
  (void)frame;
  QZ_TRY(Promise made, make_promise(env, "secretServicePresent"));
  auto answer = [deliver = std::move(made.deliver)](std::variant<bool, keychain::ProbeFailure> present) {
    deliver(outcome_of(std::move(present)));
  };
  keychain::start_presence_probe(keychain::probe_target_now(), std::move(answer));
  return made.promise;
}

}  // namespace

NapiResult<Unit> register_keychain(napi_env env, napi_value exports) {
  QZ_CHECK(export_function(env, exports, {"keychainGet", "keychain_get", callback<keychain_get>}));
  QZ_CHECK(export_function(env, exports, {"keychainStore", "keychain_store", callback<keychain_store>}));
  QZ_CHECK(export_function(env, exports, {"keychainDelete", "keychain_delete", callback<keychain_delete>}));
  QZ_CHECK(export_function(env, exports,
                           {"secretServicePresent", "secret_service_present", callback<secret_service_present>}));
  return Unit{};
}

}  // namespace quenzar::addon
