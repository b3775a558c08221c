#include "platform/webview/src/app_impl.hpp"
#include "platform/webview/src/main_thread.hpp"
#include "platform/webview/src/reply_state.hpp"

#include "platform/webview/asset_protocol.hpp"
#include "platform/webview/ipc_call.hpp"
#include "platform/webview/module_commands.hpp"
#include "platform/log/log.hpp"

#include <libsoup/soup.h>

#include <exception>
#include <memory>

namespace quenzar::fw {

namespace {

// A Reply::resolve_bytes answer; the bridge hands the page its bytes as a Uint8Array.
constexpr const char* kBytesContentType = "application/octet-stream";

struct Answer {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

void finish(WebKitURISchemeRequest* request, Answer answer) {
  auto* bytes = new std::string(std::move(answer.body));
  GBytes* data = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  const auto length = static_cast<gint64>(g_bytes_get_size(data));
  g_bytes_unref(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The type given above only reaches WebKit's loader; a page's fetch() reads the header.
  if (!answer.content_type.empty()) soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void on_app_content(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  AssetResponse mapped = map_asset_request(impl->settings.assets, impl->settings.csp, kAppOrigin,
                                           webkit_uri_scheme_request_get_uri(request));
  for (const auto& line : mapped.log) log::at(line.level, kLog, "{}", line.text);
  Answer answer{mapped.status, std::move(mapped.content_type), std::move(mapped.body), {}};
  if (mapped.csp_header) answer.headers.emplace_back("Content-Security-Policy", *mapped.csp_header);
  if (mapped.allow_origin) answer.headers.emplace_back("Access-Control-Allow-Origin", *mapped.allow_origin);
  finish(request, std::move(answer));
}

// Reads at most kMaxIpcBodyBytes + 1 bytes, enough to tell an over-long body.
std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return std::nullopt;
  std::string body;
  char chunk[65536];
  while (body.size() <= kMaxIpcBodyBytes) {
    const gssize n = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr);
    if (n <= 0) break;
    body.append(chunk, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

Answer text_answer(int status, std::string text, bool own_origin) {
  Answer a{status, "application/json", std::move(text), {}};
  if (own_origin) a.headers.emplace_back("Access-Control-Allow-Origin", kAppOrigin);
  return a;
}

std::string json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

Answer json_answer(int status, const json& value, bool own_origin) {
  return text_answer(status, json_text(value), own_origin);
}

// Answers the request once, on the main thread, whichever thread the answer comes from. The
// answer is encoded (and its value freed) on the thread that made it: a large one, such as a
// file's bytes, would otherwise hold up every window while the main thread wrote it out; the
// main thread only hands the finished text to WebKit. A value whose member order matters
// arrives as its text already.
Reply reply_for(WebKitURISchemeRequest* request, std::string command) {
  g_object_ref(request);
  const auto deliver = [request](Answer answer) {
    auto send = [request, answer = std::move(answer)]() mutable {
      finish(request, std::move(answer));
      g_object_unref(request);
    };
    if (detail::on_main_thread())
      send();
    else
      detail::post_to_main(std::move(send));
  };
  auto state = std::make_shared<Reply::State>();
  state->command = std::move(command);
  state->deliver = [deliver](bool ok, json value) { deliver(json_answer(ok ? 200 : 400, value, true)); };
  state->deliver_text = [deliver](bool ok, std::string text) {
    deliver(text_answer(ok ? 200 : 400, std::move(text), true));
  };
  state->deliver_bytes = [deliver](std::string bytes) {
    deliver(Answer{200, kBytesContentType, std::move(bytes), {{"Access-Control-Allow-Origin", kAppOrigin}}});
  };
  return Reply(std::move(state));
}

void call_handler(const std::function<void()>& run, const Reply& reply) {
  try {
    run();
  } catch (const std::exception& e) {
    reply.reject(json(std::string("command failed: ") + e.what()));
  } catch (...) {
    reply.reject(json("command failed"));
  }
}

const CommandPolicy& policy_of(const App::Impl& impl) {
  static const CommandPolicy nothing_admitted;
  return impl.settings.policy ? *impl.settings.policy : nothing_admitted;
}

void on_ipc(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  auto routed = parse_ipc_route(method ? method : "", webkit_uri_scheme_request_get_uri(request),
                                origin ? std::optional<std::string_view>(origin) : std::nullopt, kAppOrigin);
  if (auto* refusal = std::get_if<IpcRefusal>(&routed)) {
    if (refusal->foreign_origin)
      log::warn(kLog, "refused a command bridge call from origin {}", origin ? origin : "(none)");
    finish(request, json_answer(refusal->status, refusal->error, !refusal->foreign_origin));
    return;
  }
  IpcRoute route = std::get<IpcRoute>(std::move(routed));

  // Module commands and page events answer to the policy, decided on the calling web view's
  // label before the body is read. Only the app's own origin gets this far: local content.
  const std::string label(web_view_label(webkit_uri_scheme_request_get_web_view(request)));
  const CallSource source{label, label, std::nullopt};
  const bool governed = route.event || is_module_command(route.name);
  Admission admission;
  if (governed) {
    const std::string_view command = route.event ? kEmitCommand : std::string_view(route.name);
    admission = admit_module_call(policy_of(*impl), command, source);
    if (!admission.admitted) {
      log::warn(kLog, "refused {} from window \"{}\"", command, label);
      finish(request, json_answer(403, json(acl_refusal(command)), true));
      return;
    }
  }

  // The program's own events are never a page's to send, whatever the policy grants.
  if (route.event && impl->self->is_reserved_event(route.name)) {
    log::warn(kLog, "refused the program's event {} emitted by window \"{}\"", route.name, label);
    finish(request, json_answer(403, json(reserved_event_refusal(route.name)), true));
    return;
  }

  const auto body = read_body(request);
  IpcCall call = parse_ipc_body(std::move(route), body ? std::optional<std::string_view>(*body) : std::nullopt);
  if (auto* refusal = std::get_if<IpcRefusal>(&call)) {
    finish(request, json_answer(refusal->status, refusal->error, true));
    return;
  }
  if (auto* emitted = std::get_if<IpcEmit>(&call)) {
    finish(request, json_answer(200, nullptr, true));
    deliver_event(*impl, emitted->event, emitted->payload);
    return;
  }
  auto& invoke = std::get<IpcInvoke>(call);
  Reply reply = reply_for(request, invoke.command);
  if (governed) {
    PreparedModuleCall prepared =
        prepare_module_call(policy_of(*impl), impl->modules, impl->paths, impl->settings.identifier,
                            std::move(invoke.command), std::move(invoke.args), source, std::move(admission.scopes));
    if (!prepared.invoke) {
      reply.reject(std::move(prepared.error));
      return;
    }
    call_handler([&] { (*prepared.handler)(std::move(*prepared.invoke), reply); }, reply);
    return;
  }
  if (!impl->command_handler) return;  // dropping the reply answers "command ... not found"
  Invoke request_call{invoke.command, std::move(invoke.args), label};
  call_handler([&] { impl->command_handler(std::move(request_call), reply); }, reply);
}

}  // namespace

void register_web_schemes(App::Impl& impl) {
  WebKitWebContext* context = impl.web_context;
  webkit_web_context_register_uri_scheme(context, kAppScheme, on_app_content, &impl, nullptr);
  webkit_web_context_register_uri_scheme(context, kIpcScheme, on_ipc, &impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {kAppScheme, kIpcScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

}  // namespace quenzar::fw
