/*
 * Builds ZIP archives byte by byte in strings, so that header values can differ from the data they
 * describe. build() appends local headers and payloads to one string while it fills a second with
 * central records, then joins them and adds the end records. Offsets are string lengths taken just
 * before an append. overlapBomb() shares the low-level helpers but works out its sizes and
 * checksums from the last entry back to the first.
 */
#include "support/zip_writer.h"

#include <zlib.h>

#include <stdexcept>

namespace lumaret::testzip {
namespace {

constexpr std::uint32_t kSentinel32 = 0xFFFFFFFF;
constexpr std::uint16_t kFlagDescriptor = 0x0008;
constexpr std::uint16_t kFlagUtf8 = 0x0800;

// Little-endian, low 16 bits only: 0x12345 is written as 45 23.
void put16(std::string& out, std::uint64_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint64_t v) {
  put16(out, v & 0xFFFF);
  put16(out, (v >> 16) & 0xFFFF);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, v & 0xFFFFFFFF);
  put32(out, v >> 32);
}
std::uint64_t clamp32(std::uint64_t v) { return v >= kSentinel32 ? kSentinel32 : v; }

// The result is 30 bytes plus the name, and 20 more with zip64. overlapBomb() relies on the real
// length of this string for its sizes.
std::string localHeader(std::string_view name, std::uint16_t flags, std::uint16_t method,
                        std::uint32_t crc, std::uint64_t csize, std::uint64_t usize, bool zip64) {
  std::string h;
  put32(h, 0x04034b50);
  put16(h, zip64 ? 45 : 20);
  put16(h, flags);
  put16(h, method);
  put16(h, 0);     // time
  put16(h, 0x21);  // date: 1980-01-01
  put32(h, crc);
  // With zip64 both fields hold the sentinel even for small sizes, which sends a reader to the
  // extra field below.
  put32(h, zip64 ? kSentinel32 : clamp32(csize));
  put32(h, zip64 ? kSentinel32 : clamp32(usize));
  put16(h, name.size());
  put16(h, zip64 ? 20 : 0);
  h += name;
  if (zip64) {
    put16(h, 0x0001);
    put16(h, 16);
    // The uncompressed size comes first here, the reverse of the 32-bit fields above.
    put64(h, usize);
    put64(h, csize);
  }
  return h;
}

}  // namespace

