#include "web/HttpUtils.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/StrUtils.h"
#include "base/Translate.h"  // HexToString

namespace vexo {

namespace {

const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    std::string byte;
    if (s[i] == '%' && (byte = HexToString(s.substr(i + 1, 2))).size() == 1) {
      out += byte;
      i += 2;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::string DecodeFormValue(std::string_view s) {
  std::string plus(s);
  for (auto& c : plus)
    if (c == '+') c = ' ';
  return PercentDecode(plus);
}

std::string UrlEncode(std::string_view s) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EncodeCookieValue(std::string_view s) {
  static const std::string_view kSpecial = "\"%<>[\\]^`{|}";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto b = static_cast<unsigned char>(ch);
    if (b <= 32 || b >= 127 || kSpecial.find(ch) != std::string_view::npos)
      out += Format("%%%02X", b);
    else
      out += ch;
  }
  return out;
}

std::string FormatRfc822Date(TDateTime local, int utcOffsetMinutes) {
  TCivilDate d;
  TCivilTime t;
  DecodeDateTime(local, d, t);
  int off = std::abs(utcOffsetMinutes);
  return Format("%s, %d %s %04d %02d:%02d:%02d %c%02d%02d", kDayNames[DayOfWeek(local) - 1], d.day,
                kMonthNames[d.month - 1], d.year, t.hour, t.minute, t.second, utcOffsetMinutes < 0 ? '-' : '+',
                off / 60, off % 60);
}

std::string FormatRfc822Date(TDateTime local) {
  double minutes = (local - LocalToUTC(local)) * 1440.0;
  return FormatRfc822Date(local, static_cast<int>(std::lround(minutes)));
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

bool AcceptsGzip(std::string_view acceptEncoding) {
  for (const auto& item : Split(acceptEncoding, ',')) {
    auto parts = Split(item, ';');
    std::string coding = LowerCase(Trim(parts[0]));
    if (coding != "gzip" && coding != "x-gzip") continue;
    double q = 1.0;
    for (size_t i = 1; i < parts.size(); ++i) {
      std::string p = Trim(parts[i]);
      if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
        auto v = ParseDouble(Trim(p.substr(2)));
        q = v ? *v : 0.0;
      }
    }
    if (q > 0) return true;
  }
  return false;
}

std::string ScriptSafeJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else
      out += c;
  }
  return out;
}

std::string ScriptJsonString(const std::string& text) {
  return ScriptSafeJson(nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace vexo
