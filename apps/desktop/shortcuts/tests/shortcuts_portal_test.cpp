// The portal binding against a fake portal (fixtures/fake_portal.py) on a private session bus.
#include "apps/desktop/shortcuts/backend.hpp"
#include "apps/desktop/shortcuts/portal_bus.hpp"
#include "apps/desktop/shortcuts/portal_shortcuts.hpp"
#include "apps/desktop/shortcuts/portal_wire.hpp"
#include "platform/process/child_env.hpp"
#include "tests/rigs/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quenzar::shortcuts {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A private dbus-daemon with the fake portal on it; DBUS_SESSION_BUS_ADDRESS points there for the
// life of the rig. Both processes are ended by pid.
class PortalRig {
 public:
  // The order matters: the bus must be up to give its address, and the address must be in the
  // environment before the fake portal is spawned and before a test binds. A step that fails
  // throws, which fails the test.
  PortalRig() {
    process::ChildCommand bus = process::plain_child("dbus-daemon");
    // With --nofork the daemon keeps the pid that was spawned, so stop() reaches it.
    // --print-address=1 writes the address to standard output, which is captured here.
    bus.args = {"--session", "--nofork", "--print-address=1"};
    bus.out = process::Stdio::Capture;
    bus.err = process::Stdio::Null;
    auto started = process::spawn_child(bus);
    if (!started) throw std::runtime_error(started.error().message());
    bus_pid_ = started->pid;
    address_ = read_line(started->out_fd);
    ::close(started->out_fd);
    env_.set("DBUS_SESSION_BUS_ADDRESS", address_);

    process::ChildCommand portal = process::plain_child("/usr/bin/python3");
    portal.args = {QUENZAR_FAKE_PORTAL};
    portal.out = process::Stdio::Capture;
    auto fake = process::spawn_child(portal);
    if (!fake) throw std::runtime_error(fake.error().message());
    portal_pid_ = fake->pid;
    // The fake prints "ready" when it can be called. A timeout or an early exit gives some other
    // text and ends up in the same error.
    if (read_line(fake->out_fd) != "ready") throw std::runtime_error("the fake portal did not start");
    ::close(fake->out_fd);

    GError* error = nullptr;
    // A connection of the rig's own, apart from the one under test. The message-bus flag makes
    // GDBus register with the daemon and get a unique name, which the calls and the spoofed
    // signals need.
    control_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!control_) throw std::runtime_error(error->message);
    // kill_bus() cuts this connection in the middle of a test; with exit-on-close set, GDBus would
    // end the whole test process then.
    g_dbus_connection_set_exit_on_close(control_, FALSE);
  }

  // The portal goes before the bus it is connected to. After kill_bus() the second stop() does
  // nothing, because the pid is already -1.
  ~PortalRig() {
    g_object_unref(control_);
    stop(portal_pid_);
    stop(bus_pid_);
  }

  void configure(std::map<std::string, std::string> modes) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [k, v] : modes) g_variant_builder_add(&b, "{ss}", k.c_str(), v.c_str());
    control("Configure", g_variant_new("(a{ss})", &b));
  }
  json calls() {
    GVariant* reply = control("Calls", nullptr);
    const gchar* text = nullptr;
    // "&s" borrows the text from the reply, so it has to be parsed before the reply is released.
    g_variant_get(reply, "(&s)", &text);
    json out = json::parse(text);
    g_variant_unref(reply);
    return out;
  }
  std::vector<json> calls_of(const std::string& method) {
    std::vector<json> out;
    for (auto& c : calls())
      if (c["method"] == method) out.push_back(c);
    return out;
  }
  void activate(const std::string& session, const std::string& id) {
    g_variant_unref(control("Activate", g_variant_new("(os)", session.c_str(), id.c_str())));
  }
  void activate_malformed() { g_variant_unref(control("ActivateMalformed", nullptr)); }

  // A signal sent straight to `destination` from the test's own connection, as any program on the
  // bus could.
  void spoof(const std::string& destination, const std::string& path, const char* interface, const char* member,
             GVariant* body) {
    // The bus stamps the signal with this connection's unique name as its sender, whatever path
    // and interface it claims. The flush sends it off before the test starts to wait for an
    // effect.
    GError* error = nullptr;
    ASSERT_TRUE(
        g_dbus_connection_emit_signal(control_, destination.c_str(), path.c_str(), interface, member, body, &error));
    g_dbus_connection_flush_sync(control_, nullptr, nullptr);
  }

  bool has_owner(const std::string& name) {
    GError* error = nullptr;
    // The tests ask about unique names such as a call's sender. The bus gives such a name to one
    // connection and drops it when that connection closes, so this tells whether the connection is
    // still alive.
    GVariant* reply = g_dbus_connection_call_sync(
        control_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }

  void kill_bus() { stop(bus_pid_); }

 private:
  // Blocks for up to 5 s, and throws on an error reply so that a broken rig is not taken for a
  // result of the code under test. A null args sends an empty body.
  GVariant* control(const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(control_, kPortalBusName, kPortalObjectPath, "test.FakePortal",
                                                  method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) throw std::runtime_error(error->message);
    return reply;
  }

  // Reads byte by byte, so nothing after the newline is taken from the pipe. Polling in 100 ms
  // slices lets the 10 s deadline be checked. End of file, a read error or the deadline returns
  // what has arrived so far, which may be empty.
  static std::string read_line(int fd) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(fd, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line;
  }

  // Asks with SIGTERM, and after 5 s forces the end with SIGKILL and reaps the child. The pid is
  // taken by reference and set to -1 so that a second call returns at once; the guard also matters
  // because kill() with -1 signals every process it may.
  static void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!process::wait_child(pid, 5s)) {
      ::kill(pid, SIGKILL);
      process::wait_child(pid);
    }
    pid = -1;
  }

  test::ScopedEnv env_;
  pid_t bus_pid_ = -1;
  pid_t portal_pid_ = -1;
  std::string address_;
  GDBusConnection* control_ = nullptr;
};

