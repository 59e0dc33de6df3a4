#include "fec/packet_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/log.h"
#include "platform/owned_file.h"

namespace norrel {
namespace {

// The lists live in TempDir at fixed names: only our own plain files are
// opened (never through a link, never a FIFO); a refusal is logged, and
// otherwise the file counts as missing. -1 when not opened.
int open_companion(const char* path, int flags, bool create, const char* op) {
  OwnedFile f = create ? create_owned(path, flags, 0644) : open_owned(path, flags);
  if (f.outcome == OwnedFile::kRefused) {
    const char* slash = std::strrchr(path, '/');
    log_write(kLogErr, "file %s refused (%s) (%s)", slash ? slash + 1 : path, f.reason.c_str(), op);
  }
  return f.fd;
}

FILE* open_companion_stream(const char* path, int flags, bool create, const char* mode,
                            const char* op) {
  int fd = open_companion(path, flags, create, op);
  FILE* f = fd >= 0 ? fdopen(fd, mode) : nullptr;
  if (!f && fd >= 0) close(fd);
  return f;
}

// Lines are taken in pieces of at most this many characters, as a reader with
// a 100-byte line buffer sees them; a longer line goes on as a further piece.
constexpr size_t kPieceMax = 99;

// A table larger than this is treated as an allocation failure: no list.
// 2^24 packets is a 4 GiB file in 256-byte packets; a header that announces
// more (a tiny packet size, say) would otherwise cost each repair up to a
// gigabyte of table and a .NAK of billions of lines.
constexpr uint64_t kMaxEntries = uint64_t{1} << 24;

// A carousel pass resends what a .NAK names; more lines than this (a 90 MB
// file in 1400-byte packets lost whole) is no request anyone serves, only
// disk spent per header.
constexpr uint64_t kMaxNakLines = 65536;

struct DataLine {
  uint32_t number;
  uint32_t length;
};

uint32_t parse_decimal(const char*& p, const char* end) {
  uint64_t v = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > UINT32_MAX) v = UINT32_MAX + uint64_t{1};  // saturate, keep counting digits
    ++p;
  }
  return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

// A data line "<number>...\t<length>": number at the start after spaces,
// length behind the first tab. false for comments, key lines and lines without
// a tab. The piece is a C string: it ends at its first NUL.
bool parse_data_line(const char* piece, size_t size, DataLine* out) {
  const char* p = piece;
  const char* end = piece + size;
  while (p < end && *p == ' ') ++p;
  if (p == end || *p < '0' || *p > '9') return false;
  out->number = parse_decimal(p, end);
  while (p < end && *p != '\t') {
    if (*p == '\0') return false;
    ++p;
  }
  if (p == end) return false;
  ++p;
  while (p < end &&
         (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f'))
    ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  uint32_t len = parse_decimal(p, end);
  // A negative length is no received packet.
  out->length = negative ? 0 : len;
  return true;
}

// The common line "<number>\t<length>\n" (at most 9 digits each, so no
// saturation) at p, whole within limit bytes: parsed in one pass, the same
// as parse_data_line would. Returns the bytes taken, 0 for any other line.
inline size_t parse_plain_line(const char* p, size_t limit, DataLine* out) {
  size_t i = 0;
  uint32_t number = 0, length = 0;
  while (i < limit && i < 9 && p[i] >= '0' && p[i] <= '9') number = number * 10 + (p[i++] - '0');
  if (i == 0 || i >= limit || p[i] != '\t') return 0;
  const size_t digits = ++i;
  while (i < limit && i - digits < 9 && p[i] >= '0' && p[i] <= '9')
    length = length * 10 + (p[i++] - '0');
  if (i == digits || i >= limit || p[i] != '\n') return 0;
  out->number = number;
  out->length = length;
  return i + 1;
}

// Calls fn(line) for every data line, piece by piece; fn returns false to stop.
template <typename Fn>
void for_each_data_line(const char* text, size_t size, Fn fn) {
  size_t pos = 0;
  while (pos < size) {
    {
      DataLine line;
      const size_t taken =
          parse_plain_line(text + pos, size - pos < kPieceMax ? size - pos : kPieceMax, &line);
      if (taken != 0) {
        if (!fn(line)) return;
        pos += taken;
        continue;
      }
    }
    size_t limit = size - pos < kPieceMax ? size - pos : kPieceMax;
    const void* lf = std::memchr(text + pos, '\n', limit);
    size_t piece =
        lf ? static_cast<size_t>(static_cast<const char*>(lf) - (text + pos)) + 1 : limit;
    DataLine line;
    if (parse_data_line(text + pos, piece, &line) && !fn(line)) return;
    pos += piece;
  }
}

// The name after the last separator, for log lines.
const char* file_name(const char* path) {
  if (!path) return "";
  const char* slash = std::strrchr(path, '/');
  return slash && slash[1] ? slash + 1 : path;
}

bool read_whole_file(const char* path, std::string* out) {
  int fd = open_companion(path, O_RDONLY, false, "read_packet_list");
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > 0) out->reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) break;
    out->append(buf, static_cast<size_t>(r));
  }
  close(fd);
  return true;
}

