#pragma once
// One bus connection of the portal session and what travels on it: connecting, the portal's
// current owner, the host registration, the two portal requests (each a call, then its Response),
// the activation listener once bound, and the session's Close. Nothing here waits: each step
// started reports its outcome exactly once, later, from the portal thread's main context. Only
// signals sent by the portal's current owner count, and only activations of the ids bound.
// Errors: the texts the page sees. Threading: the portal thread only, its context the default.
#include "apps/desktop/shortcuts/accelerator.hpp"
#include "apps/desktop/shortcuts/portal_bus.hpp"
#include "apps/desktop/shortcuts/portal_wire.hpp"
#include "platform/base/result.hpp"

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quenzar::shortcuts {

struct PortalLimits {
  std::chrono::milliseconds response{std::chrono::seconds(120)};  // the wait for each Response
  std::chrono::milliseconds call{std::chrono::seconds(25)};       // connecting, each method call
};

struct BindRequest {
  std::string app_id;
  std::vector<PortalShortcut> shortcuts;
  std::function<void(const std::string& id)> on_activated;
  PortalLimits limits;
};

// What moves the portal session on: a bind asked for, a step of a link done, the stop at exit.
enum class PortalEvent { BindAsked, Connected, OwnerFound, Registered, Answered, Closed, Stop };

class PortalLink : public std::enable_shared_from_this<PortalLink> {
 public:
  // A step's event and its outcome (the portal's answer after a request, an empty one otherwise),
  // tagged with the link that reports it.
  using Report = std::function<void(const PortalLink& from, PortalEvent, Result<PortalResponse>)>;

  PortalLink(BindRequest request, Report report);
  ~PortalLink();
  PortalLink(const PortalLink&) = delete;
  PortalLink& operator=(const PortalLink&) = delete;

  // The steps, each reporting its event: Connected, OwnerFound, Registered (a refused
  // registration is only logged), Answered (CreateSession's, then BindShortcuts'), Closed.
  void connect();
  void find_owner();
  void register_app();
  void create_session();
  void bind_shortcuts(const std::string& handle);
  // Session.Close first when `close_session`, the session was bound and the connection still
  // stands; then the connection.
  void close(bool close_session);

  // From now on activations of the bound session's ids reach the request's on_activated.
  void serve();
  const std::string& handle() const { return handle_; }

  // Cancels what is in flight and closes the connection without waiting; reports nothing after.
  void drop();

 private:
  struct Pending;
  static void on_connected(GObject*, GAsyncResult* result, gpointer pending);
  static void on_replied(GObject* connection, GAsyncResult* result, gpointer pending);
  static void on_connection_closed(GObject* connection, GAsyncResult* result, gpointer pending);
  static gboolean on_timer(gpointer self);

  void report(PortalEvent event, Result<PortalResponse> outcome);
  void report_soon(PortalEvent event, Result<PortalResponse> outcome);
  void call(PortalEvent event, const char* destination, const char* path, const char* interface, const char* method,
            GVariant* parameters);
  void replied(PortalEvent event, Result<GVariant*> reply);
  void listen();
  guint subscribe(const char* sender, const char* interface, const char* member, const char* path, const char* arg0);
  void stop_listening();
  void start_timer(std::chrono::milliseconds limit);
  void stop_timer();

  void request(const char* step, const std::string& token, GVariant* parameters);
  void end_request(Result<PortalResponse> outcome);
  Result<PortalResponse> answer();

  void signal(const char* sender, std::string_view member, GVariant* body);
  bool from_portal(const char* sender) const;
  void owner_changed(const char* sender, GVariant* body);
  void response(const char* sender, GVariant* body);
  void activated(const char* sender, GVariant* body);
  void connection_lost();

  // Where the link's connection is:
  //   Idle --connect--> Connecting --connected--> Open --request--> Calling --call returned--> Waiting
  //   Calling or Waiting --answered (Response, error or limit)--> Open; Open --serve--> Serving
  //   Connecting --failed or limit--> Lost; Open to Serving --the bus closed it--> Lost
  //   any --close--> Closing (a Serving link once its session's Close is answered); any --drop--> Dropped
  // Only a request in Calling or Waiting takes a Response; a Lost connection fails the request
  // whose call has returned, and a Dropped link reports nothing more.
  enum class State { Idle, Connecting, Open, Calling, Waiting, Serving, Lost, Closing, Dropped };

  BindRequest request_;
  Report report_;
  GMainContext* ctx_;
  GCancellable* cancel_;
  State state_ = State::Idle;
  ConnectionPtr connection_;
  gulong closed_handler_ = 0;
  std::vector<guint> subscriptions_;
  std::string owner_;
  GSource* timer_ = nullptr;

  // The open request: its step name, its Response subscription and the first Response.
  const char* step_ = nullptr;
  guint response_subscription_ = 0;
  VariantPtr response_;

  std::string handle_;
  std::set<std::string> bound_ids_;
};

}  // namespace quenzar::shortcuts
