/*
 * Reads, checks and writes keys and signatures in minisign's text format, using libsodium. The
 * parsers turn base64 lines into fixed-size arrays; verify and verify_fd prepare the signed
 * message and pass it to verify_message, while sign and sign_fd hash the data and pass the hash to
 * signature_file. A prehashed signature covers a 64-byte BLAKE2b hash, so large files can be
 * streamed, whereas the other kind needs the whole data in memory. A second signature covers the
 * first one plus the trusted comment, which ties that comment to the data.
 */
#include "update/minisign.h"

#include "base/base64.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The views point into text, which must outlive them. CRLF is accepted and a final newline adds no
// empty line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The function-local static runs sodium_init once, even when several threads arrive together.
void init() {
  static const int rc = sodium_init();
  (void)rc;
}

// The id is read as a little-endian number, so the last byte is printed first: bytes 01 00 00 00
// 00 00 00 00 give 0000000000000001.
std::string key_id_hex(const std::array<uint8_t, 8>& id) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | id[size_t(i)];
  return fmt::format("{:016X}", v);
}

// msg is the hash for a prehashed signature and the raw data otherwise; the caller has to choose
// by sig.prehashed. The key id is compared first to give a clearer text than a plain mismatch.
Result<void> verify_message(const PublicKey& key, const Signature& sig, const uint8_t* msg, size_t len) {
  init();
  if (sig.key_id != key.key_id)
    return err(fmt::format("chữ ký làm bằng khóa khác (khóa {}, cần {})", key_id_hex(sig.key_id),
                           key_id_hex(key.key_id)));
  if (crypto_sign_verify_detached(sig.sig.data(), msg, len, key.pk.data()) != 0) return err("chữ ký gói không khớp");
  // Rebuilds what the second signature covers: the 64 signature bytes followed by the comment.
  // Without this check the comment could be altered freely, and the updater relies on it for
  // version and platform.
  std::string global(reinterpret_cast<const char*>(sig.sig.data()), sig.sig.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_sig.data(), reinterpret_cast<const uint8_t*>(global.data()),
                                  global.size(), key.pk.data()) != 0)
    return err("chữ ký phần ghi chú của gói không khớp");
  return {};
}

// comment must hold no line break, because parse_signature finds the second signature by its line
// number.
std::string signature_file(const SecretKey& key, const std::array<uint8_t, 64>& hash, std::string_view comment) {
  init();
  std::array<uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), key.sk.data());
  // 2 bytes of algorithm, 8 of key id and 64 of signature make the 74 bytes parse_signature
  // expects. "ED" marks the signed message as a hash.
  std::string line2 = "ED";
  line2.append(reinterpret_cast<const char*>(key.key_id.data()), 8);
  line2.append(reinterpret_cast<const char*>(sig.data()), 64);
  std::string global(reinterpret_cast<const char*>(sig.data()), 64);
  global += comment;
  std::array<uint8_t, 64> gsig{};
  crypto_sign_detached(gsig.data(), nullptr, reinterpret_cast<const uint8_t*>(global.data()), global.size(),
                       key.sk.data());
  return fmt::format("{}signature from vireolan-sign secret key\n{}\n{}{}\n{}\n", kUntrusted, base64(line2), kTrusted,
                     comment, base64(std::string_view(reinterpret_cast<const char*>(gsig.data()), 64)));
}

}  // namespace

std::string base64(std::string_view bytes) { return base64::encode(bytes); }

std::optional<std::string> unbase64(std::string_view text) { return base64::decode(text); }

Result<PublicKey> parse_public_key(std::string_view text) {
  auto ls = lines(text);
  std::string_view key_line;
  // Takes the first line that is neither empty nor an untrusted comment, so a bare base64 line
  // works as well as a full key file.
  for (auto l : ls) {
    if (l.empty() || starts_with(l, kUntrusted)) continue;
    key_line = l;
    break;
  }
  auto raw = unbase64(key_line);
  // 42 bytes: "Ed", 8 of key id, 32 of public key. The size test must stay ahead of the copies
  // below, which use fixed offsets.
  if (key_line.empty() || !raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
    return err("khóa kiểm chữ ký không hợp lệ");
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.pk.data(), raw->data() + 10, 32);
  return k;
}

