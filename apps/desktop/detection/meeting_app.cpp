// The JSON forms of a detected meeting app and of a snapshot row, in their fixed member order.
#include "apps/desktop/detection/meeting_app.hpp"

namespace quenzar::detection {

nlohmann::ordered_json to_json(const MeetingApp& m) {
  nlohmann::ordered_json j;
  j["app"] = m.app;
  j["bundle_id"] = m.bundle_id;
  j["pid"] = m.pid;
  j["url"] = m.url ? nlohmann::ordered_json(*m.url) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json to_json(const MeetingAppSnapshot& s) {
  auto j = to_json(s.app);
  j["mic_engaged"] = s.mic_engaged;
  return j;
}

}  // namespace quenzar::detection
