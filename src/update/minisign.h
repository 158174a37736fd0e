#pragma once
// Update signatures in minisign's file formats (Ed25519 through libsodium):
// the public key file, the secret key file (unencrypted form only) and the
// .minisig signature file. Verification reads the signed file through a file
// descriptor, so what is checked is exactly what is then unpacked.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace minisign {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> pk{};
};

struct SecretKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> sk{};
};

struct Signature {
  bool prehashed = true;  // "ED": the signature covers BLAKE2b-512 of the file
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> sig{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_sig{};  // over sig || trusted comment
};

// The contents of a public key file ("untrusted comment: ...\n<base64>\n"),
// or its base64 key line alone.
Result<PublicKey> parse_public_key(std::string_view text);
// The configuration form: the whole public key file in base64.
Result<PublicKey> parse_public_key_b64(std::string_view b64);
// The contents of a .minisig file.
Result<Signature> parse_signature(std::string_view text);
// An unencrypted secret key file.
Result<SecretKey> parse_secret_key(std::string_view text);

// Checks the signature over the whole file open at fd (read from offset 0);
// limit bounds how much a legacy, not prehashed signature may read into memory.
Result<void> verify_fd(const PublicKey& key, const Signature& sig, int fd, uint64_t limit);
// The same over bytes in memory.
Result<void> verify(const PublicKey& key, const Signature& sig, std::string_view data);

// A new key pair as file contents.
struct KeyFiles {
  std::string public_file;
  std::string secret_file;
};
KeyFiles generate();
// The .minisig file for the bytes of fd (prehashed).
Result<std::string> sign_fd(const SecretKey& key, int fd, std::string_view trusted_comment);
std::string sign(const SecretKey& key, std::string_view data, std::string_view trusted_comment);

std::string base64(std::string_view bytes);
std::optional<std::string> unbase64(std::string_view text);

}  // namespace minisign
