#include "platform/platform.h"

#include "platform/headless.h"

namespace ondrel::platform {

std::unique_ptr<Platform> make_platform() { return std::make_unique<HeadlessPlatform>(); }

}  // namespace ondrel::platform
