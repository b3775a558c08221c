#pragma once
// Images as the image, menu and tray modules hold them: RGBA pixels (fw::ImageData) in a
// window's resource table. An image argument is a rid, or a file name inside the resource
// folder that the framework confined before the handler ran. Errors: undecodable or oversized
// images are Failures. Threading: decoding is for the blocking pool; with_image continues on
// the main thread.
#include "platform/webview/modules/module_support.hpp"

#include <functional>
#include <memory>
#include <string_view>

typedef struct _GdkPixbuf GdkPixbuf;

namespace quenzar::fw::modules {

// The largest image edge and pixel count accepted from a page or a file.
inline constexpr std::uint32_t kMaxImageEdge = 16384;
inline constexpr std::uint64_t kMaxImagePixels = 4096ull * 4096ull;

// Room for an image of that many bytes of pixels in what a page holds, or a Failure saying why
// there is none (ResourceTable::reserve).
using ReserveRoom = std::function<Room::Hold(std::size_t bytes)>;

// PNG, JPEG, ICO, ... as the installed pixbuf loaders read them. With `reserve`, room for the
// pixels is taken into `room` as soon as the image's size is known, before they are made: an
// image without room is refused without its pixels ever being held.
ImageData decode_image(std::string_view bytes, const ReserveRoom& reserve = {}, Room::Hold* room = nullptr);
// A file confined beneath its folder, opened without following links and without waiting (a
// regular file only), read and decoded.
ImageData read_image_file(const ScopedPath& file, const ReserveRoom& reserve = {}, Room::Hold* room = nullptr);
// A new pixbuf holding a copy of the pixels (the caller unrefs it).
GdkPixbuf* pixbuf_of(const ImageData& image);

// Resolves the image argument `key` (its confined file is at `pointer`) and calls `then` on
// the main thread with it, or with nullptr when the argument is absent or null. A Failure
// (here or in `then`) rejects `reply`.
void with_image(App& app, const ModuleInvoke& call, const Args& args, std::string_view key, std::string_view pointer,
                Reply reply, std::function<void(std::shared_ptr<const ImageData>)> then);

}  // namespace quenzar::fw::modules
