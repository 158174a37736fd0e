#include "app/assets.h"

#include <brotli/decode.h>

// Generated from the front end's build and the icons folder (cmake/EmbedUi.cmake).
namespace ui_assets {
std::string_view find(std::string_view path);
std::vector<std::string_view> paths();
}  // namespace ui_assets
namespace icon_files {
std::string_view find(std::string_view name);
}  // namespace icon_files

namespace assets {
namespace {

std::optional<std::string> decompress(std::string_view in) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  size_t avail_in = in.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    char buf[65536];
    size_t avail_out = sizeof buf;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(buf);
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(buf, sizeof buf - avail_out);
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

}  // namespace

// Decompressed at each request and not kept: the page asks for each file once
// a load, and a few milliseconds then beat holding the plain front end in
// memory for the whole run.
std::optional<std::string> find(std::string_view path) {
  std::string_view packed = ui_assets::find(path);
  if (packed.data() == nullptr) return std::nullopt;
  return decompress(packed);
}

std::vector<std::string> paths() {
  std::vector<std::string> out;
  for (auto p : ui_assets::paths()) out.emplace_back(p);
  return out;
}

std::string_view window_icon_rgba() { return icon_files::find("32x32.rgba"); }

std::string_view icon_png(std::string_view name) { return icon_files::find(name); }

}  // namespace assets
