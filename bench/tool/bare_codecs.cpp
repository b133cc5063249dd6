// The floors' codecs: libpng and TurboJPEG called directly, as little as a program that does
// only this work would call them.
#include <png.h>
#include <turbojpeg.h>

#include <atomic>
#include <cstdio>
#include <latch>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "bench.h"

namespace ondrel::bench {

annotate::RgbaImage bare_decode_png(std::string_view png_bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, png_bytes.data(), png_bytes.size())) throw std::runtime_error(png.message);
  png.format = PNG_FORMAT_RGBA;
  annotate::RgbaImage image{png.width, png.height, annotate::PixelBuffer(PNG_IMAGE_SIZE(png))};
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) throw std::runtime_error(png.message);
  return image;
}

std::string bare_encode_jpeg(const annotate::RgbaImage& image) {
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  const int rc = tjCompress2(tj, image.pixels.data(), static_cast<int>(image.width), 0, static_cast<int>(image.height),
                             TJPF_RGBA, &jpeg, &jpeg_size, TJSAMP_444, 80, 0);
  tjDestroy(tj);
  if (rc != 0) throw std::runtime_error("jpeg encode failed");
  std::string out(reinterpret_cast<const char*>(jpeg), jpeg_size);
  tjFree(jpeg);
  return out;
}

void run_on_pool(boost::asio::thread_pool& pool, std::size_t count, const std::function<void(std::size_t)>& work,
                 const char* what) {
  std::latch done(static_cast<std::ptrdiff_t>(count));
  std::atomic<bool> failed{false};
  for (std::size_t i = 0; i < count; ++i) {
    boost::asio::post(pool, [&, i] {
      try {
        work(i);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", what, e.what());
        failed = true;
      }
      done.count_down();
    });
  }
  done.wait();
  if (failed) throw std::runtime_error(std::string(what) + ": a frame failed");
}

}  // namespace ondrel::bench
