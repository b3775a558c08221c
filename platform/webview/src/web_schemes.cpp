// The app-content and command-bridge schemes: embedded files served, commands admitted and
// dispatched, answers sent whole or kept in parts, page events emitted.
#include "platform/webview/src/app_impl.hpp"
#include "platform/webview/src/main_thread.hpp"
#include "platform/webview/src/reply_state.hpp"

#include "platform/webview/answer_parts.hpp"
#include "platform/webview/asset_protocol.hpp"
#include "platform/webview/ipc_call.hpp"
#include "platform/webview/module_commands.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

namespace quenzar::fw {

namespace {

// A Reply::resolve_bytes answer; the bridge hands the page its bytes as a Uint8Array.
constexpr const char* kBytesContentType = "application/octet-stream";

// A large answer: its id, size and type, after which the bridge asks for its parts.
constexpr const char* kPartsContentType = "application/vnd.quenzar.parts+json";

// WebKit reads a response body in pieces of 8 KiB and sends each piece to the web process as a
// message of its own; a message over 4 KiB travels through a new shared-memory file, whose
// mapping and unmapping in both processes (at 1024 files per 8 MiB) stalls their other threads
// on a loaded machine. A body stream that gives at most this much per read keeps every piece
// inside the message itself.
constexpr gsize kBodyPieceBytes = 3840;

struct BodyStream {
  GMemoryInputStream parent;
};
struct BodyStreamClass {
  GMemoryInputStreamClass parent_class;
};
G_DEFINE_TYPE(BodyStream, body_stream, G_TYPE_MEMORY_INPUT_STREAM)

gssize body_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  return G_INPUT_STREAM_CLASS(body_stream_parent_class)
      ->read_fn(stream, buffer, std::min(count, kBodyPieceBytes), cancellable, error);
}
void body_stream_class_init(BodyStreamClass* klass) { G_INPUT_STREAM_CLASS(klass)->read_fn = body_stream_read; }
void body_stream_init(BodyStream*) {}

struct Answer {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<AnswerParts::Part> part;  // the body instead of `body`
};

// The body without a copy: the GBytes owns the text, or shares the whole answer a part is of.
GBytes* body_bytes(Answer& answer) {
  if (answer.part) {
    auto* whole = new std::shared_ptr<const std::string>(std::move(answer.part->bytes));
    return g_bytes_new_with_free_func((*whole)->data() + answer.part->offset, answer.part->size,
                                      [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); },
                                      whole);
  }
  auto* text = new std::string(std::move(answer.body));
  return g_bytes_new_with_free_func(
      text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
}

void finish(WebKitURISchemeRequest* request, Answer answer) {
  GBytes* data = body_bytes(answer);
  GInputStream* stream = G_INPUT_STREAM(g_object_new(body_stream_get_type(), nullptr));
  g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream), data);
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
  Answer answer{mapped.status, std::move(mapped.content_type), std::move(mapped.body), {}, std::nullopt};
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
  Answer a{status, "application/json", std::move(text), {}, std::nullopt};
  if (own_origin) a.headers.emplace_back("Access-Control-Allow-Origin", kAppOrigin);
  return a;
}

std::string json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

Answer json_answer(int status, const json& value, bool own_origin) {
  return text_answer(status, json_text(value), own_origin);
}

std::string no_room(std::string_view command, std::string_view refusal) {
  return fmt::format("command {}: {}", command, refusal);
}

// Keeps a large answer, which `room` was taken for, for the calling page, which asks for it part
// by part; what it answers at once, with the answer's status, is the answer's id, size, type and
// part size.
Answer keep_in_parts(App::Impl& impl, const std::string& label, Answer whole, Room::Hold room) {
  const std::size_t size = whole.body.size();
  const std::string id = impl.parts.keep(label, std::move(whole.body), std::move(room), AnswerParts::Clock::now());
  if (!impl.parts_sweep) {
    impl.parts_sweep = g_timeout_add_seconds(
        10,
        [](gpointer data) -> gboolean {
          auto& impl = *static_cast<App::Impl*>(data);
          impl.parts.expire(AnswerParts::Clock::now());
          if (!impl.parts.empty()) return G_SOURCE_CONTINUE;
          impl.parts_sweep = 0;
          return G_SOURCE_REMOVE;
        },
        &impl);
  }
  return Answer{
      whole.status,
      kPartsContentType,
      json{{"id", id}, {"size", size}, {"type", whole.content_type}, {"part", AnswerParts::kPartBytes}}.dump(),
      {{"Access-Control-Allow-Origin", kAppOrigin}},
      std::nullopt};
}

std::string page_gone(std::string_view command) {
  return fmt::format("command {}: the page that called it has been replaced; its answer is dropped", command);
}