std::string deflateRaw(std::string_view data, int level) {
  z_stream zs{};
  // Negative window bits make zlib leave out its header and trailer.
  if (deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound gives enough room for the single Z_FINISH call below to end the stream; any other
  // result than Z_STREAM_END throws.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

std::uint32_t crc32Of(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

Entry file(std::string name, std::string data, std::uint16_t method) {
  Entry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.method = method;
  return e;
}

Entry directory(std::string name) {
  Entry e;
  e.name = std::move(name);
  e.method = 0;
  // The upper half holds the Unix directory mode, and 0x10 is the DOS directory bit for readers
  // that look at the low byte.
  e.externalAttributes = unixAttributes(040755) | 0x10;
  return e;
}

std::string build(const std::vector<Entry>& entries, const Options& options) {
  std::string out;
  std::string central;
  for (const Entry& e : entries) {
    // An explicit compressed payload wins over the method. The CRC and uncompressed size below
    // still come from e.data, so a payload that inflates to something else gives a mismatch.
    const std::string payload =
        e.compressed ? *e.compressed : (e.method == 8 ? deflateRaw(e.data) : e.data);
    const std::uint32_t crc = e.crc.value_or(crc32Of(e.data));
    const std::uint64_t usize = e.declaredSize.value_or(e.data.size());
    const std::uint64_t csize = e.declaredCompressedSize.value_or(payload.size());
    const std::uint16_t flags = kFlagUtf8 | (e.dataDescriptor ? kFlagDescriptor : 0);
    const std::uint64_t offset = out.size();

    const std::string_view localName = e.localName ? *e.localName : e.name;
    const std::uint16_t localMethod = e.localMethod.value_or(e.method);
    const std::uint64_t localUsize = e.localSize.value_or(usize);
    if (e.dataDescriptor) {
      // The local method and name overrides still apply here, but localSize has no effect because
      // the sizes are zero. With zip64 the zeros go into the extra field and the 32-bit fields
      // keep the sentinel.
      out += localHeader(localName, flags, localMethod, 0, 0, 0, e.zip64);
    } else {
      out += localHeader(localName, flags, localMethod, crc, csize, localUsize, e.zip64);
    }
    out += payload;
    if (e.dataDescriptor) {
      put32(out, 0x08074b50);
      put32(out, crc);
      // The width of the descriptor sizes must follow the zip64 choice made in the local header: 8
      // bytes each or 4.
      if (e.zip64) {
        put64(out, csize);
        put64(out, usize);
      } else {
        put32(out, csize);
        put32(out, usize);
      }
    }

    // Only the central record is redirected; the local header stays where it was written.
    const std::uint64_t recorded = e.centralOffset.value_or(offset);
    put32(central, 0x02014b50);
    // The shift binds before the OR, so Unix (3) with version 20 gives 0x0314.
    put16(central, static_cast<std::uint16_t>(e.creatorHost) << 8 | (e.zip64 ? 45 : 20));
    put16(central, e.zip64 ? 45 : 20);
    put16(central, flags);
    put16(central, e.method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, e.zip64 ? kSentinel32 : clamp32(csize));
    put32(central, e.zip64 ? kSentinel32 : clamp32(usize));
    put16(central, e.name.size());
    // 28 is the 4-byte extra header plus three 8-byte values; the local header has 20 because it
    // carries no offset.
    put16(central, e.zip64 ? 28 : 0);
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, e.externalAttributes);
    put32(central, e.zip64 ? kSentinel32 : clamp32(recorded));
    central += e.name;
    if (e.zip64) {
      put16(central, 0x0001);
      put16(central, 24);
      put64(central, usize);
      put64(central, csize);
      put64(central, recorded);
    }
  }

  const std::uint64_t cdOffset = out.size();
  const std::uint64_t cdSize = options.declaredDirectorySize.value_or(central.size());
  const std::uint64_t count = options.declaredCount.value_or(entries.size());
  out += central;
  if (options.zip64End) {
    // Taken before the record is written, since the locator below must point at its first byte.
    const std::uint64_t record = out.size();
    put32(out, 0x06064b50);
    // Counts the bytes after this field: 2+2+4+4 and four 8-byte values make 44.
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, cdSize);
    put64(out, cdOffset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, record);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // Without the zip64 records a count above 0xFFFF is capped: 70000 is written as 65535.
  const std::uint64_t count16 = options.zip64End ? 0xFFFF : (count > 0xFFFF ? 0xFFFF : count);
  put16(out, count16);
  put16(out, count16);
  put32(out, options.zip64End ? kSentinel32 : clamp32(cdSize));
  put32(out, options.zip64End ? kSentinel32 : clamp32(cdOffset));
  put16(out, options.comment.size());
  out += options.comment;
  return out;
}

// Needs at least one file, since the last entry is filled in before the loops. The kernel is
// written once and ends the deflate stream of every entry.
std::string overlapBomb(int files, std::size_t kernelBytes) {
  const std::string kernel = deflateRaw(std::string(kernelBytes, '\0'));
  std::vector<std::string> names;
  for (int i = 0; i < files; ++i) names.push_back("src/" + std::to_string(i));

  // Work backwards: each entry's output is the next entry's local header followed by the next
  // entry's output, so its sizes and CRC-32 follow from the next one's.
  std::vector<std::string> headers(files);
  std::vector<std::uint64_t> usize(files), csize(files);
  std::vector<std::uint32_t> crcs(files);
  const int last = files - 1;
  usize[last] = kernelBytes;
  csize[last] = kernel.size();
  crcs[last] = crc32Of(std::string(kernelBytes, '\0'));
  headers[last] =
      localHeader(names[last], kFlagUtf8, 8, crcs[last], csize[last], usize[last], false);
  for (int i = last - 1; i >= 0; --i) {
    const std::string& next = headers[i + 1];
    // A header for "src/1" is 35 bytes, so with two files and a 1000-byte kernel entry 0 inflates
    // to 1035 bytes.
    usize[i] = next.size() + usize[i + 1];
    // The 5 is the stored-block prefix: one type byte, a 2-byte length and its 2-byte complement.
    csize[i] = 5 + next.size() + csize[i + 1];
    // Joins the checksums of the quoted header and the next entry's output using the latter's
    // length, so the long output is never built.
    crcs[i] = static_cast<std::uint32_t>(
        crc32_combine(crc32Of(next), crcs[i + 1], static_cast<z_off_t>(usize[i + 1])));
    headers[i] = localHeader(names[i], kFlagUtf8, 8, crcs[i], csize[i], usize[i], false);
  }

  std::string out;
  std::vector<std::uint64_t> offsets(files);
  for (int i = 0; i < files; ++i) {
    offsets[i] = out.size();
    out += headers[i];
    if (i < last) {  // a non-final stored block quoting the next local header
      const std::uint64_t n = headers[i + 1].size();
      out += '\0';
      // For a 35-byte header the length and complement are written as 23 00 DC FF. The quoted
      // bytes are the header the next pass appends, so nothing may be written between them.
      put16(out, n);
      put16(out, ~n & 0xFFFF);
    }
  }
  out += kernel;

  std::string central;
  for (int i = 0; i < files; ++i) {
    put32(central, 0x02014b50);
    put16(central, kHostUnix << 8 | 20);
    put16(central, 20);
    put16(central, kFlagUtf8);
    put16(central, 8);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crcs[i]);
    put32(central, csize[i]);
    put32(central, usize[i]);
    put16(central, names[i].size());
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, unixAttributes(0100644));
    put32(central, offsets[i]);
    central += names[i];
  }
  const std::uint64_t cdOffset = out.size();
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, files);
  put16(out, files);
  put32(out, central.size());
  put32(out, cdOffset);
  put16(out, 0);
  return out;
}

}  // namespace lumaret::testzip
