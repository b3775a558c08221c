#include "apps/desktop/detection/meeting_app.hpp"

namespace quenzar::detection {

nlohmann::json to_json(const MeetingApp& m) {
  nlohmann::json j;
  j["app"] = m.app;
  j["bundle_id"] = m.bundle_id;
  j["pid"] = m.pid;
  j["url"] = m.url ? nlohmann::json(*m.url) : nlohmann::json(nullptr);
  return j;
}

nlohmann::json to_json(const MeetingAppSnapshot& s) {
  auto j = to_json(s.app);
  j["mic_engaged"] = s.mic_engaged;
  return j;
}

}  // namespace quenzar::detection