// Takes a whole key file encoded once more as base64, which fits a multi-line file into a one-line
// setting.
Result<PublicKey> parse_public_key_b64(std::string_view b64) {
  auto text = unbase64(b64);
  if (!text) return err("khóa kiểm chữ ký không hợp lệ");
  return parse_public_key(*text);
}

// Checks the form only; nothing here is verified yet, the trusted comment included. Lines are
// taken by position, and any after the fourth are ignored.
Result<Signature> parse_signature(std::string_view text) {
  auto ls = lines(text);
  if (ls.size() < 4 || !starts_with(ls[0], kUntrusted) || !starts_with(ls[2], kTrusted))
    return err("tệp chữ ký không đúng dạng");
  auto line2 = unbase64(ls[1]);
  auto global = unbase64(ls[3]);
  if (!line2 || line2->size() != 74 || !global || global->size() != 64) return err("tệp chữ ký không đúng dạng");
  Signature s;
  // The case of the second letter decides: "ED" signs the hash of the data, "Ed" the data itself.
  std::string_view alg = std::string_view(*line2).substr(0, 2);
  if (alg == "ED")
    s.prehashed = true;
  else if (alg == "Ed")
    s.prehashed = false;
  else
    return err("tệp chữ ký dùng thuật toán không hỗ trợ");
  std::memcpy(s.key_id.data(), line2->data() + 2, 8);
  std::memcpy(s.sig.data(), line2->data() + 10, 64);
  // Kept byte for byte after the prefix, since the second signature covers exactly this text.
  s.trusted_comment = std::string(ls[2].substr(kTrusted.size()));
  std::memcpy(s.global_sig.data(), global->data(), 64);
  return s;
}

Result<SecretKey> parse_secret_key(std::string_view text) {
  std::string_view key_line;
  for (auto l : lines(text)) {
    if (l.empty() || starts_with(l, kUntrusted)) continue;
    key_line = l;
    break;
  }
  auto raw = unbase64(key_line);
  // Layout of the 158 bytes: 2 signature algorithm, 2 key derivation, 2 checksum algorithm, 48
  // derivation settings, 8 key id, 64 secret key, 32 checksum. The key id therefore starts at 54,
  // the key at 62 and the checksum at 126.
  if (!raw || raw->size() != 158 || raw->substr(0, 2) != "Ed" || raw->substr(4, 2) != "B2")
    return err("secret key file is not in minisign format");
  if ((*raw)[2] != 0 || (*raw)[3] != 0) return err("encrypted secret keys are not supported; use an unencrypted one");
  SecretKey k;
  std::memcpy(k.key_id.data(), raw->data() + 54, 8);
  std::memcpy(k.sk.data(), raw->data() + 62, 64);
  std::array<uint8_t, 32> chk{};
  std::string sum = "Ed";
  // The checksum covers "Ed" plus the key id and secret key, 8 + 64 = 72 bytes. generate() must
  // build it the same way.
  sum.append(raw->data() + 54, 72);
  crypto_generichash(chk.data(), chk.size(), reinterpret_cast<const uint8_t*>(sum.data()), sum.size(), nullptr, 0);
  if (std::memcmp(chk.data(), raw->data() + 126, 32) != 0) return err("secret key checksum does not match");
  return k;
}

Result<void> verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  init();
  if (!sig.prehashed)
    return verify_message(key, sig, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  std::array<uint8_t, 64> h{};
  crypto_generichash(h.data(), h.size(), reinterpret_cast<const uint8_t*>(data.data()), data.size(), nullptr, 0);
  return verify_message(key, sig, h.data(), h.size());
}

