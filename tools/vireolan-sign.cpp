// Makes update-signing keys and signs release packages in minisign's formats,
// so a release can be made without minisign installed (and checked with it).
//
//   vireolan-sign keygen PUBLIC SECRET   writes both files, prints the
//                                        VIREOLAN_UPDATE_PUBKEY value
//   vireolan-sign pubkey PUBLIC          prints the VIREOLAN_UPDATE_PUBKEY value
//   vireolan-sign sign SECRET FILE [TRUSTED-COMMENT]
//                                        writes FILE.minisig
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "update/minisign.h"

namespace {

// Picks a command by its name and exact argument count, and turns key or package files into
// printed text or new files through the minisign functions. Input is read and parsed before any
// output is written, and each failure prints one message and exits with 1. A call that matches no
// command prints the usage and exits with 2.
int usage() {
  std::fprintf(stderr,
               "usage: vireolan-sign keygen PUBLIC SECRET\n"
               "       vireolan-sign pubkey PUBLIC\n"
               "       vireolan-sign sign SECRET FILE [TRUSTED-COMMENT]\n");
  return 2;
}

// Returns false, leaving out untouched, when the file cannot be opened; an empty file gives an
// empty string and true.
bool read_file(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

bool write_file(const std::string& path, const std::string& text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  // close() is evaluated first, so the descriptor is released even after a failed write, and an
  // error it reports counts as a failure too.
  return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "keygen" && argc == 4) {
    auto keys = minisign::generate();
    // The secret key is not written if the public file fails. Only the owner gets access to a
    // newly created secret file.
    if (!write_file(argv[2], keys.public_file, 0644) || !write_file(argv[3], keys.secret_file, 0600)) {
      std::perror("vireolan-sign: write key");
      return 1;
    }
    // The value encodes the whole text of the public file, not just the key within it.
    std::printf("%s\n", minisign::base64(keys.public_file).c_str());
    return 0;
  }
  if (cmd == "pubkey" && argc == 3) {
    std::string text;
    if (!read_file(argv[2], text)) {
      std::perror("vireolan-sign: read public key");
      return 1;
    }
    // Parsing only validates here; the original text is encoded, so the output equals what keygen
    // printed for the same file.
    if (auto k = minisign::parse_public_key(text); !k) {
      std::fprintf(stderr, "vireolan-sign: %s\n", k.error().c_str());
      return 1;
    }
    std::printf("%s\n", minisign::base64(text).c_str());
    return 0;
  }
  if (cmd == "sign" && (argc == 4 || argc == 5)) {
    std::string text;
    if (!read_file(argv[2], text)) {
      std::perror("vireolan-sign: read secret key");
      return 1;
    }
    auto key = minisign::parse_secret_key(text);
    if (!key) {
      std::fprintf(stderr, "vireolan-sign: %s\n", key.error().c_str());
      return 1;
    }
    // Without a comment argument the path is used as typed, so signing app.bin gives
    // "file:app.bin".
    std::string comment = argc == 5 ? argv[4] : std::string("file:") + argv[3];
    if (comment.find('\n') != std::string::npos || comment.find('\r') != std::string::npos) {
      std::fprintf(stderr, "vireolan-sign: the trusted comment must be one line\n");
      return 1;
    }
    int fd = ::open(argv[3], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::perror("vireolan-sign: open file");
      return 1;
    }
    auto sig = minisign::sign_fd(*key, fd, comment);
    ::close(fd);
    // The descriptor is already closed at this point, on success and failure alike.
    if (!sig) {
      std::fprintf(stderr, "vireolan-sign: %s\n", sig.error().c_str());
      return 1;
    }
    if (!write_file(std::string(argv[3]) + ".minisig", *sig, 0644)) {
      std::perror("vireolan-sign: write signature");
      return 1;
    }
    return 0;
  }
  return usage();
}
