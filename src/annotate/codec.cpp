/*
 * Turns PNG or JPEG bytes into RGBA pixels and RGBA pixels into JPEG. The leading bytes choose the
 * decoder, the header's dimensions are checked, and only then is the pixel buffer allocated and
 * filled. The size reader takes the same route but stops after the header. Library state is held
 * by owning pointers, so an early return releases it, and failures come back as prefixed texts in
 * std::expected, running out of memory included.
 */
#include "annotate/codec.h"

#include "annotate/plain_png.h"

#include <cstring>
#include <memory>
#include <new>

#include <png.h>
#include <turbojpeg.h>

namespace ondrel::annotate {
namespace {

// Both libraries report errors by longjmp, but only inside their own C frames: libpng's
// simplified API and TurboJPEG catch it themselves and hand back a message, so no jump ever
// crosses a C++ frame here.

std::unexpected<std::string> decode_failed(std::string_view message) {
  return std::unexpected("Image decode failed: " + std::string(message));
}

// The length is tested first because png_sig_cmp reads all 8 signature bytes.
bool is_png(std::string_view bytes) {
  return bytes.size() >= 8 && png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) == 0;
}

bool is_jpeg(std::string_view bytes) {
  return bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF;
}

// The refusal text when the header's dimensions are unusable or too large; empty when fine.
std::string size_problem(std::uint64_t width, std::uint64_t height, std::uint64_t max_rgba_bytes) {
  // Zero must be ruled out first, since the check below divides by width. With a limit of 512 MiB
  // there is room for 134,217,728 pixels, so at width 16,384 a height of 8,192 passes and 8,193 is
  // refused.
  if (width == 0 || height == 0) {
    return "image has zero size (" + std::to_string(width) + " x " + std::to_string(height) + ")";
  }
  // width * height * 4 may not fit in 64 bits, so compare by division.
  if (height > max_rgba_bytes / 4 / width) {
    return "image of " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels needs more than " + std::to_string(max_rgba_bytes) + " bytes of RGBA";
  }
  return {};
}

// Not zeroed: the decoders write every byte, and a failed decode is never used.
PixelBuffer allocate_pixels(std::uint32_t width, std::uint32_t height) {
  // The cast widens width before multiplying; in 32 bits the product could wrap and give a buffer
  // far too small for the decoder.
  return PixelBuffer(static_cast<std::size_t>(width) * height * 4);
}

std::expected<RgbaImage, std::string> decode_png(std::string_view bytes, std::uint64_t max_rgba_bytes) {
  // The plain decoder goes first, under the same size limit. If it gives no result, libpng starts
  // again from the same untouched bytes.
  if (auto plain = decode_plain_png(bytes, max_rgba_bytes)) return std::move(*plain);
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  // Frees libpng's state on every path; a no-op once png_image_finish_read has done so.
  std::unique_ptr<png_image, decltype(&png_image_free)> guard(&png, &png_image_free);

  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    return decode_failed(png.message);
  }
  // Between the two libpng calls the dimensions are known but no pixel memory has been taken, so
  // an oversized picture is refused cheaply.
  if (auto problem = size_problem(png.width, png.height, max_rgba_bytes); !problem.empty()) {
    return decode_failed(problem);
  }
  // Set after the header is read and before finishing: libpng converts whatever the file holds to
  // 8-bit RGBA, which matches the 4 bytes per pixel allocated next.
  png.format = PNG_FORMAT_RGBA;
  RgbaImage image{png.width, png.height, allocate_pixels(png.width, png.height)};
  // A row stride of 0 means tightly packed rows, the layout the rest of the code expects.
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
    return decode_failed(png.message);
  }
  return image;
}

struct TjDestroy {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDestroy>;

std::expected<RgbaImage, std::string> decode_jpeg(std::string_view bytes, std::uint64_t max_rgba_bytes) {
  TjHandle handle(tjInitDecompress());
  if (!handle) {
    // Without a handle there is no per-handle message, so the library's general one is used.
    return decode_failed(tjGetErrorStr2(nullptr));
  }
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), data, bytes.size(), &width, &height, &subsampling, &colorspace) != 0) {
    return decode_failed(tjGetErrorStr2(handle.get()));
  }
  // Must come before size_problem, whose unsigned parameters would turn a negative value into a
  // huge one and give a misleading message.
  if (width < 0 || height < 0) {
    return decode_failed("invalid image dimensions");
  }
  if (auto problem = size_problem(width, height, max_rgba_bytes); !problem.empty()) {
    return decode_failed(problem);
  }
  RgbaImage image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                  allocate_pixels(width, height)};
  // A warning (premature end of data, corrupt data) stops decoding: a half-grey screenshot
  // shown to the tool would be worse than a clear error.
  if (tjDecompress2(handle.get(), data, bytes.size(), image.pixels.data(), width, 0, height, TJPF_RGBA,
                    TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0) {
    return decode_failed(tjGetErrorStr2(handle.get()));
  }
  return image;
}

