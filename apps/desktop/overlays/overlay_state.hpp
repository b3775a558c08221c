#pragma once
// What the overlay code shares across threads: the overlay labels, the layer-shell entry points
// once loaded, whether GDK talks Wayland, the session-bus connection and the per-window order of
// extension placements. Errors: none here. Threading: the cells are set once on the main thread
// and read lock-free from any thread afterwards; the rest guards itself.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <gio/gio.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GtkWindow GtkWindow;
typedef struct _GdkMonitor GdkMonitor;

namespace quenzar::overlays {

inline constexpr std::array<std::string_view, 3> OVERLAY_LABELS{"hud", "pill", "notification"};
bool is_overlay_label(std::string_view label);

inline constexpr const char* kOverlayLog = "quenzar_hud_lib::overlays";

// The extension's bus name, object and interface.
inline constexpr const char* kExtensionBusName = "com.quenzar.desktop.Overlays";
inline constexpr const char* kExtensionObjectPath = "/com/quenzar/desktop/Overlays";
inline constexpr const char* kExtensionInterface = "com.quenzar.desktop.Overlays1";

// gtk-layer-shell's enumeration values.
inline constexpr int kLayerTop = 2;
inline constexpr int kEdgeLeft = 0;
inline constexpr int kEdgeTop = 2;
inline constexpr int kKeyboardNone = 0;
inline constexpr int kKeyboardOnDemand = 2;

// The entry points of the loaded library. The handle is never closed: the library hooks every
// GTK window once any of its functions ran.
struct LayerShellApi {
  void* handle = nullptr;
  void (*init_for_window)(GtkWindow*) = nullptr;
  void (*set_namespace)(GtkWindow*, const char*) = nullptr;
  void (*set_layer)(GtkWindow*, int) = nullptr;
  void (*set_anchor)(GtkWindow*, int, int) = nullptr;
  void (*set_margin)(GtkWindow*, int, int) = nullptr;
  void (*set_keyboard_mode)(GtkWindow*, int) = nullptr;
  void (*set_monitor)(GtkWindow*, GdkMonitor*) = nullptr;
};

// A value written once and then only read. Readers never lock.
template <class T>
class SetOnce {
 public:
  // False (and the value is dropped) when the cell was already set.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

 private:
  std::mutex mutex_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

// A private connection to the session bus (a closed bus never ends the process), shared by every
// overlay caller. The first caller connects; a failure is final for the life of the process.
class OverlayBus {
 public:
  OverlayBus() = default;
  ~OverlayBus();
  OverlayBus(const OverlayBus&) = delete;
  OverlayBus& operator=(const OverlayBus&) = delete;
  // Blocks the first caller for at most the connect limit; later callers wait for that attempt.
  GDBusConnection* connection();

 private:
  std::once_flag once_;
  GDBusConnection* connection_ = nullptr;
};

struct OverlayState {
  SetOnce<bool> gdk_wayland;                          // GDK_WAYLAND
  SetOnce<std::optional<LayerShellApi>> layer_shell;  // LAYER_SHELL
  OverlayBus bus;

  // Work for one overlay's extension placements, run one at a time in the order queued.
  using LabelQueue = boost::asio::strand<boost::asio::any_io_executor>;
  LabelQueue queue_for(const std::string& label, const boost::asio::any_io_executor& blocking);

  // Readers: an unset cell counts as false / no table.
  bool wayland() const;
  const LayerShellApi* layer_shell_api() const;

 private:
  std::mutex queues_mutex_;
  std::map<std::string, LabelQueue> queues_;
};

}  // namespace quenzar::overlays
