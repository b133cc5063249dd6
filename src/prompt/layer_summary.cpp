/*
 * Turns the design's frames into indented text lines, numbering interactive layers on the way, and
 * its connections into arrows between frame names. Layers are walked depth first:
 * render_layer_list skips irrelevant ones and measures runs, render_single_layer writes the line,
 * and the walk then enters the children. One counter and one output string are passed by reference
 * through the recursion, so a parent is numbered before its descendants. Document texts go through
 * clip_chars before they are written, which keeps each on one line.
 */
#include "prompt/layer_summary.h"

#include "core/text.h"
#include "prompt/design_data.h"

namespace ondrel::prompt {
namespace {

constexpr std::size_t kNameLimit = 200;
constexpr std::size_t kTextLimit = 500;
constexpr std::string_view kTextType = "TEXT";

bool has_children(const json& layer) {
  const json::array_t* children = core::list_member(layer, "children");
  return children && !children->empty();
}

// A container counts even if everything inside it is blank; a childless, non-interactive layer
// needs visible text, whatever its type.
bool is_relevant(const json& layer) {
  if (has_children(layer) || core::is_true(layer, "isInteractive")) return true;
  const std::string* content = core::text_member(layer, "textContent");
  return content && !core::trim_unicode_whitespace(*content).empty();
}

bool is_plain_text(const json& layer) {
  return core::text_or(layer, "type", "") == kTextType && !core::is_true(layer, "isInteractive");
}

// Siblings group by the concatenated text "type::componentName", compared as one text.
std::string run_key(const json& layer) {
  std::string key(core::text_or(layer, "type", ""));
  key.append("::");
  key.append(core::text_or(layer, "componentName", ""));
  return key;
}

// How many siblings from `i` on make one line; the siblings after the first are not tested
// for relevance.
std::size_t run_count_at(const json::array_t& layers, std::size_t i) {
  const json& first = layers[i];
  std::size_t count = 1;
  // Three plain texts in a row return 3 and share one line; two reach count 2 but return 1, so the
  // caller comes back for the second. An interactive text stands alone and thus keeps its own
  // number.
  if (core::text_or(first, "type", "") == kTextType) {
    if (core::is_true(first, "isInteractive")) return 1;
    while (i + count < layers.size() && is_plain_text(layers[i + count])) ++count;
    // Two plain texts side by side stay separate lines; three or more collapse.
    return count < 3 ? 1 : count;
  }
  // Interactivity is not part of the key: a run takes its number and marker, if any, from its
  // first layer alone.
  const std::string key = run_key(first);
  while (i + count < layers.size()) {
    const json& next = layers[i + count];
    if (core::text_or(next, "type", "") == kTextType || run_key(next) != key) break;
    ++count;
  }
  return count;
}

}  // namespace

std::string clip_chars(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(text.size());
  std::size_t chars = 0;
  for (char ch : text) {
    if (ch == '\n' || ch == '\r') continue;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. The limit is tested
    // only when a new character starts, so the last one keeps its tail: with limit 1, a two-byte
    // letter followed by "a" yields both bytes and stops at "a".
    const bool starts_char = (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    if (starts_char) {
      if (chars == limit) break;
      ++chars;
    }
    out.push_back(ch);
  }
  return out;
}

// The cap is inclusive and depth starts at 0, so 5 frames show five levels (0 to 4), 6 frames show
// four and 11 frames three.
std::size_t depth_cap_for(std::size_t frame_count) {
  if (frame_count <= 5) return 4;
  if (frame_count <= 10) return 3;
  return 2;
}

SemanticSummary build_semantic_summary(const json::array_t& frames) {
  SemanticSummary summary;
  summary.frame_markers.reserve(frames.size());
  const std::size_t cap = depth_cap_for(frames.size());
  // Declared outside the frame loop so that no number repeats: if one frame ends at 3, the next
  // numbered layer is 4.
  std::uint32_t counter = 1;
  std::string block;
  for (const json& frame : frames) {
    const std::string screen = clip_chars(core::text_or(frame, "name", "Unknown"), kNameLimit);
    const Point origin = bounds_origin(frame);
    FrameMarkers frame_markers{std::string(core::text_or(frame, "id", "")), {}};
    block.clear();
    if (const json::array_t* layers = core::list_member(frame, "layers")) {
      render_layer_list(*layers, 0, cap, block, counter, origin.x, origin.y,
                        frame_markers.markers);
    }
    if (!block.empty()) {
      summary.text.append("### \"").append(screen).append("\"\n");
      summary.text.append(block).append("\n");
    }
    summary.frame_markers.push_back(std::move(frame_markers));
  }
  return summary;
}

void render_layer_list(const json::array_t& layers, std::size_t depth, std::size_t depth_cap,
                       std::string& out, std::uint32_t& counter, double frame_x, double frame_y,
                       std::vector<annotate::Marker>& markers) {
  if (layers.empty() || depth > depth_cap) return;
  std::size_t i = 0;
  while (i < layers.size()) {
    const json& layer = layers[i];
    if (!is_relevant(layer)) {
      ++i;
      continue;
    }
    const std::size_t run = run_count_at(layers, i);
    render_single_layer(layer, depth, run, out, counter, markers, frame_x, frame_y);
    // Only the first layer of a run is descended into; the subtrees of the others get neither
    // lines nor numbers.
    if (const json::array_t* children = core::list_member(layer, "children")) {
      render_layer_list(*children, depth + 1, depth_cap, out, counter, frame_x, frame_y,
                        markers);
    }
    i += run;
  }
}

void render_single_layer(const json& layer, std::size_t depth, std::size_t run_count,
                         std::string& out, std::uint32_t& counter,
                         std::vector<annotate::Marker>& markers, double frame_x, double frame_y) {
  const bool interactive = core::is_true(layer, "isInteractive");
  std::string marker_text;
  std::string annotations;
  if (interactive) {
    const std::uint32_t number = counter++;
    const Point at = bounds_origin(layer);
    // The frame's origin is subtracted at every depth, never the parent layer's: a layer at (120,
    // 340) in a frame at (100, 300) is marked at (20, 40).
    markers.push_back({at.x - frame_x, at.y - frame_y, number});
    // Appended piece by piece: GCC 12 at -O3 misreads a copy of "[" into a string as one that
    // overlaps itself.
    marker_text.push_back('[');
    marker_text += std::to_string(number);
    marker_text += "] ";
    if (const std::string* target = core::text_member(layer, "interactionTarget")) {
      annotations = "interactive \u2192 \"" + clip_chars(*target, kNameLimit) + "\"";
    } else {
      annotations = "interactive";
    }
  }
  if (run_count >= 2) {
    if (!annotations.empty()) annotations.append(", ");
    annotations.append("\u00d7").append(std::to_string(run_count));
  }
  // An interactive run of three leading to Home ends in (interactive → "Home", ×3), a plain run of
  // three in (×3).
  const std::string suffix = annotations.empty() ? "" : " (" + annotations + ")";

  if (core::text_or(layer, "type", "") == kTextType) {
    const std::string* content = core::text_member(layer, "textContent");
    // A text layer without content can still get here through its children; it writes no line, but
    // the caller goes on to them.
    if (!content) return;
    const std::string text = clip_chars(core::trim_unicode_whitespace(*content), kTextLimit);
    // A blank interactive text keeps its number and marker but writes no line.
    if (text.empty()) return;
    out.append(2 * depth, ' ').append(marker_text);
    out.append("\"").append(text).append("\"").append(suffix).append("  \n");
    return;
  }
  const std::string* component = core::text_member(layer, "componentName");
  const std::string label = component ? clip_chars(*component, kNameLimit)
                                      : clip_chars(core::text_or(layer, "name", "unnamed"), kNameLimit);
  out.append(2 * depth, ' ').append(marker_text).append(label).append(suffix).append(":\n");
}

void append_user_flow(const json& document, std::string& out) {
  const json::array_t* connections = core::list_member(document, "connections");
  if (!connections || connections->empty()) return;
  const FrameNameMap names = build_frame_name_map(core::list_member(document, "frames"));
  const auto frame_label = [&names](std::string_view id) {
    // The map is keyed by std::string, so the view is copied for the lookup; an id without a known
    // name is shown itself.
    auto it = names.find(std::string(id));
    return clip_chars(it != names.end() ? std::string_view(it->second) : id, kNameLimit);
  };
  out.append("## User Flow\n");
  for (const json& connection : *connections) {
    const std::string* label = core::text_member(connection, "sourceLayerName");
    if (!label) label = core::text_member(connection, "trigger");
    const std::string trigger = clip_chars(label ? std::string_view(*label) : "tap", kNameLimit);
    out.append("\"").append(frame_label(core::text_or(connection, "sourceFrameId", "")));
    out.append("\" --[").append(trigger).append("]--> \"");
    out.append(frame_label(core::text_or(connection, "targetFrameId", ""))).append("\"\n");
  }
  out.append("\n");
}

}  // namespace ondrel::prompt