// Events the listeners passed on, in order.
struct Activations {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> ids;

  std::function<void(const std::string&)> sink() {
    return [this](const std::string& id) {
      std::lock_guard lock(mutex);
      ids.push_back(id);
      changed.notify_all();
    };
  }
  // Returns when count ids are there or the limit has passed, then hands over everything seen and
  // empties the list, so the next wait counts from zero. Waiting for 1 with a short limit and
  // expecting {} is how the tests show that nothing arrived.
  std::vector<std::string> wait(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, limit, [&] { return ids.size() >= count; });
    return std::exchange(ids, {});
  }
};

const std::vector<PortalShortcut> kShortcuts = {{"note", "Ctrl+Alt+N", "Take a note"}, {"record", "Ctrl+F5", "Record"}};

// The first limit is for an answer from the portal, the second for connecting to the bus.
PortalLimits quick(std::chrono::milliseconds response = 10s) { return {response, 5s}; }

// Starts a bind and gives its outcome as a future ("" for success, else the error text).
std::future<std::string> start_bind(PortalShortcuts& portal, Activations& seen, PortalLimits limits = quick(),
                                    std::vector<PortalShortcut> shortcuts = kShortcuts) {
  // The promise is shared with the callback, so it is still there however late the answer comes. A
  // second answer would throw from set_value, so a bind must be answered once.
  auto promise = std::make_shared<std::promise<std::string>>();
  auto outcome = promise->get_future();
  portal.bind({"com.quenzar.desktop", std::move(shortcuts), seen.sink(), limits},
              [promise](Status r) { promise->set_value(r ? "" : r.error().message()); });
  return outcome;
}

std::string bind(PortalShortcuts& portal, Activations& seen, PortalLimits limits = quick(),
                 std::vector<PortalShortcut> shortcuts = kShortcuts) {
  auto outcome = start_bind(portal, seen, limits, std::move(shortcuts));
  // Longer than the limits the callers pass, so "no outcome" means that the callback was never
  // called and not that a step was slow.
  if (outcome.wait_for(30s) != std::future_status::ready) return "no outcome";
  return outcome.get();
}

