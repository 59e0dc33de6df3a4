// Our initialization-file reader and writer: "[section]" lines and key=value
// lines. Section and key names match without regard to ASCII case; values are
// the text after "=" with surrounding blanks removed.
//
// Writes keep every other line, create the file, the section and the key as
// needed, and replace the file atomically (temporary file in the same
// directory, fsync, rename), so a crash never leaves a half-written file.
// Thread contract: safe from any thread; writes to one path are serialised.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norrel {

// The value of key in section, or nullopt when the file, section or key is
// missing or the file cannot be read. Lines longer than 4096 bytes are ignored.
std::optional<std::string> ini_read(const std::string& path, std::string_view section,
                                    std::string_view key);
// Same over text already in memory (tests, fuzzer).
std::optional<std::string> ini_find(std::string_view text, std::string_view section,
                                    std::string_view key);

// Text cut to area-1 characters, or def when missing.
std::string ini_read_text(const std::string& path, std::string_view section,
                          std::string_view key, std::string_view def, size_t area);
// The decimal number at the start of the value (leading blanks, optional sign),
// or def when the key is missing or its value has no leading number.
long ini_read_int(const std::string& path, std::string_view section, std::string_view key,
                  long def);
// Returns false when the file could not be written; the old file is then kept.
bool ini_write_text(const std::string& path, std::string_view section, std::string_view key,
                    std::string_view value);

// The text after rewriting: exposed for tests.
std::string ini_rewrite(std::string_view text, std::string_view section, std::string_view key,
                        std::string_view value);

}  // namespace norrel
