/*
 * Converts between raw bytes and padded base64 text through libsodium, using the same variant both
 * ways so that decode reverses encode.
 */
#include "base/base64.h"

#include <sodium.h>

#include <cstring>

namespace base64 {

std::string encode(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The libsodium length counts a closing NUL: 3 bytes reserve 5 characters and keep 4.
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  // With an end pointer given, libsodium can stop early at a foreign character and still succeed,
  // so the end must be checked too.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \r\n",
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace base64