TEST(PortalWire, TokensAndRequestPaths) {
  // The sender loses its leading colons and its dots become underscores: ":1.42" gives 1_42. The
  // portal builds the same path, which lets a caller listen for the Response before it sends the
  // request.
  EXPECT_EQ(request_object_path(":1.42", "T"), "/org/freedesktop/portal/desktop/request/1_42/T");
  EXPECT_EQ(request_object_path("::1.4.2", "quenzar_1_2"), "/org/freedesktop/portal/desktop/request/1_4_2/quenzar_1_2");
  std::regex shape("quenzar_" + std::to_string(::getpid()) + "_([0-9]+)");
  std::smatch a, b;
  auto first = make_handle_token(), second = make_handle_token();
  ASSERT_TRUE(std::regex_match(first, a, shape)) << first;
  ASSERT_TRUE(std::regex_match(second, b, shape)) << second;
  EXPECT_EQ(std::stoul(b[1]), std::stoul(a[1]) + 1);
}

TEST(PortalWire, BoundShortcutsFromTheAnswer) {
  // An entry may be a plain tuple or one wrapped in a variant. A trigger that is not a string,
  // such as 5, becomes empty, but one element that is no tuple ('bare') empties the whole list, as
  // does a missing or wrongly typed 'shortcuts'.
  struct Case {
    const char* results;  // GVariant text of the a{sv}
    std::string want;
  } cases[] = {
      {"{'shortcuts': <[('note', {'trigger_description': <'Ctrl+Alt+N'>}), ('record', @a{sv} {})]>}",
       "[{id: \"note\", trigger: \"Ctrl+Alt+N\"}, {id: \"record\", trigger: \"\"}]"},
      {"{'shortcuts': <[<('note', {'trigger_description': <5>})>]>}", "[{id: \"note\", trigger: \"\"}]"},
      {"{'shortcuts': <[<('note', @a{sv} {})>, <'bare'>]>}", "[]"},
      {"{'shortcuts': <'none'>}", "[]"},
      {"@a{sv} {}", "[]"},
  };
  for (const auto& k : cases) {
    GVariant* results = g_variant_parse(G_VARIANT_TYPE_VARDICT, k.results, nullptr, nullptr, nullptr);
    ASSERT_TRUE(results) << k.results;
    EXPECT_EQ(describe_bound(read_bound_shortcuts(results)), k.want) << k.results;
    g_variant_unref(results);
  }
}

// Each state moves on only on the one event it waits for; any other report of a link is an error,
// and a bind asked for meanwhile waits its turn.
TEST(PortalMachine, EachStateTakesOnlyTheEventItWaitsFor) {
  using S = PortalState;
  using E = PortalEvent;
  using P = PortalStep;
  // States without an awaited event are at rest or finished, so a link event is unexpected there.
  // A new bind starts from Idle or Bound, waits in the six busy states, and is turned away with
  // StopAll once stopped.
  struct Case {
    S state;
    std::optional<E> awaited;
    P step;  // on the awaited event
    P bind_asked;
  } cases[] = {
      {S::Idle, std::nullopt, P::Unexpected, P::BeginBind},
      {S::Connecting, E::Connected, P::FindOwner, P::Wait},
      {S::FindingOwner, E::OwnerFound, P::Register, P::Wait},
      {S::Registering, E::Registered, P::CreateSession, P::Wait},
      {S::CreatingSession, E::Answered, P::BindShortcuts, P::Wait},
      {S::Binding, E::Answered, P::Serve, P::Wait},
      {S::Closing, E::Closed, P::Finish, P::Wait},
      {S::Bound, std::nullopt, P::Unexpected, P::BeginBind},
      {S::Stopped, std::nullopt, P::Unexpected, P::StopAll},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(portal_state_name(k.state));
    // An empty optional equals no event, so for Idle, Bound and Stopped all five link events must
    // give Unexpected.
    for (E event : {E::Connected, E::OwnerFound, E::Registered, E::Answered, E::Closed})
      EXPECT_EQ(portal_step(k.state, event), event == k.awaited ? k.step : P::Unexpected) << portal_event_name(event);
    EXPECT_EQ(portal_step(k.state, E::BindAsked), k.bind_asked);
    EXPECT_EQ(portal_step(k.state, E::Stop), P::StopAll);
  }
}

