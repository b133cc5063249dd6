#include "core/uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace ondrel::core {

std::string new_uuid_v4() {
  // One generator per thread: boost's random_generator is not thread-safe.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

}  // namespace ondrel::core