// fprintf(f, "%u\t%u\n", a, b) without the format: a repair reports
// thousands of these lines.
void put_pair(FILE* f, uint32_t a, uint32_t b) {
  char line[24];
  char* p = std::to_chars(line, line + 10, a).ptr;
  *p++ = '\t';
  p = std::to_chars(p, p + 10, b).ptr;
  *p++ = '\n';
  std::fwrite(line, 1, static_cast<size_t>(p - line), f);
}

}  // namespace

void parse_packet_list(const char* text, size_t size, const char* path, uint32_t file_size,
                       uint32_t packet_size, PacketList& list) {
  list.path = path ? path : "";
  list.entries.clear();
  list.count = 0;
  if (packet_size == 0) {
    int seen = 0;
    for_each_data_line(text, size, [&](const DataLine& l) {
      if (l.length > packet_size) packet_size = l.length;
      return ++seen < 3;
    });
    if (packet_size == 0) packet_size = 1;
  }
  list.packet_size = packet_size;
  uint64_t count = uint64_t{file_size} / packet_size + 2;
  if (count > kMaxEntries) return;
  try {
    list.entries.assign(static_cast<size_t>(count), 0);
  } catch (const std::bad_alloc&) {
    list.entries.clear();
    return;
  }
  list.count = static_cast<uint32_t>(count);
  for_each_data_line(text, size, [&](const DataLine& l) {
    if (l.number < list.count) list.entries[l.number] = l.length;
    return true;
  });
}

void read_packet_list(const char* path, uint32_t file_size, uint32_t packet_size,
                      PacketList& list) {
  std::string text;
  if (!path || !read_whole_file(path, &text)) {
    list.path = path ? path : "";
    list.entries.clear();
    list.count = 0;
    list.packet_size = packet_size;
    return;
  }
  parse_packet_list(text.data(), text.size(), path, file_size, packet_size, list);
}

bool read_seq_fsize(std::FILE* seq, uint32_t* fsize) {
  char* line = nullptr;
  size_t cap = 0;
  bool found = false;
  while (getline(&line, &cap, seq) >= 0) {
    if (strncmp(line, "fsize=", 6) != 0) continue;
    char* end = nullptr;
    long v = strtol(line + 6, &end, 10);
    if (end && *end == ';') {
      *fsize = static_cast<uint32_t>(static_cast<int32_t>(v));
      found = true;
    }
  }
  free(line);
  return found;
}

void release_packet_list(PacketList& list) {
  std::vector<uint32_t>().swap(list.entries);
  list.count = 0;
}

void packet_cursor_attach(PacketCursor& cursor, const PacketList* list) {
  cursor = PacketCursor{};
  cursor.list = list;
}

bool packet_cursor_start(PacketCursor& cursor) {
  const PacketList* list = cursor.list;
  if (!list || list->count == 0 || list->entries.size() < list->count) return false;
  cursor.count = list->count;
  cursor.entry = 0;
  cursor.length = list->entries[0] ? list->entries[0] : list->packet_size;
  cursor.remaining = cursor.length;
  return true;
}

bool packet_cursor_valid(const PacketCursor& cursor) {
  return cursor.count != 0 && cursor.entry < cursor.count;
}

bool packet_cursor_next(PacketCursor& cursor) {
  if (cursor.entry + uint64_t{1} >= cursor.count) {
    cursor.entry = cursor.count;
    return false;
  }
  ++cursor.entry;
  uint32_t v = cursor.list->entries[cursor.entry];
  if (v != 0) cursor.length = v;  // a missing entry keeps the previous length
  cursor.remaining = cursor.length;
  return true;
}

uint64_t packet_cursor_skip(PacketCursor& cursor, uint64_t bytes) {
  uint64_t b = bytes;
  while (packet_cursor_valid(cursor) && b > 0) {
    if (cursor.remaining > b) {
      cursor.remaining -= static_cast<uint32_t>(b);
      b = 0;
    } else {
      b -= cursor.remaining;
      packet_cursor_next(cursor);
    }
  }
  return bytes - b;
}