TEST(PortalBind, BindsAndPassesActivationsOfItsSessionOnly) {
  PortalRig rig;
  auto portal = std::make_shared<PortalShortcuts>();
  Activations seen;
  ASSERT_EQ(bind(*portal, seen), "");

  auto sessions = rig.calls_of("CreateSession");
  ASSERT_EQ(sessions.size(), 1u);
  auto t1 = sessions[0]["options"]["handle_token"].get<std::string>();
  std::regex token("quenzar_" + std::to_string(::getpid()) + "_([0-9]+)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(t1, m, token)) << t1;
  // One bind draws three consecutive tokens: the CreateSession request, the session itself, then
  // the BindShortcuts request. If the first ends in 7, the others end in 8 and 9.
  auto n = std::stoul(m[1]);
  EXPECT_EQ(sessions[0]["options"]["session_handle_token"], fmt::format("quenzar_{}_{}", ::getpid(), n + 1));
  auto binds = rig.calls_of("BindShortcuts");
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0]["options"]["handle_token"], fmt::format("quenzar_{}_{}", ::getpid(), n + 2));
  EXPECT_EQ(binds[0]["parent"], "");
  // The accelerator GNOME-style syntax cannot express goes without a preferred trigger.
  EXPECT_EQ(binds[0]["shortcuts"],
            json::parse(R"([["note", {"description": "Take a note", "preferred_trigger": "CTRL+ALT+n"}],
                                                    ["record", {"description": "Record"}]])"));
  EXPECT_EQ(rig.calls_of("Register").at(0)["app_id"], "com.quenzar.desktop");

  auto handle = portal->current_handle().value();
  EXPECT_EQ(binds[0]["session"], handle);
  // Three of these six must get through. The valid "note" comes last on purpose: signals from one
  // sender arrive in order, so once it is seen the three before it have been dropped and are not
  // merely late.
  rig.activate(handle, "note");
  rig.activate(handle, "record");
  rig.activate("/org/freedesktop/portal/desktop/session/other/x", "note");  // another session
  rig.activate(handle, "mute");                                             // never bound
  rig.activate_malformed();
  rig.activate(handle, "note");
  EXPECT_EQ(seen.wait(3), (std::vector<std::string>{"note", "record", "note"}));
  EXPECT_EQ(seen.wait(1, 300ms), std::vector<std::string>{});
}

TEST(PortalBind, OtherProgramsCannotSpeakForThePortal) {
  PortalRig rig;
  auto portal = std::make_shared<PortalShortcuts>();
  Activations seen;
  ASSERT_EQ(bind(*portal, seen), "");
  auto handle = portal->current_handle().value();
  // The unique name of the connection that made the call, which is where a signal has to be sent
  // to reach the listener.
  std::string ours = rig.calls_of("CreateSession").at(0)["sender"];

  // Path, interface, member and session handle are all the right ones; the sender alone differs,
  // so this shows that the listener checks who sent the signal.
  rig.spoof(ours, kPortalObjectPath, kGlobalShortcutsInterface, "Activated",
            g_variant_new("(osta{sv})", handle.c_str(), "record", guint64{0}, nullptr));
  EXPECT_EQ(seen.wait(1, 500ms), std::vector<std::string>{});

  // A forged Response to the pending request does not complete the next bind.
  rig.configure({{"CreateSession", "silent"}});
  auto pending = start_bind(*portal, seen, quick(1500ms));
  // Waits up to 2 s (100 times 20 ms) for the second CreateSession to be recorded, because its
  // token is needed for the request path. If it never comes, at(1) throws and the test fails.
  for (int i = 0; i < 100 && rig.calls_of("CreateSession").size() < 2; ++i) std::this_thread::sleep_for(20ms);
  auto second = rig.calls_of("CreateSession").at(1);
  std::string sender = second["sender"];
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string("/forged"));
  // Code 0 means success and the path is the one the request listens on, so an accepted forgery
  // would move the bind on to "/forged". The timeout below shows that it was ignored.
  rig.spoof(sender, request_object_path(sender, second["options"]["handle_token"].get<std::string>()),
            kRequestInterface, "Response", g_variant_new("(ua{sv})", 0u, &results));
  EXPECT_EQ(pending.get(), "CreateSession: no answer from the portal within 1.5s");
  EXPECT_EQ(portal->current_handle(), handle) << "the bound session stays current";
}

