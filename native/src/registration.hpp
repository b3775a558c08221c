#pragma once
// Each component puts its exports on the module's exports object. module.cpp calls them in the order
// of the export table: the functions first, then the classes.
#include "frame/addon_error.hpp"

namespace quenzar::addon {

// keychainGet, keychainStore, keychainDelete, secretServicePresent (src/keychain)
NapiResult<Unit> register_keychain(napi_env env, napi_value exports);

// NativeDatabase (src/sqlcipher)
NapiResult<Unit> register_database(napi_env env, napi_value exports);

// SttRelay (src/stt_relay)
NapiResult<Unit> register_stt_relay(napi_env env, napi_value exports);

}  // namespace quenzar::addon
