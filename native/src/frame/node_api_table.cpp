// Fills the Node-API function table from the host process with dlsym, each missing symbol bound to
// a substitute that fails the call.
#include "frame/node_api_table.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <type_traits>

namespace quenzar::addon {

const char* const kNodeApiNames[kNodeApiNameCount] = {
#define QZ_NAPI_NAME(name) #name,
    QZ_NAPI_FUNCTIONS(QZ_NAPI_NAME)
#undef QZ_NAPI_NAME
        "uv_run",
};

NodeApiTable api{};

namespace {

// Stands in for a function the host does not provide. A substitute that answered napi_ok would leave
// the caller reading an output that was never written, so it fails the call instead.
template <NodeApiIndex I, class F>
struct Substitute;

template <NodeApiIndex I, class R, class... A>
struct Substitute<I, R (*)(A...)> {
  static R call(A...) {
    std::fprintf(stderr, "Node-API symbol %s has not been loaded\n", kNodeApiNames[static_cast<std::size_t>(I)]);
    if constexpr (std::is_same_v<R, napi_status>) {
      return napi_generic_failure;
    } else if constexpr (!std::is_void_v<R>) {
      return R{};
    }
  }
};

template <NodeApiIndex I, class F>
std::size_t bind_one(void* scope, F& slot) {
  void* found = scope ? dlsym(scope, kNodeApiNames[static_cast<std::size_t>(I)]) : nullptr;
  if (found) {
    slot = reinterpret_cast<F>(found);
    return 0;
  }
  slot = &Substitute<I, F>::call;
  return 1;
}

}  // namespace

std::size_t bind_node_api() {
  void* scope = dlopen(nullptr, RTLD_LAZY);
  std::size_t missing = 0;
#define QZ_NAPI_BIND(name) missing += bind_one<NodeApiIndex::name>(scope, api.name);
  QZ_NAPI_FUNCTIONS(QZ_NAPI_BIND)
#undef QZ_NAPI_BIND
  missing += bind_one<NodeApiIndex::uv_run>(scope, api.uv_run);
  if (scope) dlclose(scope);
  return missing;
}

}  // namespace quenzar::addon