// Answers the request once, on the main thread, whichever thread the answer comes from. The
// answer is encoded (and its value freed) on the thread that made it: a large one, such as a
// file's bytes, would otherwise hold up every window while the main thread wrote it out; the
// main thread only hands the finished text to WebKit. A value whose member order matters
// arrives as its text already. An answer larger than a part is kept for the calling page to
// fetch in parts, when there is room for it; else the call fails there and then, and its bytes
// are freed on the thread that made them. An answer for a page that has been replaced since its
// call came (`page` is the window's page then) is dropped wherever it is found: nobody would
// fetch it, and it would take the new page's room until it expired.
Reply reply_for(App::Impl& impl, WebKitURISchemeRequest* request, std::string command, const std::string& label,
                std::uint64_t page) {
  g_object_ref(request);
  const auto deliver = [request, impl = &impl, alive = std::weak_ptr<int>(impl.alive), room = impl.answer_room,
                        pages = impl.pages, label, page, command](Answer answer) {
    Room::Hold held;
    if (pages->current(label) != page) {
      answer = json_answer(400, json(page_gone(command)), true);
    } else if (AnswerParts::in_parts(answer.body.size())) {
      auto taken = room->take(label, answer.body.size());
      if (auto* refusal = std::get_if<std::string>(&taken))
        answer = json_answer(400, json(no_room(command, *refusal)), true);
      else
        held = std::get<Room::Hold>(std::move(taken));
    }
    auto send = [request, impl, alive, pages, label, page, command, held, answer = std::move(answer)]() mutable {
      if (held && !alive.expired()) {
        // The page may have been replaced while the answer came over to this thread.
        if (pages->current(label) == page)
          answer = keep_in_parts(*impl, label, std::move(answer), std::move(held));
        else
          answer = json_answer(400, json(page_gone(command)), true);
      }
      held.reset();
      finish(request, std::move(answer));
      g_object_unref(request);
    };
    detail::run_on_main_thread(std::move(send));
  };
  auto state = std::make_shared<Reply::State>();
  state->room_for = [room = impl.answer_room, pages = impl.pages, label, page,
                     command](std::size_t bytes) -> std::optional<std::string> {
    if (pages->current(label) != page) return page_gone(command);
    if (!AnswerParts::in_parts(bytes)) return std::nullopt;
    if (auto refusal = room->refusal_for(label, bytes)) return no_room(command, *refusal);
    return std::nullopt;
  };
  state->command = std::move(command);
  state->deliver = [deliver](bool ok, json value) { deliver(json_answer(ok ? 200 : 400, value, true)); };
  state->deliver_text = [deliver](bool ok, std::string text) {
    deliver(text_answer(ok ? 200 : 400, std::move(text), true));
  };
  state->deliver_bytes = [deliver](std::string bytes) {
    deliver(
        Answer{200, kBytesContentType, std::move(bytes), {{"Access-Control-Allow-Origin", kAppOrigin}}, std::nullopt});
  };
  return Reply(std::move(state));
}

// The next part of an answer kept for this page.
Answer part_answer(App::Impl& impl, const IpcPart& asked, const std::string& label) {
  auto next = impl.parts.next(asked.answer, label, asked.offset, AnswerParts::Clock::now());
  if (auto* refusal = std::get_if<AnswerParts::Refusal>(&next))
    return json_answer(refusal->status, json(refusal->message), true);
  return Answer{200,
                kBytesContentType,
                {},
                {{"Access-Control-Allow-Origin", kAppOrigin}},
                std::get<AnswerParts::Part>(std::move(next))};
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
  const std::uint64_t page = impl->pages->current(label);
  const CallSource source{label, label, std::nullopt};
  const bool event = route.kind == IpcRouteKind::Event;
  // A part of an answer needs no admission of its own: only the page whose admitted call made
  // the answer can ask for it.
  const bool governed = event || (route.kind == IpcRouteKind::Command && is_module_command(route.name));
  Admission admission;
  if (governed) {
    const std::string_view command = event ? kEmitCommand : std::string_view(route.name);
    admission = admit_module_call(policy_of(*impl), command, source);
    if (!admission.admitted) {
      log::warn(kLog, "refused {} from window \"{}\"", command, label);
      finish(request, json_answer(403, json(acl_refusal(command)), true));
      return;
    }
  }

  // The program's own events are never a page's to send, whatever the policy grants.
  if (event && impl->self->is_reserved_event(route.name)) {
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
  if (auto* part = std::get_if<IpcPart>(&call)) {
    finish(request, part_answer(*impl, *part, label));
    return;
  }
  auto& invoke = std::get<IpcInvoke>(call);
  Reply reply = reply_for(*impl, request, invoke.command, label, page);
  if (governed) {
    PreparedModuleCall prepared =
        prepare_module_call(policy_of(*impl), impl->modules, impl->paths, impl->settings.identifier,
                            std::move(invoke.command), std::move(invoke.args), source, std::move(admission.scopes));
    if (!prepared.invoke) {
      reply.reject(std::move(prepared.error));
      return;
    }
    prepared.invoke->page = page;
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
