// An event-by-event (SAX) reader of pw-dump's JSON arrays that keeps the ids of screen-cast nodes
// and nothing else.
#include "apps/desktop/detection/pw_dump_reader.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quenzar::detection {

namespace {

using json = nlohmann::json;

// Where the parser stands: the containers that matter get a kind, the rest are Other.
enum class Frame { TopArray, Element, Info, Props, Other };

// What a member was found to be, as far as the rules need it.
enum class Shape { Missing, Null, Object, String, Other };

// What one array element has shown so far. It is judged only when its object closes, so the order
// in which id, type and info arrive makes no difference.
struct Element {
  std::optional<std::uint64_t> id;
  Shape type = Shape::Missing;
  bool type_is_node = false;
  Shape info = Shape::Missing;
  Shape props = Shape::Missing;
  std::optional<std::string> media_class;
  std::optional<std::string> node_name;
};

// Both properties must be present: a missing media class compares unequal and a missing name is
// refused. The GNOME name must match exactly, the KDE one only by its start, so
// "kwin-screencast-7" counts.
bool is_screen_cast(const Element& e) {
  if (e.media_class != "Stream/Output/Video" || !e.node_name) return false;
  return *e.node_name == "meta-screen-cast-src" || e.node_name->starts_with("kwin-screencast-");
}

// The stack mirrors the containers now open, and key_ holds the latest member name. A value
// matters only when the innermost frame and the key both fit, so an "id" deep inside some other
// object is never taken for the element's own.
class Handler : public nlohmann::json_sax<json> {
 public:
  Handler(std::set<std::uint64_t>& watched, const std::function<void()>& on_array)
      : watched_(watched), on_array_(on_array) {}

  bool null() override { return scalar(Shape::Null); }
  bool boolean(bool) override { return scalar(Shape::Other); }
  bool number_integer(number_integer_t) override { return scalar(Shape::Other); }
  bool number_unsigned(number_unsigned_t v) override {
    // Only a non-negative integer is taken as an id. A negative number, a string or a null reaches
    // note_shape, which clears the id, and apply then ignores the element.
    if (in(Frame::Element) && key_ == "id") {
      element_.id = v;
      return true;
    }
    return scalar(Shape::Other);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Shape::Other); }
  bool binary(binary_t&) override { return scalar(Shape::Other); }
  bool string(string_t& s) override {
    if (in(Frame::Element) && key_ == "type") {
      element_.type = Shape::String;
      element_.type_is_node = s == "PipeWire:Interface:Node";
      return true;
    }
    if (in(Frame::Props) && key_ == "media.class") {
      element_.media_class = std::move(s);
      return true;
    }
    if (in(Frame::Props) && key_ == "node.name") {
      element_.node_name = std::move(s);
      return true;
    }
    return scalar(Shape::Other);
  }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  // Returning false makes sax_parse report failure instead of throwing. The end of the input
  // arrives here too, when a new value is asked for and none is left.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool in(Frame f) const { return !stack_.empty() && stack_.back() == f; }

  // A member of a kept container that is not what the rules look for: remember only its shape.
  bool scalar(Shape shape) {
    if (stack_.empty()) return false;  // a top-level value that is not an array
    note_shape(shape);
    return true;
  }

  // When a key is repeated the last value counts, so a value of the wrong kind must undo what an
  // earlier one stored. A numeric "media.class" after a string one leaves none.
  void note_shape(Shape shape) {
    if (in(Frame::Element)) {
      if (key_ == "id")
        element_.id.reset();
      else if (key_ == "type")
        element_.type = shape == Shape::String ? Shape::String : Shape::Other;
      else if (key_ == "info")
        element_.info = shape;
    } else if (in(Frame::Info) && key_ == "props") {
      element_.props = shape;
    } else if (in(Frame::Props)) {
      if (key_ == "media.class")
        element_.media_class.reset();
      else if (key_ == "node.name")
        element_.node_name.reset();
    }
  }

  // Returning false stops the parse. With the limit at 128, the 128th nested container still opens
  // and the 129th ends the reading.
  bool open(bool object) {
    if (stack_.size() >= kPwDumpMaxDepth) return false;
    if (stack_.empty()) {
      if (object) return false;
      stack_.push_back(Frame::TopArray);
      return true;
    }
    Frame next = Frame::Other;
    if (in(Frame::TopArray)) {
      if (object) {
        element_ = Element{};
        next = Frame::Element;
      }
    } else if (in(Frame::Element) && key_ == "info" && object) {
      // A repeated "info" starts afresh: without these resets, the props of an earlier one would
      // be judged together with the later one.
      element_.info = Shape::Object;
      element_.props = Shape::Missing;
      element_.media_class.reset();
      element_.node_name.reset();
      next = Frame::Info;
    } else if (in(Frame::Info) && key_ == "props" && object) {
      element_.props = Shape::Object;
      element_.media_class.reset();
      element_.node_name.reset();
      next = Frame::Props;
    } else {
      // Containers with no meaning here are pushed as Other, so close() pops the right frame and
      // their members match no rule. An array given for "info" still leaves its shape behind,
      // which stops apply from using the element.
      note_shape(object ? Shape::Object : Shape::Other);
    }
    stack_.push_back(next);
    return true;
  }

  // The parser calls this only after an open() that succeeded, so the stack is not empty. The
  // element is applied before the array ends, so on_array_ sees the set with the whole array
  // worked in.
  bool close() {
    const Frame done = stack_.back();
    stack_.pop_back();
    if (done == Frame::Element) apply(element_);
    if (done == Frame::TopArray) on_array_();
    return true;
  }

  // An element that gives a type must be a node with full props to change the set: a node reported
  // without props keeps its present standing. One that has props but no longer matches is dropped.
  void apply(const Element& e) {
    if (!e.id) return;
    if (e.type == Shape::String) {
      if (!e.type_is_node || e.info != Shape::Object || e.props != Shape::Object) return;
      if (is_screen_cast(e))
        watched_.insert(*e.id);
      else
        watched_.erase(*e.id);
    } else if (e.info == Shape::Null) {
      watched_.erase(*e.id);  // PipeWire reports a removed object with "info": null
    }
  }

  // Owned by the caller and outlives each handler, since later arrays carry changes to what
  // earlier ones reported.
  std::set<std::uint64_t>& watched_;
  const std::function<void()>& on_array_;
  std::vector<Frame> stack_;
  std::string key_;
  Element element_;
};

}  // namespace

// A reading that ends in the middle of an array keeps the changes of the elements already closed,
// but that array is neither counted nor announced.
std::size_t read_pw_dump(std::istream& in, std::set<std::uint64_t>& watched, const std::function<void()>& on_array) {
  std::size_t arrays = 0;
  const std::function<void()> counted = [&] {
    ++arrays;
    on_array();
  };
  for (;;) {
    // Each array gets a new handler with an empty stack. As the parse is not strict, it stops
    // after one complete value and leaves the stream at the next.
    Handler handler(watched, counted);
    try {
      if (!json::sax_parse(in, &handler, json::input_format_t::json, /*strict=*/false)) return arrays;
    } catch (const std::exception&) {
      // An exception out of on_array ends the reading here as well; its array is already in the
      // count.
      return arrays;
    }
  }
}

}  // namespace quenzar::detection