// Reports the header's size as it stands: neither the zero check nor the RGBA limit is applied
// here, so a caller must compare rgba_bytes() itself. The guard does the freeing, as the read is
// never finished.
std::expected<ImageSize, std::string> png_size(std::string_view bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  std::unique_ptr<png_image, decltype(&png_image_free)> guard(&png, &png_image_free);
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return decode_failed(png.message);
  return ImageSize{png.width, png.height};
}

// Like png_size, applies no size limit; only negative dimensions are refused.
std::expected<ImageSize, std::string> jpeg_size(std::string_view bytes) {
  TjHandle handle(tjInitDecompress());
  if (!handle) return decode_failed(tjGetErrorStr2(nullptr));
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &width,
                          &height, &subsampling, &colorspace) != 0) {
    return decode_failed(tjGetErrorStr2(handle.get()));
  }
  if (width < 0 || height < 0) return decode_failed("invalid image dimensions");
  return ImageSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

}  // namespace

std::expected<ImageSize, std::string> read_image_size(std::string_view bytes) {
  try {
    if (is_png(bytes)) return png_size(bytes);
    if (is_jpeg(bytes)) return jpeg_size(bytes);
    return decode_failed("The image format could not be determined");
  } catch (const std::bad_alloc&) {
    return decode_failed("out of memory");
  }
}

// Allocation failures inside either decoder end here as an ordinary error, so callers need not
// catch std::bad_alloc for an oversized picture.
std::expected<RgbaImage, std::string> decode_image(std::string_view bytes, std::uint64_t max_rgba_bytes) {
  try {
    if (is_png(bytes)) {
      return decode_png(bytes, max_rgba_bytes);
    }
    if (is_jpeg(bytes)) {
      return decode_jpeg(bytes, max_rgba_bytes);
    }
    return decode_failed("The image format could not be determined");
  } catch (const std::bad_alloc&) {
    return decode_failed("out of memory");
  }
}

std::expected<std::string, std::string> encode_jpeg(const RgbaImage& image, int quality) {
  auto encode_failed = [](std::string_view message) {
    return std::unexpected("Image encode failed: " + std::string(message));
  };
  // The compressor is given no buffer length and reads width * height * 4 bytes on trust, so a
  // buffer of another size must be stopped here.
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return encode_failed("invalid picture dimensions");
  }
  // Besides the format's limit, this makes the casts to int below lossless.
  if (image.width > 65535 || image.height > 65535) {
    return encode_failed(std::to_string(image.width) + " x " + std::to_string(image.height) +
                         " pixels exceed the JPEG limit of 65535");
  }
  TjHandle handle(tjInitCompress());
  if (!handle) {
    return encode_failed(tjGetErrorStr2(nullptr));
  }
  // A null pointer with size 0 asks TurboJPEG to allocate the output itself; that memory must go
  // back through tjFree.
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  // TJPF_RGBA ignores the fourth byte, which drops alpha exactly as a conversion to RGB would.
  const int rc = tjCompress2(handle.get(), image.pixels.data(), static_cast<int>(image.width), 0,
                             static_cast<int>(image.height), TJPF_RGBA, &jpeg, &jpeg_size, TJSAMP_444,
                             quality, 0);
  // Ownership is taken before rc is checked, so a buffer left by a failed compression is freed
  // too.
  std::unique_ptr<unsigned char, decltype(&tjFree)> owned(jpeg, &tjFree);
  if (rc != 0) {
    return encode_failed(tjGetErrorStr2(handle.get()));
  }
  try {
    // Copies the bytes out, because the library's buffer is freed on return.
    return std::string(reinterpret_cast<const char*>(jpeg), jpeg_size);
  } catch (const std::bad_alloc&) {
    return encode_failed("out of memory");
  }
}

}  // namespace ondrel::annotate
