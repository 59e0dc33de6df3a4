// The control room's channel and interface list, put behind DialogChannel.
#pragma once

#include <memory>

#include "ui/dialog.h"

namespace norrel {

class Health;

// The real channel for a dialog shown in `view` (which also receives the
// socket watch and the error boxes). health (may be null): where the control
// messages and everything received through them are counted.
std::unique_ptr<DialogChannel> make_control_channel(DialogView& view, Health* health = nullptr);

}  // namespace norrel
