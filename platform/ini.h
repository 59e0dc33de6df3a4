// Our initialization-file reader and writer: "[section]" lines and key=value
// lines. Section and key names match without regard to ASCII case; values are
// the text after "=" with surrounding blanks removed.
//
// Writes keep every other line, create the file, the section and the key as
// needed, and replace the file atomically (temporary file in the same
// directory, fsync, rename), so a crash never leaves a half-written file.
// Thread contract: safe from any thread; writes to one path are serialised.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norrel {

// Lines longer than this are ignored.
inline constexpr size_t kIniLineMax = 4096;

// The value of key in section, or nullopt when the file, section or key is
// missing or the file cannot be read. Lines longer than kIniLineMax are ignored.
std::optional<std::string> ini_read(const std::string& path, std::string_view section,
                                    std::string_view key);
// Same over text already in memory (tests, fuzzer).
std::optional<std::string> ini_find(std::string_view text, std::string_view section,
                                    std::string_view key);

// What a settings file holds, for the start-up report: problem is empty when
// the file could be read (it is then not a regular file, too large, or not
// readable); keys are the key lines of the section, with their line numbers.
struct IniKeyLine {
  int line;
  std::string key;
};
struct IniFileInfo {
  bool exists = false;
  std::string problem;
  bool has_section = false;
  std::vector<IniKeyLine> keys;
  std::vector<int> long_lines;  // numbers of the lines the reader ignores
};
IniFileInfo ini_inspect(const std::string& path, std::string_view section);

// Text cut to area-1 characters, or def when missing.
std::string ini_read_text(const std::string& path, std::string_view section, std::string_view key,
                          std::string_view def, size_t area);
// The decimal number at the start of the value (leading blanks, optional sign),
// or def when the key is missing or its value has no leading number.
long ini_read_int(const std::string& path, std::string_view section, std::string_view key,
                  long def);
// Returns false when the file could not be written; the old file is then kept.
// A path that is a symbolic link is written where the link points; the link
// stays.
bool ini_write_text(const std::string& path, std::string_view section, std::string_view key,
                    std::string_view value);

// The text after rewriting: exposed for tests.
std::string ini_rewrite(std::string_view text, std::string_view section, std::string_view key,
                        std::string_view value);

}  // namespace norrel
