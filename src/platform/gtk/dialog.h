#pragma once
// The confirmation question as a free-standing, application-modal GTK message dialog.

#include "platform/platform.h"

namespace ondrel::platform::gtk {

// Shows `dialog` and waits for the answer (a nested loop); true only for the confirming
// button. Return chooses it, Escape dismisses. Main thread.
bool run_confirm_dialog(const ConfirmDialog& dialog);

}  // namespace ondrel::platform::gtk