TEST(PortalBind, FailuresNameTheirStep) {
  struct Case {
    std::map<std::string, std::string> modes;
    std::string error;
  } cases[] = {
      {{{"CreateSession", "cancel"}}, "CreateSession: cancelled by the user"},
      {{{"CreateSession", "refuse"}}, "CreateSession: refused by the portal"},
      {{{"BindShortcuts", "cancel"}}, "BindShortcuts: cancelled by the user"},
      {{{"BindShortcuts", "refuse"}}, "BindShortcuts: refused by the portal"},
      {{{"CreateSession", "silent"}}, "CreateSession: no answer from the portal within 0.4s"},
      {{{"CreateSession", "no_handle"}}, "CreateSession: no session_handle"},
      {{{"CreateSession", "int_handle"}}, "CreateSession: no session_handle"},
      {{{"CreateSession", "bad_handle"}}, "'not a path' is not a valid D-Bus object path"},
      {{{"BindShortcuts", "bad_body"}}, "the portal's Response has the type (s) instead of (ua{sv})"},
      {{{"CreateSession", "fail"}},
       "CreateSession: GDBus.Error:org.freedesktop.DBus.Error.UnknownMethod: CreateSession is not here"},
  };
  PortalRig rig;
  auto portal = std::make_shared<PortalShortcuts>();
  Activations seen;
  // A first good bind gives the failures something to damage: after each one this session must
  // still be the current one.
  ASSERT_EQ(bind(*portal, seen), "");
  auto handle = portal->current_handle().value();
  for (const auto& k : cases) {
    // Puts both methods back to normal, so that the mode set by the case before does not carry
    // over into this one.
    rig.configure({{"CreateSession", "normal"}, {"BindShortcuts", "normal"}});
    rig.configure(k.modes);
    // The short limit matters for the "silent" case, which has to run it out; the other cases are
    // answered by the portal.
    EXPECT_EQ(bind(*portal, seen, quick(400ms)), k.error);
    EXPECT_EQ(portal->current_handle(), handle) << k.error;
  }
  // The session bound first still delivers activations, and nothing closed it.
  rig.activate(handle, "record");
  EXPECT_EQ(seen.wait(1), std::vector<std::string>{"record"});
  EXPECT_TRUE(rig.calls_of("Close").empty());
}

// Without the registry no Register call is recorded and the bind still succeeds, so that step is
// optional.
TEST(PortalBind, WithoutHostRegistryOrShortcuts) {
  PortalRig rig;
  rig.configure({{"registry", "missing"}});
  auto portal = std::make_shared<PortalShortcuts>();
  Activations seen;
  // An empty list of shortcuts is still sent: BindShortcuts is called with [] and is not skipped.
  ASSERT_EQ(bind(*portal, seen, quick(), {}), "");
  EXPECT_TRUE(rig.calls_of("Register").empty());
  EXPECT_EQ(rig.calls_of("BindShortcuts").at(0)["shortcuts"], json::array());
}

TEST(PortalBind, RebindsReplaceTheSessionAndItsConnection) {
  PortalRig rig;
  auto portal = std::make_shared<PortalShortcuts>();
  Activations seen;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(bind(*portal, seen), "") << i;

  auto sessions = rig.calls_of("CreateSession");
  ASSERT_EQ(sessions.size(), 10u);
  int connected = 0;
  // Each bind opened its own connection, so the ten senders are ten names, and the sum counts
  // those still on the bus.
  for (auto& s : sessions) connected += rig.has_owner(s["sender"]);
  EXPECT_EQ(connected, 1) << "each replaced session's connection was closed";
  EXPECT_TRUE(rig.has_owner(sessions.back()["sender"]));

  // Each replaced session was closed once its successor was bound.
  auto calls = rig.calls();
  std::vector<std::string> order;
  for (auto& c : calls)
    if (c["method"] == "BindShortcuts")
      order.push_back("bind " + c["session"].get<std::string>());
    else if (c["method"] == "Close")
      order.push_back("close " + c["session"].get<std::string>());
  // Ten binds and nine closes, since the last session stays open.
  ASSERT_EQ(order.size(), 19u);
  // After the first bind the calls come in pairs: for i = 1, order[1] binds session 1 and order[2]
  // closes session 0. The new session is in place before the old one goes, so a failed rebind
  // would leave the old one working.
  for (std::size_t i = 1; i < 10; ++i) {
    EXPECT_EQ(order[2 * i - 1], "bind " + rig.calls_of("BindShortcuts")[i]["session"].get<std::string>());
    EXPECT_EQ(order[2 * i], "close " + rig.calls_of("BindShortcuts")[i - 1]["session"].get<std::string>());
  }
  auto handle = portal->current_handle().value();
  rig.activate(handle, "note");
  EXPECT_EQ(seen.wait(1), std::vector<std::string>{"note"}) << "only the current listener is left";
  EXPECT_EQ(seen.wait(1, 300ms), std::vector<std::string>{});
}

