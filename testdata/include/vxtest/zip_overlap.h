// ZIP archives whose readings run over one another, put together byte by
// byte: records that all point to one local header that gives another
// reading, local headers whose streams run over one another into one
// stream, and stored entries whose packed bytes run over every entry behind
// them with a CRC that does not hold.  They cost a reader that decodes a
// stream once per record, or checks every entry over the others whole,
// work that grows with the product of their count and the file's size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vxtest/zip_end.h"
#include "vxtest/zip_layouts.h"

namespace vxtest {

// The packed data of `piece`, an entry whose local header gives its sizes.
inline std::string zip_piece_data(const ZipPiece& piece) {
  const size_t data = 30 + zip_field(piece.local, 26, 2) + zip_field(piece.local, 28, 2);
  return piece.local.substr(data, zip_field(piece.local, 18, 4));
}

// A local header of `name`, of `method`, with `flags`, CRC and sizes.
inline std::string local_header_of(const std::string& name, uint16_t method, uint16_t flags, uint32_t crc,
                                   uint32_t csize, uint32_t usize) {
  std::string h("PK\x03\x04", 4);
  h.append(26, '\0');
  put_zip_field(h, 4, 20, 2);
  put_zip_field(h, 6, flags, 2);
  put_zip_field(h, 8, method, 2);
  put_zip_field(h, 12, 0x1421, 2);  // the date
  put_zip_field(h, 14, crc, 4);
  put_zip_field(h, 18, csize, 4);
  put_zip_field(h, 22, usize, 4);
  put_zip_field(h, 26, static_cast<uint32_t>(name.size()), 2);
  return h + name;
}

// The central record of that header, at `at`.
inline std::string record_of(const std::string& local_header, uint32_t at) {
  std::string r("PK\x01\x02", 4);
  r.append(42, '\0');
  put_zip_field(r, 4, 20, 2);
  r.replace(6, 26, local_header, 4, 26);  // version needed to the name length
  put_zip_field(r, 42, at, 4);
  return r + local_header.substr(30);
}

// The end record of `count` records, `size` bytes at `at`.
inline std::string end_of(size_t count, size_t size, size_t at) {
  std::string end("PK\x05\x06", 4);
  end.append(18, '\0');
  put_zip_field(end, 8, static_cast<uint32_t>(count), 2);
  put_zip_field(end, 10, static_cast<uint32_t>(count), 2);
  put_zip_field(end, 12, static_cast<uint32_t>(size), 4);
  put_zip_field(end, 16, static_cast<uint32_t>(at), 4);
  return end;
}

// A deflated entry's local header whose sizes follow its data: no CRC and
// no sizes in it.
inline std::string streamed_header(const std::string& name) { return local_header_of(name, 8, 8, 0, 0, 0); }

// The records "r0", "r1", ... of `n` stored entries that all point to one
// local header, "z", of a deflated entry whose sizes follow its data, its
// stream `stream` and its data descriptor behind: each record gives another
// reading of the entry than its local header.
inline std::string records_over_one_header(size_t n, const std::string& stream) {
  std::string descriptor("PK\x07\x08", 4);
  descriptor.append(12, '\0');
  put_zip_field(descriptor, 8, static_cast<uint32_t>(stream.size()), 4);
  const std::string body = streamed_header("z") + stream + descriptor;
  std::string records;
  for (size_t i = 0; i < n; ++i) {
    const auto size = static_cast<uint32_t>(stream.size());
    records += record_of(local_header_of("r" + std::to_string(i), 0, 0, 0, size, size), 0);
  }
  return body + records + end_of(n, records.size(), body.size());
}

// `n` local headers "h0", "h1", ... of deflated entries whose sizes follow
// their data, each described by a record of a stored entry over the bytes
// up to the directory (another reading): each header's stream is a stored
// block that quotes the next header and goes on as that header's stream,
// the last one's `stream`.  The n streams run over one another into one.
inline std::string chained_headers(size_t n, const std::string& stream) {
  std::string body;
  std::vector<size_t> at;
  for (size_t i = 0; i < n; ++i) {
    at.push_back(body.size());
    body += streamed_header("h" + std::to_string(i));
    if (i + 1 == n) break;
    // A stored block, not the last, of the next header's bytes.
    const auto quoted = static_cast<uint32_t>(streamed_header("h" + std::to_string(i + 1)).size());
    std::string block(5, '\0');
    put_zip_field(block, 1, quoted, 2);
    put_zip_field(block, 3, ~quoted & 0xFFFF, 2);
    body += block;
  }
  body += stream;
  std::string records;
  for (size_t i = 0; i < n; ++i) {
    const std::string name = "h" + std::to_string(i);
    const auto size = static_cast<uint32_t>(body.size() - at[i] - 30 - name.size());
    records += record_of(local_header_of(name, 0, 0, 0, size, size), static_cast<uint32_t>(at[i]));
  }
  return body + records + end_of(n, records.size(), body.size());
}

// `n` stored entries "s0", "s1", ... 200 bytes apart, in front of `last`,
// each record agreeing with its local header, each claiming the packed
// bytes up to the directory (over every entry behind it) with a CRC that
// does not hold.
inline std::string overlapping_stored(size_t n, const ZipPiece& last) {
  constexpr size_t kApart = 200;
  const size_t directory = n * kApart + last.local.size();
  std::string body, records;
  for (size_t i = 0; i < n; ++i) {
    const std::string name = "s" + std::to_string(i);
    const auto size = static_cast<uint32_t>(directory - body.size() - 30 - name.size());
    const std::string header = local_header_of(name, 0, 0, 0x12345678u, size, size);
    records += record_of(header, static_cast<uint32_t>(body.size()));
    body += header + std::string(kApart - header.size(), 'x');
  }
  std::string record = last.central;
  put_zip_field(record, 42, static_cast<uint32_t>(body.size()), 4);
  records += record;
  body += last.local;
  return body + records + end_of(n + 1, records.size(), body.size());
}

// `front` as a local header that no record describes, its packed data cut
// `overlap` bytes short so that `last`'s local header stands in its last
// bytes (its stream runs on to that header and does not read whole), then
// `last`, whose record points `off` bytes past its local header (where
// none stands, as in a ZIP spliced from two), and the end record.
inline std::string undescribed_over(const ZipPiece& front, const ZipPiece& last, size_t overlap, size_t off) {
  const std::string body = front.local.substr(0, front.local.size() - overlap) + last.local;
  std::string record = last.central;
  put_zip_field(record, 42, static_cast<uint32_t>(front.local.size() - overlap + off), 4);
  return body + record + end_of(1, record.size(), body.size());
}

}  // namespace vxtest
