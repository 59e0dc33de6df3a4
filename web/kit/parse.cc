#include "web/kit/parse.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace norrel {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::string kit_vformat(const char* format, va_list ap) {
  char small[512];
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string big(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(big.data(), big.size(), format, ap);
  big.resize(n);
  return big;
}

bool kit_url_decode(std::string_view in, bool plus_is_space, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        c = static_cast<char>(hi * 16 + lo);
        i += 2;
      }
    } else if (c == '+' && plus_is_space) {
      c = ' ';
    }
    if (c == '\0') return false;
    out->push_back(c);
  }
  return true;
}

int kit_check_path(std::string_view raw, std::string* decoded) {
  if (raw.empty() || raw.front() != '/') return 400;
  // Encoded separators would let a path component hide a separator from the
  // checks below; nothing legitimate needs them in a file path.
  for (size_t i = 0; i + 2 < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    int hi = hex_value(raw[i + 1]), lo = hex_value(raw[i + 2]);
    if (hi < 0 || lo < 0) continue;
    int v = hi * 16 + lo;
    if (v == '/' || v == '\\') return 403;
  }
  if (!kit_url_decode(raw, false, decoded)) return 400;
  for (unsigned char c : *decoded)
    if (c < 0x20 || c == 0x7f) return 400;
  if (decoded->find('\\') != std::string::npos) return 403;
  std::string_view p(*decoded);
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t end = p.find('/', pos);
    if (end == std::string_view::npos) end = p.size();
    if (p.substr(pos, end - pos) == "..") return 403;
    pos = end + 1;
  }
  return 0;
}

void kit_parse_vars(std::string_view text, KitVars* vars) {
  size_t pos = 0;
  while (pos < text.size() && vars->size() < kKitMaxVars) {
    size_t end = text.find('&', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = text.substr(pos, end - pos);
    pos = end + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string name, value;
    if (!kit_url_decode(item.substr(0, eq), true, &name) || name.empty()) continue;
    if (eq != std::string_view::npos && !kit_url_decode(item.substr(eq + 1), true, &value))
      continue;
    bool seen = false;
    for (const auto& v : *vars) seen = seen || v.first == name;
    if (!seen) vars->emplace_back(std::move(name), std::move(value));
  }
}

bool kit_asp_parse_block(std::string_view code, std::vector<KitAspCall>* calls) {
  calls->clear();
  size_t i = 0, n = code.size();
  auto skip_space = [&] {
    while (i < n && isspace(static_cast<unsigned char>(code[i]))) ++i;
  };
  auto ident_char = [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  while (true) {
    skip_space();
    while (i < n && code[i] == ';') {
      ++i;
      skip_space();
    }
    if (i >= n) return true;
    if (!isalpha(static_cast<unsigned char>(code[i])) && code[i] != '_') return false;
    KitAspCall call;
    while (i < n && ident_char(code[i])) call.name.push_back(code[i++]);
    skip_space();
    if (i >= n || code[i] != '(') return false;
    ++i;
    skip_space();
    if (i < n && code[i] == ')') {
      ++i;
    } else {
      while (true) {
        skip_space();
        if (i >= n || call.args.size() >= kKitMaxAspArgs) return false;
        std::string arg;
        if (code[i] == '"' || code[i] == '\'') {
          char quote = code[i++];
          bool closed = false;
          while (i < n) {
            char c = code[i++];
            if (c == quote) {
              closed = true;
              break;
            }
            if (c == '\\' && i < n) {
              char e = code[i++];
              c = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
            }
            arg.push_back(c);
          }
          if (!closed) return false;
        } else if (isdigit(static_cast<unsigned char>(code[i])) || code[i] == '-' ||
                   code[i] == '+' || code[i] == '.') {
          while (i < n && (isdigit(static_cast<unsigned char>(code[i])) || code[i] == '-' ||
                           code[i] == '+' || code[i] == '.'))
            arg.push_back(code[i++]);
        } else {
          return false;
        }
        call.args.push_back(std::move(arg));
        skip_space();
        if (i < n && code[i] == ',') {
          ++i;
          continue;
        }
        if (i < n && code[i] == ')') {
          ++i;
          break;
        }
        return false;
      }
    }
    calls->push_back(std::move(call));
    skip_space();
    if (i < n && code[i] != ';') return false;
  }
}

void kit_parse_cgi_reply(std::string_view out, KitCgiReply* reply) {
  *reply = KitCgiReply{};
  KitVars headers;
  size_t pos = 0;
  bool located = false, has_status = false;
  while (true) {
    size_t end = out.find('\n', pos);
    if (end == std::string_view::npos) break;  // no end of the header block
    std::string_view line = out.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      reply->headers = std::move(headers);
      reply->body_offset = end + 1;
      if (!has_status && located) reply->status = 302;
      return;
    }
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) break;  // not a header: all body
    std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) {
        *reply = KitCgiReply{};
        return;
      }
    std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "Status")) {
      int code = 0;
      size_t k = 0;
      while (k < value.size() && k < 3 && isdigit(static_cast<unsigned char>(value[k])))
        code = code * 10 + (value[k++] - '0');
      if (k == 3 && code >= 100 && code <= 599) {
        reply->status = code;
        reply->status_text = std::string(trim(value.substr(3)));
        has_status = true;
      }
    } else {
      if (iequals(name, "Location")) located = true;
      if (headers.size() < kKitMaxVars) headers.emplace_back(std::string(name), std::string(value));
    }
    pos = end + 1;
  }
  *reply = KitCgiReply{};
}

bool kit_host_ok(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' ||
          c == ']' || c == '_'))
      return false;
  return true;
}

std::string kit_html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

const char* kit_mime_type(std::string_view path) {
  static const struct {
    const char* ext;
    const char* type;
  } kTypes[] = {
      {"htm", "text/html"},         {"html", "text/html"},        {"asp", "text/html"},
      {"txt", "text/plain"},        {"css", "text/css"},          {"js", "application/javascript"},
      {"json", "application/json"}, {"xml", "text/xml"},          {"gif", "image/gif"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},       {"png", "image/png"},
      {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},      {"pdf", "application/pdf"},
      {"zip", "application/zip"},   {"wasm", "application/wasm"},
  };
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string_view ext = path.substr(dot + 1);
  for (const auto& t : kTypes)
    if (iequals(ext, t.ext)) return t.type;
  return "application/octet-stream";
}

}  // namespace norrel
