#include "tests/support/PngImage.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

namespace fernhold::test {
namespace {

struct ReadState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  char message[256] = "";
};

[[noreturn]] void OnError(png_structp png, png_const_charp message) {
  auto* state = static_cast<ReadState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message);
  std::longjmp(png_jmpbuf(png), 1);
}

void OnWarning(png_structp, png_const_charp) {}

// libpng reports errors by longjmp back into this frame, so nothing here may need a destructor:
// the row buffers belong to the caller.
bool Decode(ReadState& state, std::FILE* file, std::vector<uint8_t>& rgb,
            std::vector<png_bytep>& rows, int& width, int& height) {
  if (setjmp(png_jmpbuf(state.png))) return false;
  png_init_io(state.png, file);
  png_read_info(state.png, state.info);
  const png_byte type = png_get_color_type(state.png, state.info);
  // Everything becomes 8-bit RGB; no gamma handling, so the file's values arrive unchanged.
  png_set_expand(state.png);
  png_set_strip_16(state.png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA)
    png_set_gray_to_rgb(state.png);
  png_set_strip_alpha(state.png);
  png_set_interlace_handling(state.png);
  png_read_update_info(state.png, state.info);
  const png_uint_32 w = png_get_image_width(state.png, state.info);
  const png_uint_32 h = png_get_image_height(state.png, state.info);
  if (png_get_rowbytes(state.png, state.info) != size_t{w} * 3) {
    std::snprintf(state.message, sizeof state.message, "unexpected row layout after conversion");
    return false;
  }
  rgb.resize(size_t{w} * h * 3);
  rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = rgb.data() + size_t{y} * w * 3;
  png_read_image(state.png, rows.data());
  png_read_end(state.png, nullptr);
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  return true;
}

PngImage Failed(const std::string& path, const std::string& why) {
  PngImage image;
  image.error = path + ": " + why;
  return image;
}

}  // namespace

PngImage LoadPng(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return Failed(path, std::strerror(errno));
  png_byte signature[8];
  if (std::fread(signature, 1, sizeof signature, file.get()) != sizeof signature ||
      png_sig_cmp(signature, 0, sizeof signature) != 0)
    return Failed(path, "not a PNG file");
  ReadState state;
  state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, OnError, OnWarning);
  if (state.png) state.info = png_create_info_struct(state.png);
  if (!state.info) {
    png_destroy_read_struct(&state.png, nullptr, nullptr);
    return Failed(path, "libpng could not start");
  }
  png_set_sig_bytes(state.png, sizeof signature);
  std::vector<uint8_t> rgb;
  std::vector<png_bytep> rows;
  PngImage image;
  const bool ok = Decode(state, file.get(), rgb, rows, image.width, image.height);
  png_destroy_read_struct(&state.png, &state.info, nullptr);
  if (!ok) return Failed(path, state.message);
  image.pixels.resize(size_t(image.width) * image.height);
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    const uint8_t* p = &rgb[i * 3];
    image.pixels[i] = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
  }
  return image;
}

PngImage LoadScreen(const std::string& name) {
  return LoadPng(std::string(FERNHOLD_SCREENS_DIR) + "/" + name);
}

}  // namespace fernhold::test
