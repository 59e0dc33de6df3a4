// The control room's channel and interface list, put behind DialogChannel.
#pragma once

#include <memory>

#include "ui/dialog.h"

namespace norrel {

// The real channel for the dialog of session shown in `view` (which also
// receives the socket watch and the error boxes). Both must outlive it. The
// control messages and everything received through them are counted into the
// station's Health, when it has one.
std::unique_ptr<DialogChannel> make_control_channel(DialogSession& session, DialogView& view);

}  // namespace norrel
