// The image module: images made from RGBA pixels, from encoded bytes or from a file in the
// resource folder, and their pixels and size, each held under a rid of the calling window.
//   new {rgba: [bytes], width, height} -> rid
//   from_bytes {bytes: [bytes]} -> rid            from_path {path} -> rid (resource folder only)
//   rgba {rid} -> bytes (a Uint8Array)             size {rid} -> {width, height}
#include "platform/webview/modules/image.hpp"

#include "platform/webview/main_call.hpp"
#include "platform/webview/modules/resources.hpp"
#include "platform/webview/runtime.hpp"

#include <boost/asio/post.hpp>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quenzar::fw::modules {

namespace {

// Turns RGBA lists, encoded bytes and image files into one form, ImageData with tightly packed
// 4-byte pixels, and keeps it under a rid. Encoded input goes through decode_image, which checks
// the size and reserves room, normally before GdkPixbuf allocates the pixels; the hold on that
// room then goes with the image into add_image. The handlers check their arguments first and leave
// decoding to the blocking pool. with_image takes an image by rid or by file and gives it to a
// callback.
constexpr std::size_t kMaxEncodedBytes = 32u * 1024 * 1024;

// Carries the verdict of on_size_prepared back to decode_image, since the signal handler cannot
// throw through the loader. It lives on decode_image's stack and reserve points at that function's
// argument, so neither may be used after it returns.
struct LoaderLimits {
  const ReserveRoom* reserve = nullptr;
  bool too_large = false;
  std::optional<std::string> no_room;
  Room::Hold room;
};

// GdkPixbuf emits this once it knows the size and before it allocates the pixels, so an over-large
// image is caught early. Negative sizes count as 0, and the product is taken in 64 bits. A 1000 by
// 500 image reserves 1000 * 500 * 4 = 2,000,000 bytes.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto& limits = *static_cast<LoaderLimits*>(data);
  const auto w = static_cast<std::uint64_t>(std::max(width, 0)), h = static_cast<std::uint64_t>(std::max(height, 0));
  if (w > kMaxImageEdge || h > kMaxImageEdge || w * h > kMaxImagePixels) {
    limits.too_large = true;
    gdk_pixbuf_loader_set_size(loader, 1, 1);  // nothing large is allocated; the result is refused
    return;
  }
  // A repeated signal neither reserves twice nor retries a refusal.
  if (!limits.reserve || !*limits.reserve || limits.room || limits.no_room) return;
  try {
    limits.room = (*limits.reserve)(static_cast<std::size_t>(w * h * 4));
  } catch (const Failure& f) {  // never through the loader's C frames
    limits.no_room = f.what();
    gdk_pixbuf_loader_set_size(loader, 1, 1);
  }
}

// Both branches give a reference of our own, so the one unref at the end fits both. An added alpha
// channel makes the pixels opaque.
ImageData from_pixbuf(GdkPixbuf* source) {
  GdkPixbuf* pixbuf = gdk_pixbuf_get_has_alpha(source) ? GDK_PIXBUF(g_object_ref(source))
                                                       : gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0);
  ImageData out;
  out.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
  out.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  out.rgba.resize(std::size_t{out.width} * out.height * 4);
  // Rows are copied one at a time because GdkPixbuf may pad them: a 3-pixel row takes 12 bytes
  // here, but the next source row starts at the stride, which can be larger.
  for (std::uint32_t row = 0; row < out.height; ++row)
    std::memcpy(out.rgba.data() + std::size_t{row} * out.width * 4, pixels + static_cast<std::size_t>(row) * stride,
                std::size_t{out.width} * 4);
  g_object_unref(pixbuf);
  return out;
}

// The length is checked before memory is reserved for it. Values such as -1, 1.5 and 256 are
// refused.
std::vector<std::uint8_t> byte_list(const Args& args, std::string_view key, std::size_t max) {
  const json& v = args.value(key);
  if (!v.is_array()) args.refuse(key, "must be a list of bytes");
  if (v.size() > max) args.refuse(key, "is too long");
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const json& b : v) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) args.refuse(key, "must be a list of bytes");
    out.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
  }
  return out;
}

ReserveRoom room_in(App& app, const std::string& label) {
  return [&app, label](std::size_t bytes) { return resources(app).reserve(label, bytes, "the image"); };
}

std::uint32_t add_image(App& app, const std::string& label, std::uint64_t page, ImageData image, Room::Hold room) {
  return resources(app).add(label, page, std::make_shared<const ImageData>(std::move(image)), std::move(room));
}

void new_image(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  ImageData image;
  image.width = static_cast<std::uint32_t>(args.integer("width", 1, kMaxImageEdge));
  image.height = static_cast<std::uint32_t>(args.integer("height", 1, kMaxImageEdge));
  // Widening before multiplying keeps the product from wrapping in 32 bits; a 2 by 2 image needs
  // 16 bytes.
  const std::uint64_t bytes = std::uint64_t{image.width} * image.height * 4;
  if (bytes > kMaxImagePixels * 4) args.refuse("width", "and height make too large an image");
  // Room is taken before the list is copied, so a refusal comes before the memory is used.
  Room::Hold room = room_in(app, call.window_label)(static_cast<std::size_t>(bytes));
  image.rgba = byte_list(args, "rgba", bytes);
  // byte_list has already refused a longer list, so this catches a shorter one.
  if (image.rgba.size() != bytes) args.refuse("rgba", "must hold width * height * 4 bytes");
  reply.resolve(add_image(app, call.window_label, call.page, std::move(image), std::move(room)));
}

