#pragma once
// The front end built into the program (generated at build time from ui/).
#include "shell/asset_table.hpp"

namespace hv::ui {

const shell::EmbeddedFrontEnd& embedded_front_end();

}  // namespace hv::ui
