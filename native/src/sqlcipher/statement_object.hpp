#pragma once
// The object `prepare` returns: functions get, all and run bound to one SQL text of one connection.
#include "frame/addon_error.hpp"
#include "sqlcipher/shared_connection.hpp"

#include <memory>
#include <string>

namespace quenzar::addon::db {

NapiResult<napi_value> make_statement_object(napi_env env, std::shared_ptr<SharedConnection> connection,
                                             std::string sql);

}  // namespace quenzar::addon::db