void from_bytes(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  auto bytes = byte_list(args, "bytes", kMaxEncodedBytes);
  answer_from_pool(app, reply, [&app, label = call.window_label, page = call.page, bytes = std::move(bytes)] {
    Room::Hold room;
    ImageData image = decode_image(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                   room_in(app, label), &room);
    return json(add_image(app, label, page, std::move(image), std::move(room)));
  });
}

void from_path(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  // file_arg runs while the task is being built, so a bad path is refused in the handler, before
  // the pool is used.
  answer_from_pool(app, reply,
                   [&app, label = call.window_label, page = call.page, file = file_arg(call, args, "path").path] {
                     Room::Hold room;
                     ImageData image = read_image_file(file, room_in(app, label), &room);
                     return json(add_image(app, label, page, std::move(image), std::move(room)));
                   });
}

// The pixels go to the page as they are (a Uint8Array), copied on the blocking pool: the image is
// never changed once made, and as a JSON list of numbers a large one would take the main thread,
// and the web process every page shares, seconds to write out and read.
void rgba(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  // The rid is looked up here, not on the pool; the shared pointer then keeps the pixels alive
  // even if the rid is dropped before the copy is made.
  answer_bytes_from_pool(app, std::move(reply), [image = resource_arg<const ImageData>(app, call, args, "image")] {
    return std::string(image->rgba.begin(), image->rgba.end());
  });
}

void size(App& app, ModuleInvoke call, Reply reply) {
  const Args args(call);
  const auto image = resource_arg<const ImageData>(app, call, args, "image");
  reply.resolve(json{{"width", image->width}, {"height", image->height}});
}

constexpr Command kCommands[] = {
    {"from_bytes", from_bytes}, {"from_path", from_path}, {"new", new_image}, {"rgba", rgba}, {"size", size}};

}  // namespace

extern const Module kImageModule{"image", kCommands};

ImageData decode_image(std::string_view bytes, const ReserveRoom& reserve, Room::Hold* room) {
  if (bytes.empty()) fail("the image holds no bytes");
  if (bytes.size() > kMaxEncodedBytes) fail("the image file is too large");
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  LoaderLimits limits;
  limits.reserve = &reserve;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &limits);
  GError* error = nullptr;
  const bool written =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
  // The loader has to be closed even after a failed write. The error is passed only if the write
  // succeeded, because a GError that is already set must not be overwritten.
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  // The pixbuf still belongs to the loader, so from_pixbuf must copy the pixels before the loader
  // is released.
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::string why = error ? error->message : "the bytes are not an image this system can read";
  if (error) g_error_free(error);
  // Both refusals are tested before the pixbuf: a refused image was scaled to 1 by 1, may have
  // decoded well, and would otherwise pass for the real one.
  if (limits.too_large) {
    g_object_unref(loader);
    fail("the image is too large (at most " + std::to_string(kMaxImageEdge) + " pixels a side and " +
         std::to_string(kMaxImagePixels) + " pixels)");
  }
  if (limits.no_room) {
    g_object_unref(loader);
    fail(std::move(*limits.no_room));
  }
  if (!pixbuf) {
    g_object_unref(loader);
    fail("cannot read the image: " + why);
  }
  ImageData image = from_pixbuf(pixbuf);
  g_object_unref(loader);
  // The loader is already released, so a refusal can throw from here.
  if (reserve && !limits.room) limits.room = reserve(image.rgba.size());  // a loader that never told the size
  if (room) *room = std::move(limits.room);
  return image;
}

ImageData read_image_file(const ScopedPath& file, const ReserveRoom& reserve, Room::Hold* room) {
  std::size_t size = 0;
  const base::Fd fd = open_regular_file([&](int flags) { return open_beneath(file, flags); }, file.full(), &size);
  if (fd.fd < 0) fail("cannot open " + file.full() + ": " + std::strerror(errno));
  return decode_image(read_capped(fd.fd, kMaxEncodedBytes, file.full(), size), reserve, room);
}

// The reverse of from_pixbuf, with a stride of exactly width * 4. g_bytes_new copies the pixels,
// so the pixbuf does not depend on the image's lifetime. The caller owns the result and must unref
// it.
GdkPixbuf* pixbuf_of(const ImageData& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

// Calls then at once for a rid, or with null when the key is absent; for a file it returns first
// and then runs later on the main thread. What the callback captures must therefore stay valid
// until it has run.
void with_image(App& app, const ModuleInvoke& call, const Args& args, std::string_view key, std::string_view pointer,
                Reply reply, std::function<void(std::shared_ptr<const ImageData>)> then) {
  const auto run = [reply, then](std::shared_ptr<const ImageData> image) {
    try {
      then(std::move(image));
    } catch (const Failure& f) {
      reply.reject(json(f.what()));
    }
  };
  const ConfinedFile* file = confined_file(call, pointer);
  if (!file) {
    const json* value = args.optional_value(key);
    if (!value) return run(nullptr);
    if (value->is_number()) return run(resource_arg<const ImageData>(app, call, args, "image", key));
    args.refuse(key, "must be an image rid or a file name");
  }
  boost::asio::post(app.runtime().blocking_executor(), [file = file->path, reply, run] {
    try {
      auto image = std::make_shared<const ImageData>(read_image_file(file));
      // If the call cannot be queued, the callback never runs, so the reply has to be answered
      // here.
      if (auto queued = post_to_main_thread([run, image] { run(image); }); !queued)
        reply.reject(json(queued.error().full()));
    } catch (const Failure& f) {
      reply.reject(json(f.what()));
    }
  });
}

}  // namespace quenzar::fw::modules