TEST(PortalBind, ASecondBindWaitsForTheFirst) {
  PortalRig rig;
  rig.configure({{"CreateSession", "silent"}});
  auto portal = std::make_shared<PortalShortcuts>();
  Activations seen;
  auto first = start_bind(*portal, seen, quick(1s));
  auto second = start_bind(*portal, seen, quick(5s));
  // Well inside the first bind's 1 s limit, so a second CreateSession at this point would mean
  // that the two binds overlap.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(rig.calls_of("CreateSession").size(), 1u);
  // The fake changes its mode while the first bind is still waiting. That request stays unanswered
  // and times out, and the queued bind then meets a normal portal.
  rig.configure({{"CreateSession", "normal"}});
  EXPECT_EQ(first.get(), "CreateSession: no answer from the portal within 1s");
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.get(), "");
  EXPECT_EQ(rig.calls_of("CreateSession").size(), 2u);
}

TEST(PortalBind, TheBusGoingAway) {
  auto portal = std::make_shared<PortalShortcuts>();
  Activations seen;
  {
    PortalRig rig;
    ASSERT_EQ(bind(*portal, seen), "");
    rig.configure({{"CreateSession", "silent"}});
    // The 20 s limit is far above the 5 s waited below, so the answer has to come from the lost
    // connection and not from the timeout.
    auto pending = start_bind(*portal, seen, quick(20s));
    for (int i = 0; i < 100 && rig.calls_of("CreateSession").size() < 2; ++i) std::this_thread::sleep_for(20ms);
    rig.kill_bus();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pending.get(), "portal closed the request");
  }
  auto after = bind(*portal, seen);
  EXPECT_NE(after, "");
  EXPECT_TRUE(portal->current_handle()) << "the last bound session stays the current one";
}

// Whether `holds()` comes true within `limit`: the bus learns of a closed connection on its own time.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = 5s) {
  // The condition is checked before the deadline, so one that already holds returns without a
  // sleep, and it is tried at least once whatever the limit.
  for (auto deadline = std::chrono::steady_clock::now() + limit; !holds();) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The threads named as the portal's.
int portal_threads() {
  // Linux lists each thread of the process under /proc/self/task, with its name in comm. Names
  // there are cut to 15 characters; "quenzar-portal" has 14 and can be compared whole.
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    count += name == "quenzar-portal";
  }
  return count;
}

TEST(PortalBind, AFailedBindClosesItsOwnConnection) {
  PortalRig rig;
  rig.configure({{"BindShortcuts", "cancel"}});
  auto portal = std::make_shared<PortalShortcuts>();
  Activations seen;
  // The cancel comes at the second step, when the session and its connection already exist, so
  // there is something to clean up.
  ASSERT_EQ(bind(*portal, seen), "BindShortcuts: cancelled by the user");
  std::string sender = rig.calls_of("CreateSession").at(0)["sender"];
  EXPECT_TRUE(eventually([&] { return !rig.has_owner(sender); }));
  EXPECT_TRUE(rig.calls_of("Close").empty()) << "a session never bound is not closed with the portal";
  EXPECT_FALSE(portal->current_handle());
}

// A socket that takes connections into its backlog and never says a word: a bus stuck in the
// handshake.
class MuteBus {
 public:
  MuteBus() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = (dir_.path / "bus").string();
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    // The leading :: picks the socket call, since the bind() helper above would hide it. There is
    // no accept(): the kernel completes the connection from the backlog, and the client then waits
    // for an authentication reply that never comes.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("no mute bus");
    address_ = "unix:path=" + path;
  }
  ~MuteBus() { ::close(fd_); }
  const std::string& address() const { return address_; }

 private:
  test::TempDir dir_;
  int fd_;
  std::string address_;
};

