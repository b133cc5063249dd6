#pragma once
// The bounded channel of texts through which a streaming tool run hands its text to the
// consumer (capacity chosen by the caller).

#include <string>

#include "core/channel.h"

namespace ondrel::cli {

using TextSender = core::Sender<std::string>;
using TextReceiver = core::Receiver<std::string>;

}  // namespace ondrel::cli
