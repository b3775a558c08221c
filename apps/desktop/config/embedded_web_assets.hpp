#pragma once
// The web interface embedded in the program at build time.
#include "apps/desktop/config/web_asset_table.hpp"

namespace quenzar::config {

// The program's own web interface, generated at build time from the front-end directory.
const WebAssetTable& embedded_web_assets();

}  // namespace quenzar::config