Result<void> verify_fd(const PublicKey& key, const Signature& sig, int fd, uint64_t limit) {
  init();
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, 64);
  std::string whole;
  std::vector<uint8_t> buf(1 << 16);
  off_t off = 0;
  while (true) {
    // pread starts at offset 0 and leaves the descriptor's position alone, so it does not matter
    // that the updater's writes left it at the end.
    ssize_t n = pread(fd, buf.data(), buf.size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(fmt::format("đọc gói tải về: {}", std::strerror(errno)));
    if (n == 0) break;
    off += n;
    if (sig.prehashed) {
      crypto_generichash_update(&st, buf.data(), size_t(n));
    } else {
      // The limit bounds the memory used by whole, so it applies to this branch; the prehashed
      // branch holds one 64 KiB buffer at a time.
      if (uint64_t(off) > limit) return err("gói quá lớn để kiểm chữ ký");
      whole.append(reinterpret_cast<const char*>(buf.data()), size_t(n));
    }
  }
  if (!sig.prehashed) return verify_message(key, sig, reinterpret_cast<const uint8_t*>(whole.data()), whole.size());
  std::array<uint8_t, 64> h{};
  crypto_generichash_final(&st, h.data(), h.size());
  return verify_message(key, sig, h.data(), h.size());
}

KeyFiles generate() {
  init();
  std::array<uint8_t, 32> pk{};
  std::array<uint8_t, 64> sk{};
  std::array<uint8_t, 8> id{};
  crypto_sign_keypair(pk.data(), sk.data());
  randombytes_buf(id.data(), id.size());
  std::string pub = "Ed";
  pub.append(reinterpret_cast<const char*>(id.data()), 8);
  pub.append(reinterpret_cast<const char*>(pk.data()), 32);
  std::string sec = "Ed";
  sec.append(2, '\0');  // no key derivation: unencrypted
  sec += "B2";
  // Brings sec to 2 + 2 + 2 + 48 = 54 bytes, the offset where parse_secret_key reads the key id.
  sec.append(48, '\0');  // salt, opslimit, memlimit
  std::string keynum(reinterpret_cast<const char*>(id.data()), 8);
  keynum.append(reinterpret_cast<const char*>(sk.data()), 64);
  sec += keynum;
  std::array<uint8_t, 32> chk{};
  std::string sum = "Ed" + keynum;
  crypto_generichash(chk.data(), chk.size(), reinterpret_cast<const uint8_t*>(sum.data()), sum.size(), nullptr, 0);
  sec.append(reinterpret_cast<const char*>(chk.data()), 32);
  sodium_memzero(sk.data(), sk.size());
  // The id goes into the public key's comment in the form verify_message prints, so a mismatch can
  // be traced to a key file.
  std::string hex = key_id_hex(id);
  return KeyFiles{fmt::format("{}minisign public key {}\n{}\n", kUntrusted, hex, base64(pub)),
                  fmt::format("{}minisign unencrypted secret key\n{}\n", kUntrusted, base64(sec))};
}

std::string sign(const SecretKey& key, std::string_view data, std::string_view trusted_comment) {
  init();
  std::array<uint8_t, 64> h{};
  crypto_generichash(h.data(), h.size(), reinterpret_cast<const uint8_t*>(data.data()), data.size(), nullptr, 0);
  return signature_file(key, h, trusted_comment);
}

// Hashes in pieces what sign() hashes in one go, so the same bytes, key and comment give the same
// signature file. Reading starts at offset 0 whatever the descriptor's position.
Result<std::string> sign_fd(const SecretKey& key, int fd, std::string_view trusted_comment) {
  init();
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, 64);
  std::vector<uint8_t> buf(1 << 16);
  off_t off = 0;
  while (true) {
    ssize_t n = pread(fd, buf.data(), buf.size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(std::strerror(errno));
    if (n == 0) break;
    off += n;
    crypto_generichash_update(&st, buf.data(), size_t(n));
  }
  std::array<uint8_t, 64> h{};
  crypto_generichash_final(&st, h.data(), h.size());
  return signature_file(key, h, trusted_comment);
}

}  // namespace minisign
