#pragma once
#include <string>
#include <vector>

#include "annotate/marker.h"

namespace ondrel::prompt {

// The numbered layers of one frame, in numbering order; one per frame of a summary build,
// also for frames without markers.
struct FrameMarkers {
  std::string frame_id;  // the frame's `id`, or "" when it has no text id
  std::vector<annotate::Marker> markers;
};

}  // namespace ondrel::prompt