TEST(PortalBind, ABusThatNeverFinishesTheConnection) {
  PortalRig rig;
  auto portal = std::make_shared<PortalShortcuts>();
  Activations seen;
  {
    // The mute address covers the rig's inside this block. Once the block ends, the last bind
    // finds the rig's bus again.
    MuteBus mute;
    test::ScopedEnv env;
    env.set("DBUS_SESSION_BUS_ADDRESS", mute.address());
    // Here the 500 ms connection limit must fire; the 10 s for an answer never comes into play.
    EXPECT_EQ(bind(*portal, seen, {10s, 500ms}), "no connection to the session bus within 500 ms");
  }
  EXPECT_FALSE(portal->current_handle());
  EXPECT_EQ(bind(*portal, seen), "") << "the next bind goes ahead";
}

TEST(PortalBind, StopAnswersEveryBindAndEndsListenersAndThread) {
  PortalRig rig;
  auto portal = std::make_shared<PortalShortcuts>();
  Activations seen;
  EXPECT_EQ(portal_threads(), 0) << "no thread before the first bind";
  ASSERT_EQ(bind(*portal, seen), "");
  auto handle = portal->current_handle().value();
  // Leaves one bind waiting for the portal and another queued behind it, so that stop() has both
  // kinds to answer.
  rig.configure({{"CreateSession", "silent"}});
  auto pending = start_bind(*portal, seen, quick(20s));
  auto queued = start_bind(*portal, seen);
  // Two calls are the finished bind and the pending one. The queued bind must not have reached the
  // portal.
  ASSERT_TRUE(eventually([&] { return rig.calls_of("CreateSession").size() == 2; }));
  EXPECT_EQ(portal_threads(), 1);

  portal->stop();
  EXPECT_EQ(portal_threads(), 0) << "joined";
  // A wait of 0 s suffices because stop() has to answer the binds before it returns.
  ASSERT_EQ(pending.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(pending.get(), "the portal session was stopped");
  ASSERT_EQ(queued.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(queued.get(), "the portal session was stopped");
  EXPECT_EQ(bind(*portal, seen), "the portal session was stopped") << "answered at once";

  // The connections are gone without a Close to the portal, and nothing is passed on any more.
  auto sessions = rig.calls_of("CreateSession");
  for (auto& s : sessions) {
    std::string sender = s["sender"];
    EXPECT_TRUE(eventually([&] { return !rig.has_owner(sender); })) << sender;
  }
  EXPECT_TRUE(rig.calls_of("Close").empty());
  rig.activate(handle, "note");
  EXPECT_EQ(seen.wait(1, 300ms), std::vector<std::string>{});
}

TEST(ShortcutsBackend, WaylandSessions) {
  // The session type decides when it is wayland or x11, whatever its case, even against the
  // display flag. For another type or none, the display flag decides.
  struct Case {
    const char* type;
    bool display;
    bool wayland;
  } cases[] = {
      {"wayland", false, true}, {"Wayland", true, true}, {"x11", true, false},
      {"X11", true, false},     {"tty", true, true},     {"", true, true},
      {"tty", false, false},    {"", false, false},      {"x11", false, false},
  };
  for (const auto& k : cases) EXPECT_EQ(is_wayland_session(k.type, k.display), k.wayland) << k.type << k.display;
}

TEST(ShortcutsBackend, AnswerPerSession) {
  test::ScopedEnv env;
  env.set("XDG_SESSION_TYPE", "x11");
  // A Wayland display is set on purpose: the x11 session type must still win and give "native".
  env.set("WAYLAND_DISPLAY", "wayland-0");
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  EXPECT_EQ(global_shortcuts_backend(), "native");
  env.set("XDG_SESSION_TYPE", "wayland");
  EXPECT_EQ(global_shortcuts_backend(1s), "unavailable") << "no bus";

  // The rig replaces the dead bus address with its own, so the same call now finds a portal.
  PortalRig rig;
  EXPECT_EQ(global_shortcuts_backend(), "portal");
  // The portal still runs, but a version of the wrong type, or none at all, makes it count as
  // unavailable.
  rig.configure({{"version", "text"}});
  EXPECT_EQ(global_shortcuts_backend(), "unavailable");
  rig.configure({{"version", "missing"}});
  EXPECT_EQ(global_shortcuts_backend(), "unavailable");
}

}  // namespace
}  // namespace quenzar::shortcuts
