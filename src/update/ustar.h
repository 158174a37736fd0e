#pragma once
// Unpacks a gzip-compressed ustar archive into an empty folder. Only regular
// files, folders and symbolic links that stay inside the tree are accepted;
// absolute paths, ".." components, hard links, device files, FIFOs and GNU or
// pax extensions are refused, and nothing is ever written through a link.
#include <filesystem>

#include "base/errors.h"

namespace ustar {

// Reads the archive from fd (from offset 0, fd itself is left open) into dest,
// an existing empty folder. On failure dest may hold part of the tree; the
// caller removes it.
Result<void> unpack_gz(int fd, const std::filesystem::path& dest);

}  // namespace ustar
