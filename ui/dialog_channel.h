// The control room's channel and interface list, put behind DialogChannel.
#pragma once

#include <memory>

#include "ui/dialog.h"

namespace norrel {

// The real channel for a dialog shown in `view` (which also receives the
// socket watch and the error boxes).
std::unique_ptr<DialogChannel> make_control_channel(DialogView& view);

}  // namespace norrel
