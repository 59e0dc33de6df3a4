// Pure text handling beneath the kit: URL decoding and path checks, form
// variables, script blocks, CGI output headers. No I/O; safe on any input
// (the fuzz target drives these directly).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norrel {

using KitVars = std::vector<std::pair<std::string, std::string>>;

inline constexpr size_t kKitMaxVars = 256;
inline constexpr size_t kKitMaxAspArgs = 32;

// %XX decoding ('+' as space when asked). A malformed escape is kept as it
// stands. Fails when the result would hold a NUL.
// printf into a string of any length.
std::string kit_vformat(const char* format, va_list ap);

bool kit_url_decode(std::string_view in, bool plus_is_space, std::string* out);

// Checks the undecoded path of a request target and decodes it. Returns 0, or
// the status to refuse it with: 400 for a path that is not absolute or holds
// a NUL or control character, 403 for an encoded separator ("%2F", "%5C"), a
// backslash or a ".." component.
int kit_check_path(std::string_view raw_path, std::string* decoded);

// Splits "a=1&b=2" (query or urlencoded body) into decoded pairs, at most
// kKitMaxVars; a later duplicate does not replace an earlier one.
void kit_parse_vars(std::string_view text, KitVars* vars);

// One function call of a script block: name(arg, ...).
struct KitAspCall {
  std::string name;
  std::vector<std::string> args;
};
// Parses the text between "<%" and "%>": calls separated by ";" with string
// literals ("..." or '...', backslash escapes) and numbers as arguments.
// False on a syntax error.
bool kit_asp_parse_block(std::string_view code, std::vector<KitAspCall>* calls);

// Splits a page into literal text and script blocks. The callback gets
// (is_script, text); it returns false to stop. False when a block is not
// closed (the rest is then handed over as text).
template <typename F>
bool kit_asp_split(std::string_view page, F&& each) {
  size_t pos = 0;
  while (pos < page.size()) {
    size_t open = page.find("<%", pos);
    if (open == std::string_view::npos) return each(false, page.substr(pos)), true;
    if (open > pos && !each(false, page.substr(pos, open - pos))) return true;
    size_t close = page.find("%>", open + 2);
    if (close == std::string_view::npos) return each(false, page.substr(open)), false;
    if (!each(true, page.substr(open + 2, close - open - 2))) return true;
    pos = close + 2;
  }
  return true;
}

// The header block of a CGI program's output.
struct KitCgiReply {
  int status = 200;
  std::string status_text;
  KitVars headers;  // names as written, values trimmed; no Status line
  size_t body_offset = 0;
};
// Reads the header lines up to the first empty line. Output without a header
// block is all body (text/plain is then assumed by the caller). A Location
// without Status means 302.
void kit_parse_cgi_reply(std::string_view out, KitCgiReply* reply);

// True for a Host header text safe to put into a Location: host name or
// IPv4/[IPv6] literal with an optional port.
bool kit_host_ok(std::string_view host);

// &, <, >, " and ' as entities.
std::string kit_html_escape(std::string_view text);

// Content type by file name extension (case-insensitive).
const char* kit_mime_type(std::string_view path);

}  // namespace norrel