uint32_t map_block_positions(int32_t* index, uint32_t first, uint32_t last, uint32_t psz,
                             uint64_t bytes, PacketCursor& cursor) {
  uint64_t done = 0;
  uint32_t lost = 0;
  for (uint32_t p = first; p < last; ++p) {
    index[p] = static_cast<int32_t>(p);
    uint64_t e = bytes - done < psz ? bytes - done : psz;
    done += e;
    if (e == 0) continue;  // past the data: counts as present
    uint64_t sum = 0;
    for (;;) {
      if (!packet_cursor_valid(cursor)) {
        if (sum < e) {
          index[p] = -1;
          ++lost;
        }
        break;
      }
      if (cursor.list->entries[cursor.entry] == 0) {
        index[p] = -1;
        ++lost;
      }
      sum += cursor.remaining;
      if (sum > e) {
        // The entry goes on into the next position.
        cursor.remaining = static_cast<uint32_t>(sum - e);
        break;
      }
      packet_cursor_next(cursor);
      if (sum == e) break;
    }
  }
  return lost;
}

void write_repair_report(PacketList& list, const uint32_t* block_lengths, uint32_t block_count,
                         uint64_t block_bytes, uint32_t file_size) {
  PacketCursor cursor;
  packet_cursor_attach(cursor, &list);
  packet_cursor_start(cursor);
  FILE* report = nullptr;
  uint64_t position = 0;
  while (packet_cursor_valid(cursor)) {
    // The table is longer than the file; entries past its end were never sent.
    if (position >= file_size) break;
    uint32_t len = cursor.length;
    uint32_t e = cursor.entry;
    if (list.entries[e] == 0) {
      bool repaired = true;
      if (block_count > 0 && block_bytes > 0) {
        uint64_t first = position / block_bytes;
        uint64_t last = (position + len) / block_bytes;
        if (last > block_count - 1) last = block_count - 1;
        for (uint64_t b = first; b <= last; ++b)
          if (block_lengths[b] == 0) repaired = false;
      }
      if (!report) {
        report =
            open_companion_stream(list.path.c_str(), O_WRONLY | O_APPEND, false, "ab", "fecdec");
        if (report) std::fputs("# packets repaired: \n", report);
      }
      if (report) {
        if (repaired) {
          list.entries[e] = len;
          put_pair(report, e, len);  // "%u\t%u\n", one line per repaired packet
        } else {
          std::fprintf(report, "# could not repair packet: \t%u\t%u\n", e, len);
        }
      }
    }
    position += len;
    packet_cursor_next(cursor);
  }
  if (report) {
    if (position < file_size)
      std::fprintf(report, "# lost all packets from position %u ... %u\n",
                   static_cast<uint32_t>(position), file_size);
    std::fclose(report);
  }
}

void write_nak_list(const char* data_path, const char* seq_path, const char* nak_path,
                    uint32_t file_size, uint32_t packet_size) {
  if (file_size == 0) {
    int fd = data_path ? open_companion(data_path, O_RDONLY, false, "write_nak_list") : -1;
    if (fd >= 0) {
      struct stat st;
      if (fstat(fd, &st) == 0 && st.st_size > 0)
        file_size = st.st_size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(st.st_size);
      close(fd);
    }
  }
  PacketList list;
  read_packet_list(seq_path, file_size, packet_size, list);
  if (packet_size == 0) packet_size = list.packet_size;
  if (packet_size == 0) packet_size = 1;
  uint64_t packets = (uint64_t{file_size} + packet_size - 1) / packet_size;
  if (packets > kMaxEntries) packets = 0;  // no list of that size is kept either

  FILE* nak = nullptr;
  bool tried = nak_path == nullptr;  // one open at most: a refusal is logged once
  struct stat st;
  if (nak_path && lstat(nak_path, &st) == 0) {
    nak = open_companion_stream(nak_path, O_WRONLY, true, "wb", "write_nak_list");
    tried = true;
  }
  uint64_t missing = 0;
  for (uint64_t i = 0; i < packets; ++i) {
    if (i < list.count && list.entries[i] != 0) continue;
    if (++missing > kMaxNakLines) continue;  // counted for the log line only
    if (!nak) {
      if (tried) break;
      tried = true;
      nak = open_companion_stream(nak_path, O_WRONLY, true, "wb", "write_nak_list");
      if (!nak) break;
    }
    std::fprintf(nak, "%lu\n", static_cast<unsigned long>(i));
  }
  if (nak) std::fclose(nak);
  release_packet_list(list);
  if (missing > kMaxNakLines) {
    log_write(kLogWarning, "file %s NAK list cut to %llu of %llu missing packets (write_nak_list)",
              file_name(data_path ? data_path : nak_path),
              static_cast<unsigned long long>(kMaxNakLines),
              static_cast<unsigned long long>(missing));
  }
}

}  // namespace norrel
